using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Qor.PosSdk
{
    // A text as the library's wchar_t array: NUL-terminated units in unmanaged
    // memory, 32-bit code points where wchar_t is UTF-32 (Linux and other
    // Unix-like systems) and 16-bit UTF-16 units on Windows. Freed by Dispose.
    internal sealed class WideText : IDisposable
    {
        internal static readonly int UnitSize =
            RuntimeInformation.IsOSPlatform(OSPlatform.Windows) ? 2 : 4;

        private IntPtr pointer;

        internal WideText(string text)
        {
            int[] units = UnitSize == 4 ? CodePoints(text) : Utf16Units(text);
            pointer = Marshal.AllocHGlobal((units.Length + 1) * UnitSize);
            for (int i = 0; i <= units.Length; i++)
            {
                int unit = i < units.Length ? units[i] : 0;
                if (UnitSize == 4)
                    Marshal.WriteInt32(pointer, i * 4, unit);
                else
                    Marshal.WriteInt16(pointer, i * 2, (short)unit);
            }
        }

        internal IntPtr Pointer
        {
            get { return pointer; }
        }

        public void Dispose()
        {
            if (pointer != IntPtr.Zero)
            {
                Marshal.FreeHGlobal(pointer);
                pointer = IntPtr.Zero;
            }
        }

        // Copies a text the library returned, unit by unit up to its NUL. A
        // 32-bit unit that is no Unicode character becomes U+FFFD.
        internal static string Read(IntPtr text)
        {
            var result = new StringBuilder();
            if (text == IntPtr.Zero)
                return string.Empty;
            for (int offset = 0; ; offset += UnitSize)
            {
                if (UnitSize == 2)
                {
                    char unit = (char)Marshal.ReadInt16(text, offset);
                    if (unit == '\0')
                        break;
                    result.Append(unit);
                    continue;
                }
                int point = Marshal.ReadInt32(text, offset);
                if (point == 0)
                    break;
                bool character = point > 0 && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
                result.Append(character ? char.ConvertFromUtf32(point) : "\uFFFD");
            }
            return result.ToString();
        }

        // Throws for what no wide string can carry: null, or a NUL inside.
        internal static string Check(string text, string name)
        {
            if (text == null)
                throw new ArgumentNullException(name);
            if (text.IndexOf('\0') >= 0)
                throw new ArgumentException(name + " must not contain NUL characters", name);
            return text;
        }

        // A surrogate pair becomes its one code point; a lone surrogate stays
        // as its own unit, which the library refuses like any unit above U+00FF.
        private static int[] CodePoints(string text)
        {
            var points = new int[text.Length];
            int count = 0;
            for (int i = 0; i < text.Length; i++)
            {
                if (char.IsHighSurrogate(text[i]) && i + 1 < text.Length && char.IsLowSurrogate(text[i + 1]))
                {
                    points[count++] = char.ConvertToUtf32(text[i], text[i + 1]);
                    i++;
                }
                else
                {
                    points[count++] = text[i];
                }
            }
            Array.Resize(ref points, count);
            return points;
        }

        private static int[] Utf16Units(string text)
        {
            var units = new int[text.Length];
            for (int i = 0; i < text.Length; i++)
                units[i] = text[i];
            return units;
        }
    }
}
