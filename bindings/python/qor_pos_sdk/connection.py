"""Connection objects over the library's exports.

The library keeps one USB and one IP connector per process, and runs one
transaction at a time. Creating a connection of a kind replaces the previous
connector of that kind: the older Python object is then stale and refuses
further use. An IpConnection and a UsbConnection may exist together: wait()
and cancel() act on the connector whose request is in flight, whichever object
they are called on, and update_key() replaces the key of the USB connector
(the library's active one) and of the IP connector only while its request is
in flight.

transact() calls take turns over both kinds: one waits for the transaction
another thread's transact() runs. A bare send() does not wait: while a request
is in flight the library refuses it with QorPosError(-10005).

Every error is read on the thread that made the call, right after it: the
library gives each thread its own failed calls and the transaction's outcome,
never another thread's failure. last_outcome is read the same way.

A sale's reference (transact(..., reference="S-17")) is a text the terminal
echoes in its reply: a verified reply without it is another sale's late
answer, which the library keeps for late_replies() while the wait goes on.
"""

import os
import threading

from ._library import load_library
from .errors import QorPosCancelled, QorPosError, QorPosTimeout
from .outcome import Outcome

_registry_lock = threading.Lock()
# The live Python object of each kind; a replaced one is stale.
_owners = {"ip": None, "usb": None}
# Counts cancel() calls, so that a wait can tell a cancel from a time-out
# (the library reports both as an empty reply with error code 0).
_cancel_count = 0
# Held by transact() from its send to the end of its wait, so that the
# transactions of several threads take turns instead of being refused.
_transaction_lock = threading.Lock()


def _text(value, what):
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s must not contain NUL characters" % what)
    return value


