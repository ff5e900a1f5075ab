using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Qor.PosSdk
{
    // A class library that holds the package gives a Windows program both
    // DLLs, in x86\ and x64\ beside it (Qor.PosSdk.targets), as only the
    // process shows which one runs. The one of this process is loaded by its
    // full path before the first export is called; the exports' DllImport then
    // finds it loaded. Elsewhere, or without those folders, the loader's usual
    // search applies.
    internal static class NativeLoader
    {
        private const string WindowsFile = "libQOR_POS_SDK_CORE.dll";

        [DllImport("kernel32", CharSet = CharSet.Unicode, ExactSpelling = true)]
        private static extern IntPtr LoadLibraryW(string path);

        internal static void LoadForThisProcess()
        {
            if (Environment.OSVersion.Platform != PlatformID.Win32NT)
                return;
            string folder = IntPtr.Size == 8 ? "x64" : "x86";
            string path = Path.Combine(Path.Combine(AppDomain.CurrentDomain.BaseDirectory, folder), WindowsFile);
            if (File.Exists(path))
                LoadLibraryW(path);
        }
    }
}
