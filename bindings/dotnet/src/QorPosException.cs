using System;

namespace Qor.PosSdk
{
    /// <summary>
    /// A failure the library reported: <see cref="Code"/> and <see cref="Exception.Message"/>
    /// are the library's error code and message (see <see cref="ErrorCodes"/>). Failures that
    /// the library finds while sending a request (no adapter, terminal unreachable, invalid
    /// address) are raised as this exception too, by the call that sent it.
    /// </summary>
    public class QorPosException : Exception
    {
        /// <summary>Creates the exception for a code and message of the library.</summary>
        public QorPosException(int code, string message)
            : base(message)
        {
            Code = code;
        }

        /// <summary>The library's error code: 1 to 9 from a connector, -10001 to -10005
        /// from the C interface, 0 for an outcome without a code (a time-out).</summary>
        public int Code { get; private set; }

        /// <summary>The message followed by the code.</summary>
        public override string ToString()
        {
            return GetType().FullName + ": " + Message + " (error " + Code + ")" +
                (StackTrace != null ? Environment.NewLine + StackTrace : "");
        }
    }

    /// <summary>No reply came within the time-out given to the transaction. <see cref="QorPosException.Code"/> is 0.</summary>
    public class QorPosTimeoutException : QorPosException
    {
        /// <summary>Creates the exception with the default message.</summary>
        public QorPosTimeoutException()
            : this("No reply within the time-out")
        {
        }

        /// <summary>Creates the exception with a message of the caller's.</summary>
        public QorPosTimeoutException(string message)
            : base(0, message)
        {
        }
    }
}
