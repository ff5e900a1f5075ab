namespace Qor.PosSdk
{
    /// <summary>
    /// What became of the last request (<see cref="PosConnection.LastOutcome"/>), the library's
    /// QOR_OUTCOME_ values.
    /// </summary>
    /// <remarks>
    /// <see cref="Unknown"/> is the one a till must act on: the request was written and no reply
    /// was delivered, so the terminal may have taken the money. Look for the sale's reference
    /// among <see cref="PosConnection.TakeLateReplies"/> and in the terminal's own record.
    /// </remarks>
    public enum Outcome
    {
        /// <summary>No request yet in this process.</summary>
        None = 0,
        /// <summary>The reply was delivered.</summary>
        Replied = 1,
        /// <summary>Refused, or failed or cancelled before its first byte was written: the
        /// terminal cannot have it.</summary>
        NotSent = 2,
        /// <summary>Written, then no reply delivered (a time-out, a cancel, a failure while
        /// reading): the terminal may have acted on it.</summary>
        Unknown = 3,
        /// <summary>A reply came and failed its signature check (code 8).</summary>
        Rejected = 4,
        /// <summary>Sent, its reply not yet waited for.</summary>
        InFlight = 5,
    }
}
