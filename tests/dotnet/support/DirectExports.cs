using System;
using System.Runtime.InteropServices;

namespace Qor.PosSdk.Tests
{
    // A few of the library's exports called straight, past the binding, as
    // another part of a till program might call them: the same library
    // instance as the binding's (the loader opens the file once).
    internal static class DirectExports
    {
        private const string Library = "libQOR_POS_SDK_CORE";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_SendDataByIp(IntPtr request, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr QOR_WaitForResponse();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int QOR_GetErrorCode();

        // Sends an ASCII request over IP; 0 or -1 as the export returns.
        internal static int SendByIp(string request, int timeoutMs)
        {
            IntPtr text = AsciiWideText(request);
            try
            {
                return QOR_SendDataByIp(text, timeoutMs);
            }
            finally
            {
                Marshal.FreeHGlobal(text);
            }
        }

        // The wait's reply; ASCII replies only, as the simulator's are.
        internal static string WaitForResponse()
        {
            IntPtr reply = QOR_WaitForResponse();
            var result = new System.Text.StringBuilder();
            for (int offset = 0; ; offset += UnitSize)
            {
                int unit = UnitSize == 2 ? Marshal.ReadInt16(reply, offset) : Marshal.ReadInt32(reply, offset);
                if (unit == 0)
                    return result.ToString();
                result.Append((char)unit);
            }
        }

        // wchar_t: UTF-16 units on Windows, 32-bit units elsewhere.
        private static readonly int UnitSize = RuntimeInformation.IsOSPlatform(OSPlatform.Windows) ? 2 : 4;

        private static IntPtr AsciiWideText(string text)
        {
            IntPtr memory = Marshal.AllocHGlobal((text.Length + 1) * UnitSize);
            for (int i = 0; i <= text.Length; i++)
            {
                int unit = i < text.Length ? text[i] : 0;
                if (UnitSize == 2)
                    Marshal.WriteInt16(memory, i * 2, (short)unit);
                else
                    Marshal.WriteInt32(memory, i * 4, unit);
            }
            return memory;
        }
    }
}
