"""The exception raised for every failure the library reports."""

# Codes of the C interface itself.
INVALID_VALUE_ERROR = -10001
LOG_DIRECTORY_ERROR = -10002
ALLOCATION_ERROR = -10003
NULL_CONNECTOR_ERROR = -10004
# A send refused while a request is in flight ("A transaction is already in
# flight") or while the last transaction has not ended ("The last transaction
# has not ended"); the transaction under way and its outcome are untouched.
TRANSACTION_IN_FLIGHT_ERROR = -10005

# Codes reported by the connectors while sending or receiving.
OPEN_SERIAL_PORT_ERROR = 1
READ_SERIAL_PORT_ERROR = 2
WRITE_SERIAL_PORT_ERROR = 3
OPEN_SOCKET_ERROR = 4
WRITE_SOCKET_ERROR = 5
READ_SOCKET_ERROR = 6
INVALID_IP_ADDRESS = 7
INVALID_HASH = 8
NO_DEVICE_FOUND = 9


class QorPosError(Exception):
    """A failure with the library's code and message (QOR_GetErrorCode and
    QOR_GetErrorMessage). Code 0 is used by the two subclasses below, for the
    outcomes that the library reports without an error code."""

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        if self.code == 0:
            return self.message
        return "%s (error %d)" % (self.message, self.code)


class QorPosTimeout(QorPosError, TimeoutError):
    """No reply came within the time-out given to send()."""

    def __init__(self, message="No reply within the time-out"):
        super().__init__(0, message)

    def __reduce__(self):
        return (type(self), (self.message,))


class QorPosCancelled(QorPosError):
    """The wait was ended by cancel()."""

    def __init__(self, message="The wait was cancelled"):
        super().__init__(0, message)

    def __reduce__(self):
        return (type(self), (self.message,))
