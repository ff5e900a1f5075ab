"""Python access to libQOR_POS_SDK_CORE, the payment-terminal library.

    from qor_pos_sdk import IpConnection, QorPosError

    with IpConnection("192.168.1.50", "shared-key") as terminal:
        reply = terminal.transact('{"type":"sale","amount":1250,"reference":"S-17"}',
                                  30000, reference="S-17")

The library is found through the environment variable QOR_POS_SDK_LIBRARY,
else next to this package, else by its soname (libQOR_POS_SDK_CORE.so.1).
Texts travel one character per byte: characters above U+00FF are refused by
the library with error -10001.
"""

from ._library import LIBRARY_ENV, SONAME, load_library
from .connection import IpConnection, UsbConnection
from .outcome import Outcome
from .errors import (ALLOCATION_ERROR, INVALID_HASH, INVALID_IP_ADDRESS, INVALID_VALUE_ERROR,
                     LOG_DIRECTORY_ERROR, NO_DEVICE_FOUND, NULL_CONNECTOR_ERROR,
                     OPEN_SERIAL_PORT_ERROR, OPEN_SOCKET_ERROR, READ_SERIAL_PORT_ERROR,
                     READ_SOCKET_ERROR, TRANSACTION_IN_FLIGHT_ERROR, WRITE_SERIAL_PORT_ERROR,
                     WRITE_SOCKET_ERROR, QorPosCancelled, QorPosError, QorPosTimeout)

__all__ = [
    "IpConnection", "UsbConnection", "Outcome", "QorPosError", "QorPosTimeout", "QorPosCancelled",
    "load_library", "LIBRARY_ENV", "SONAME",
    "INVALID_VALUE_ERROR", "LOG_DIRECTORY_ERROR", "ALLOCATION_ERROR", "NULL_CONNECTOR_ERROR",
    "TRANSACTION_IN_FLIGHT_ERROR",
    "OPEN_SERIAL_PORT_ERROR", "READ_SERIAL_PORT_ERROR", "WRITE_SERIAL_PORT_ERROR",
    "OPEN_SOCKET_ERROR", "WRITE_SOCKET_ERROR", "READ_SOCKET_ERROR", "INVALID_IP_ADDRESS",
    "INVALID_HASH", "NO_DEVICE_FOUND",
]
