"""What became of the last request: the library's QOR_OUTCOME_ values."""

import enum


class Outcome(enum.IntEnum):
    """The value of a connection's last_outcome.

    UNKNOWN is the one a till must act on: the request was written and no
    reply was delivered (a time-out, a cancel, a failure while reading), so
    the terminal may have taken the money. Look among late_replies() for the
    sale's reference, and at the terminal's own record.
    """

    #: No request yet in this process.
    NONE = 0
    #: The reply was delivered.
    REPLIED = 1
    #: Refused, or failed or cancelled before its first byte was written: the
    #: terminal cannot have it.
    NOT_SENT = 2
    #: Written, then no reply delivered: the terminal may have acted on it.
    UNKNOWN = 3
    #: A reply came and failed its signature check (error 8).
    REJECTED = 4
    #: Sent, its reply not yet waited for.
    IN_FLIGHT = 5
