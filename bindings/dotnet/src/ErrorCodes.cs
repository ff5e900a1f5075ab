namespace Qor.PosSdk
{
    /// <summary>The error codes the library reports, as found in <see cref="QorPosException.Code"/>.</summary>
    public static class ErrorCodes
    {
        /// <summary>A key, address, request or time-out the library refuses (also texts with characters above U+00FF).</summary>
        public const int InvalidValue = -10001;
        /// <summary>An unusable log directory.</summary>
        public const int LogDirectory = -10002;
        /// <summary>Memory exhausted or another unexpected failure inside the library.</summary>
        public const int Allocation = -10003;
        /// <summary>No connector of the needed kind exists.</summary>
        public const int NullConnector = -10004;
        /// <summary>A send refused while a request is in flight ("A transaction is already in
        /// flight") or while the last transaction has not ended ("The last transaction has not
        /// ended"): nothing is sent, the transaction under way and its outcome are untouched.
        /// Transactions of this binding take turns: "already in flight" means a request sent past
        /// it, straight through the library's exports.</summary>
        public const int TransactionInFlight = -10005;
        /// <summary>USB: the adapter's port cannot be opened or configured.</summary>
        public const int OpenSerialPort = 1;
        /// <summary>USB: reading the reply failed.</summary>
        public const int ReadSerialPort = 2;
        /// <summary>USB: the request could not be written.</summary>
        public const int WriteSerialPort = 3;
        /// <summary>IP: a connection could not be made or accepted.</summary>
        public const int OpenSocket = 4;
        /// <summary>IP: the request could not be sent.</summary>
        public const int WriteSocket = 5;
        /// <summary>IP: the reply connection was lost before any data.</summary>
        public const int ReadSocket = 6;
        /// <summary>IP: the address is neither IPv4 nor full-form lower-case IPv6.</summary>
        public const int InvalidIpAddress = 7;
        /// <summary>The reply's signature does not match the key.</summary>
        public const int InvalidHash = 8;
        /// <summary>USB: no supported adapter is connected.</summary>
        public const int NoDeviceFound = 9;
    }
}
