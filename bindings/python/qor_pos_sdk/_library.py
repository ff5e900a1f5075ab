"""Finding and loading libQOR_POS_SDK_CORE, and the prototypes of its exports."""

import ctypes
import os
import threading

#: Environment variable naming the library file to load.
LIBRARY_ENV = "QOR_POS_SDK_LIBRARY"
#: The name the dynamic loader knows the library by.
SONAME = "libQOR_POS_SDK_CORE.so.1"
_PLAIN_NAME = "libQOR_POS_SDK_CORE.so"

# (name, result type, argument types) of every export.
_PROTOTYPES = (
    ("QOR_GetErrorCode", ctypes.c_int, ()),
    ("QOR_GetErrorMessage", ctypes.c_wchar_p, ()),
    ("QOR_InitUsbConnection", ctypes.c_int, (ctypes.c_wchar_p,)),
    ("QOR_ReleaseUsbConnection", None, ()),
    ("QOR_SendDataByUsb", ctypes.c_int, (ctypes.c_wchar_p, ctypes.c_int)),
    ("QOR_WaitForResponse", ctypes.c_wchar_p, ()),
    ("QOR_CancelWaitingPosTerminal", ctypes.c_int, ()),
    ("QOR_UpdateKey", ctypes.c_int, (ctypes.c_wchar_p,)),
    ("QOR_InitIpConnection", ctypes.c_int, (ctypes.c_wchar_p, ctypes.c_wchar_p)),
    ("QOR_ReleaseIpConnection", None, ()),
    ("QOR_UpdateIpAddress", ctypes.c_int, (ctypes.c_wchar_p,)),
    ("QOR_SendDataByIp", ctypes.c_int, (ctypes.c_wchar_p, ctypes.c_int)),
    ("QOR_SetLogDirectoryPath", ctypes.c_int, (ctypes.c_wchar_p,)),
    ("QOR_RemoveLogDirectoryPath", ctypes.c_int, ()),
    ("QOR_SetReplyReference", ctypes.c_int, (ctypes.c_wchar_p,)),
    ("QOR_TakeLateReply", ctypes.c_wchar_p, ()),
    ("QOR_GetLastOutcome", ctypes.c_int, ()),
)

_lock = threading.Lock()
_library = None


def _candidates():
    """The places to try, in order: the environment variable alone when it is
    set; otherwise next to this package, then the loader's search path."""
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    for directory in (here, os.path.dirname(here)):
        for name in (SONAME, _PLAIN_NAME):
            path = os.path.join(directory, name)
            if os.path.exists(path):
                found.append(path)
    return found + [SONAME, _PLAIN_NAME]


def _bind(library):
    for name, restype, argtypes in _PROTOTYPES:
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


def load_library(path=None):
    """Loads the library once per process and returns it (a ctypes.CDLL).

    With a path, that file is loaded (only if no library is loaded yet).
    Otherwise: the file named by QOR_POS_SDK_LIBRARY, else a copy next to the
    package, else the soname through the dynamic loader. Raises OSError when
    none can be loaded.
    """
    global _library
    with _lock:
        if _library is not None:
            return _library
        tried = []
        for candidate in [path] if path else _candidates():
            try:
                # CDLL releases the GIL during every call, so a blocking wait
                # leaves other Python threads (and cancel) running.
                _library = _bind(ctypes.CDLL(candidate))
                return _library
            except OSError as error:
                tried.append("%s (%s)" % (candidate, error))
        raise OSError("libQOR_POS_SDK_CORE could not be loaded; tried: " + "; ".join(tried)
                      + ". Set %s to the library's path." % LIBRARY_ENV)