def _timeout(value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("timeout_ms must be an int, not %s" % type(value).__name__)
    if not -2**31 <= value < 2**31:
        raise ValueError("timeout_ms must fit in a C int")
    return value


def _sendable(request, timeout_ms):
    """Whether the library would take the send's arguments: a reference is
    named only then, so that a request the library refuses leaves none named
    for the next send."""
    return request != "" and timeout_ms >= 1 and all(ord(unit) <= 0xFF for unit in request)


def _last_error(library):
    return QorPosError(library.QOR_GetErrorCode(), library.QOR_GetErrorMessage())


class _Connection:
    _kind = None

    def __init__(self):
        self._library = load_library()
        self._closed = False
        self._in_flight = False
        self._sent_at_cancel_count = 0

    # Subclasses: the kind's Init call, Release call and send call.
    def _init(self):
        raise NotImplementedError

    def _release(self):
        raise NotImplementedError

    def _send(self, request, timeout_ms):
        raise NotImplementedError

    def _open(self):
        with _registry_lock:
            previous = _owners[self._kind]
            result = self._init()
            # Init releases the previous connector of the kind, also when it
            # then fails on its arguments.
            if previous is not None:
                previous._closed = True
            if result != 0:
                _owners[self._kind] = None
                raise _last_error(self._library)
            _owners[self._kind] = self

    def _checked(self):
        if self._closed or _owners[self._kind] is not self:
            raise ValueError("%s is closed or was replaced by a newer one" % type(self).__name__)
        return self._library

    @property
    def closed(self):
        return self._closed or _owners[self._kind] is not self

    def send(self, request, timeout_ms, reference=None):
        """Signs and sends one request. timeout_ms (1 or more) bounds the wait
        for the reply; it counts from the call of wait(). With a reference
        (a str the terminal echoes in its reply, such as the sale's number;
        found anywhere in the reply, so none may be part of another), only a
        reply containing it is this request's: another verified reply
        is kept as a late answer (late_replies()) and the wait goes on.
        Raises QorPosError with the library's code and message, also for
        failures found while sending (no adapter, terminal unreachable...)
        and for an empty reference (-10001). While a request of either kind
        is in flight, also another thread's, nothing is sent and
        QorPosError(-10005) is raised: use transact() to take turns. The
        library then keeps the reference for the next send."""
        library = self._checked()
        request = _text(request, "request")
        timeout_ms = _timeout(timeout_ms)
        if reference is not None:
            reference = _text(reference, "reference")
            if _sendable(request, timeout_ms) and library.QOR_SetReplyReference(reference) != 0:
                raise _last_error(library)
        # Kept only once the request is accepted: a refused send leaves the
        # request in flight (perhaps sent on this object) as it was.
        cancels_before = _cancel_count
        if self._send(request, timeout_ms) != 0:
            raise _last_error(library)
        # The send call returns 0 also when the connector failed while
        # sending; such a failure is already recorded.
        if library.QOR_GetErrorCode() != 0:
            raise _last_error(library)
        self._sent_at_cancel_count = cancels_before
        self._in_flight = True

    def wait(self):
        """Blocks until the reply of the request sent last arrives and returns
        it as a str. Raises QorPosTimeout when no reply came in time,
        QorPosCancelled after cancel(), QorPosError for a reported error (for
        instance 8, a reply whose signature does not match, also one whose
        data the wait had taken before a cancel)."""
        library = self._checked()
        if not self._in_flight:
            raise RuntimeError("no request in flight: call send() first")
        reply = library.QOR_WaitForResponse()
        self._in_flight = False
        if reply:
            return reply
        # A reply taken before a cancel stands, also as an error (8): the
        # error comes first; a cancel and a time-out both leave code 0.
        if library.QOR_GetErrorCode() != 0:
            raise _last_error(library)
        if _cancel_count != self._sent_at_cancel_count:
            raise QorPosCancelled()
        raise QorPosTimeout()

    def transact(self, request, timeout_ms, reference=None):
        """send() then wait(): the reply as a str. With a reference, the reply
        must contain it (see send()). Waits first for a transaction that
        another thread's transact() runs, of either kind."""
        with _transaction_lock:
            self.send(request, timeout_ms, reference)
            return self.wait()

    def late_replies(self):
        """Takes every late answer the library kept, oldest first, as a list
        of str (empty when there is none): verified replies that came after
        their sale's wait had ended, or that lacked the reference of the sale
        then waiting. Each is given once, over both kinds of connection; the
        library keeps the last 16. A till looks here for the reference of a
        sale whose last_outcome was UNKNOWN."""
        library = self._checked()
        replies = []
        while True:
            reply = library.QOR_TakeLateReply()
            if not reply:
                return replies
            replies.append(reply)

    @property
    def last_outcome(self):
        """What became of the last request, an Outcome: for the calling
        thread, its own refused send or else the process's last transaction
        (read it on the thread that ran the transaction)."""
        value = self._checked().QOR_GetLastOutcome()
        try:
            return Outcome(value)
        except ValueError:
            # -1: the library could not answer (out of memory).
            raise QorPosError(value, "The last outcome could not be read") from None

    def cancel(self):
        """Ends a wait running on another thread; returns once the library's
        job has ended. Harmless when nothing waits."""
        global _cancel_count
        library = self._checked()
        with _registry_lock:
            _cancel_count += 1
        library.QOR_CancelWaitingPosTerminal()

    def update_key(self, key):
        """Replaces the key used to sign requests and check replies, on the
        library's active connector: the only one, or the USB one while both
        kinds exist (then also the IP one while its request is in flight)."""
        library = self._checked()
        if library.QOR_UpdateKey(_text(key, "key")) != 0:
            raise _last_error(library)

    def set_log_directory(self, path):
        """Writes every line the connectors log into hourly files
        QOR-POS-LOG-YYYY-MM-DD-HHH.txt in path, creating it if needed."""
        library = self._checked()
        path = os.fsdecode(os.fspath(path))
        if library.QOR_SetLogDirectoryPath(_text(path, "path")) != 0:
            raise _last_error(library)

    def remove_log_directory(self):
        """Stops writing log files; the files written so far stay."""
        self._checked().QOR_RemoveLogDirectoryPath()

    def close(self):
        """Releases the connector. Idempotent; a stale object releases nothing."""
        with _registry_lock:
            if self._closed:
                return
            self._closed = True
            if _owners[self._kind] is self:
                _owners[self._kind] = None
                self._release()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False


class IpConnection(_Connection):
    """A terminal reached over TCP/IP: requests go to port 9002 of address
    (IPv4, or IPv6 written as eight lower-case groups), replies come back to
    port 9005 of this machine."""

    _kind = "ip"

    def __init__(self, address, key):
        super().__init__()
        self._address = _text(address, "address")
        self._key = _text(key, "key")
        self._open()
        del self._key

    def _init(self):
        return self._library.QOR_InitIpConnection(self._address, self._key)

    def _release(self):
        self._library.QOR_ReleaseIpConnection()

    def _send(self, request, timeout_ms):
        return self._library.QOR_SendDataByIp(request, timeout_ms)

    @property
    def address(self):
        return self._address

    def update_address(self, address):
        """Sends later requests to a new address (checked when sending)."""
        library = self._checked()
        address = _text(address, "address")
        if library.QOR_UpdateIpAddress(address) != 0:
            raise _last_error(library)
        self._address = address

    def __repr__(self):
        return "IpConnection(%r%s)" % (self._address, ", closed" if self.closed else "")


class UsbConnection(_Connection):
    """A terminal reached through a supported USB serial adapter, looked for
    when a request is sent."""

    _kind = "usb"

    def __init__(self, key):
        super().__init__()
        self._key = _text(key, "key")
        self._open()
        del self._key

    def _init(self):
        return self._library.QOR_InitUsbConnection(self._key)

    def _release(self):
        self._library.QOR_ReleaseUsbConnection()

    def _send(self, request, timeout_ms):
        return self._library.QOR_SendDataByUsb(request, timeout_ms)

    def __repr__(self):
        return "UsbConnection(%s)" % ("closed" if self.closed else "open")
