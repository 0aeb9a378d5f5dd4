"""NetServer's C interface (NetServer/NetServerC.h) for Python, through ctypes.

    lib = load("/usr/local/lib/libNetServer.so")
    set_log_dir(lib, "/var/log/myhost")   # optional, before the first server
    server = NetServer("127.0.0.1", 0, library=lib)
    server.set_callbacks(on_conn, on_disconn, on_recv)
    server.start()                    # NetServerError with the library's reason
    server.write("127.0.0.2", b"hi")
    server.close()

Callbacks run on the library's threads (conn and disconn on its I/O thread,
recv on its dispatch thread): on_conn(ip: str), on_disconn(ip: str),
on_recv(ip: str, data: bytes). write() may be called from any thread, also
from inside a callback.
"""

import ctypes
import ctypes.util
import os
import sys

_WINDOWS = sys.platform == "win32"
# stdcall on 32-bit Windows, the platform's C convention elsewhere.
_FUNCTYPE = ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE
_ConnCallback = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
_RecvCallback = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char), ctypes.c_int)


class NetServerError(RuntimeError):
    """A call of the library returned -1; the message is its reason."""


def load(path=None):
    """Loads the library from `path`, or by its usual name from the system's search path."""
    if path is None:
        path = ctypes.util.find_library("NetServer") or ("NetServer.dll" if _WINDOWS else "libNetServer.so")
    lib = (ctypes.WinDLL if _WINDOWS else ctypes.CDLL)(os.fspath(path))
    handle = ctypes.c_void_p
    for name, result, args in (
        ("NetServer_Create", handle, [ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_SetCallbacks", ctypes.c_int, [handle, _ConnCallback, _ConnCallback, _RecvCallback, ctypes.c_void_p]),
        ("NetServer_Start", ctypes.c_int, [handle]),
        ("NetServer_Write", ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_InitUdp", ctypes.c_int, [handle, ctypes.c_ushort]),
        ("NetServer_UdpBroadcast", ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_Stop", None, [handle]),
        ("NetServer_Destroy", None, [handle]),
        ("NetServer_LocalPort", ctypes.c_ushort, [handle]),
        ("NetServer_LastError", ctypes.c_char_p, [handle]),
        ("NetServer_SetLogDir", ctypes.c_int, [ctypes.c_char_p]),
        ("NetServer_SetLogLines", ctypes.c_int, [ctypes.c_char_p]),
        ("NetServer_SetLogBody", ctypes.c_int, [ctypes.c_int]),
    ):
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args
    return lib


def set_log_dir(lib, path):
    """Names the folder of the library's log (as NETSERVER_LOG_DIR does).

    A host run by an interpreter needs it: the default folder is below the
    interpreter's own directory. Only before the first server of the process.
    """
    if lib.NetServer_SetLogDir(os.fsencode(path)) != 0:
        raise NetServerError("the log folder can only be set before the first server")


class NetServer:
    """One server on a local IPv4 address and port (0: a free one, see `port`)."""

    def __init__(self, ip, port, library=None):
        self._lib = library if isinstance(library, (ctypes.CDLL,)) else load(library)
        self._handle = self._lib.NetServer_Create(ip.encode(), port)
        if not self._handle:
            raise MemoryError("NetServer_Create")
        self._callbacks = ()  # kept alive while the library may call them

    def set_callbacks(self, on_conn, on_disconn, on_recv):
        conn = _ConnCallback(lambda user, ip: on_conn(ip.decode()))
        disconn = _ConnCallback(lambda user, ip: on_disconn(ip.decode()))
        recv = _RecvCallback(lambda user, ip, data, length: on_recv(ip.decode(), ctypes.string_at(data, length)))
        self._check(self._lib.NetServer_SetCallbacks(self._handle, conn, disconn, recv, None))
        self._callbacks = (conn, disconn, recv)

    def start(self):
        self._check(self._lib.NetServer_Start(self._handle))

    @property
    def port(self):
        return self._lib.NetServer_LocalPort(self._handle)

    def write(self, ip, data):
        """Queues `data` for the client `ip`; False when it is not connected."""
        return self._lib.NetServer_Write(self._handle, ip.encode(), data, len(data)) == 0

    def stop(self):
        self._lib.NetServer_Stop(self._handle)

    def close(self):
        if self._handle:
            self._lib.NetServer_Destroy(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _check(self, result):
        if result != 0:
            raise NetServerError(self._lib.NetServer_LastError(self._handle).decode())
