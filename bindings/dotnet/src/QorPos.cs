using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Qor.PosSdk
{
    /// <summary>What the library offers beyond a connection: logging, cancel, its version.</summary>
    public static class QorPos
    {
        private static long cancelCount;

        // How many cancels were asked for: a wait that ends empty with code 0
        // after one was cancelled, not timed out.
        internal static long CancelCount
        {
            get { return Interlocked.Read(ref cancelCount); }
        }

        /// <summary>
        /// Writes every line the connectors log (both when both exist) into hourly
        /// files "QOR-POS-LOG-YYYY-MM-DD-HHH.txt" in the directory, creating it if missing.
        /// Call it after creating the connection: creating or disposing one switches logging off.
        /// </summary>
        /// <exception cref="QorPosException">-10002 for an unusable directory; -10004 when no
        /// connection exists (the directory is still created).</exception>
        public static void SetLogDirectory(string path)
        {
            WideText.Check(path, "path");
            NativeMethods.CallWithText(NativeMethods.QOR_SetLogDirectoryPath, path);
        }

        /// <summary>Stops writing log files; the files written so far stay.</summary>
        public static void RemoveLogDirectory()
        {
            NativeMethods.QOR_RemoveLogDirectoryPath();
        }

        /// <summary>
        /// Ends a transaction waiting on another thread: its <see cref="PosConnection.Transact"/>
        /// throws <see cref="OperationCanceledException"/>, its
        /// <see cref="PosConnection.TransactAsync"/> task ends as cancelled. Returns once the
        /// library's job has ended; harmless when nothing waits.
        /// </summary>
        public static void Cancel()
        {
            Interlocked.Increment(ref cancelCount);
            NativeMethods.QOR_CancelWaitingPosTerminal();
        }

        /// <summary>The library's version, such as "1.1.0".</summary>
        public static string Version
        {
            get
            {
                IntPtr text = NativeMethods.QOR_GetVersion();
                var bytes = new System.Collections.Generic.List<byte>();
                for (int offset = 0; text != IntPtr.Zero; offset++)
                {
                    byte unit = Marshal.ReadByte(text, offset);
                    if (unit == 0)
                        break;
                    bytes.Add(unit);
                }
                return Encoding.UTF8.GetString(bytes.ToArray());
            }
        }
    }
}
