using System;
using System.Runtime.InteropServices;

namespace Qor.PosSdk
{
    // The library's C exports. Every text crosses as a pointer to wide units
    // that WideText builds and reads, so no CharSet marshalling is involved;
    // ExactSpelling stops the runtime from looking for A/W-suffixed names.
    // "libQOR_POS_SDK_CORE" is found as libQOR_POS_SDK_CORE.so (or, under Mono,
    // the soname given in QorPosSdk.dll.config) and as libQOR_POS_SDK_CORE.dll.
    internal static class NativeMethods
    {
        private const string Library = "libQOR_POS_SDK_CORE";

        // Runs before the first export is called.
        static NativeMethods()
        {
            NativeLoader.LoadForThisProcess();
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_GetErrorCode();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr QOR_GetErrorMessage();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_InitUsbConnection(IntPtr key);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void QOR_ReleaseUsbConnection();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_SendDataByUsb(IntPtr request, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr QOR_WaitForResponse();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_CancelWaitingPosTerminal();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_UpdateKey(IntPtr key);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_InitIpConnection(IntPtr address, IntPtr key);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void QOR_ReleaseIpConnection();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_UpdateIpAddress(IntPtr address);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_SendDataByIp(IntPtr request, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_SetLogDirectoryPath(IntPtr directory);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_RemoveLogDirectoryPath();

        // A NUL-terminated byte string (ASCII), not a wide one.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr QOR_GetVersion();

        // Calls an export with one text; its -1 becomes the library's last error.
        internal static void CallWithText(Func<IntPtr, int> export, string text)
        {
            using (var wide = new WideText(text))
            {
                if (export(wide.Pointer) != 0)
                    throw LastError();
            }
        }

        // The last error as an exception. Called on the thread that made the
        // call, right after it: the library keeps each thread's failed calls
        // apart, so what it gives is this thread's failure or the outcome of
        // the transaction, never another thread's failure.
        internal static QorPosException LastError()
        {
            int code = QOR_GetErrorCode();
            return new QorPosException(code, WideText.Read(QOR_GetErrorMessage()));
        }
    }
}
