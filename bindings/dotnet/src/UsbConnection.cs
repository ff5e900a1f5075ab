using System;

namespace Qor.PosSdk
{
    /// <summary>
    /// A terminal reached through a supported USB serial adapter, looked for when a request is
    /// sent (code 9 when none is connected).
    /// </summary>
    /// <remarks>
    /// The library keeps one USB connector per process: a newer <see cref="UsbConnection"/>
    /// replaces this one's connector, and this object then refuses use. An
    /// <see cref="IpConnection"/> may exist beside it; <see cref="PosConnection.UpdateKey"/>
    /// then replaces the USB connector\'s key (and the IP one\'s while its request is in flight).
    /// </remarks>
    public sealed class UsbConnection : PosConnection
    {
        private string key;

        /// <summary>Creates the library's USB connector with the shared key.</summary>
        /// <exception cref="QorPosException">-10001 for an empty key or one with a character above U+00FF.</exception>
        public UsbConnection(string key)
            : base(Kind.Usb)
        {
            this.key = WideText.Check(key, "key");
            Open();
            this.key = null;
        }

        internal override int Init()
        {
            using (var keyText = new WideText(key))
                return NativeMethods.QOR_InitUsbConnection(keyText.Pointer);
        }

        internal override void Release()
        {
            NativeMethods.QOR_ReleaseUsbConnection();
        }

        internal override int Send(IntPtr request, int timeoutMs)
        {
            return NativeMethods.QOR_SendDataByUsb(request, timeoutMs);
        }
    }
}
