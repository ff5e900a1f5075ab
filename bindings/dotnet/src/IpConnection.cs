using System;

namespace Qor.PosSdk
{
    /// <summary>
    /// A terminal reached over TCP/IP: requests go to port 9002 of its address, replies come
    /// back on port 9005 of this machine.
    /// </summary>
    /// <remarks>
    /// The library keeps one IP connector per process: a newer <see cref="IpConnection"/>
    /// replaces this one's connector, and this object then refuses use. A
    /// <see cref="UsbConnection"/> may exist beside it; <see cref="PosConnection.UpdateKey"/>
    /// then replaces the USB connector\'s key (and the IP one\'s while its request is in flight).
    /// </remarks>
    public sealed class IpConnection : PosConnection
    {
        private string address;
        private string key;

        /// <summary>
        /// Creates the library's IP connector. The form of the address (IPv4, or IPv6 written as
        /// eight lower-case groups) is checked when a request is sent (code 7).
        /// </summary>
        /// <exception cref="QorPosException">-10001 for an empty address or key, or one with a
        /// character above U+00FF.</exception>
        public IpConnection(string address, string key)
            : base(Kind.Ip)
        {
            this.address = WideText.Check(address, "address");
            this.key = WideText.Check(key, "key");
            Open();
            this.key = null;
        }

        /// <summary>The terminal's address that requests go to.</summary>
        public string Address
        {
            get { lock (RegistryLock) return address; }
        }

        /// <summary>Sends later requests to a new address (its form is checked when sending).</summary>
        /// <exception cref="QorPosException">-10001 for an empty address or one with a character above U+00FF.</exception>
        public void UpdateAddress(string address)
        {
            WideText.Check(address, "address");
            lock (RegistryLock)
            {
                CheckOwner();
                NativeMethods.CallWithText(NativeMethods.QOR_UpdateIpAddress, address);
                this.address = address;
            }
        }

        internal override int Init()
        {
            using (var addressText = new WideText(address))
            using (var keyText = new WideText(key))
                return NativeMethods.QOR_InitIpConnection(addressText.Pointer, keyText.Pointer);
        }

        internal override void Release()
        {
            NativeMethods.QOR_ReleaseIpConnection();
        }

        internal override int Send(IntPtr request, int timeoutMs)
        {
            return NativeMethods.QOR_SendDataByIp(request, timeoutMs);
        }
    }
}
