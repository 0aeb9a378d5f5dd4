"""NetServer's C interface (NetServer/NetServerC.h) for Python, through ctypes.

    lib = load("/usr/local/lib/libNetServer.so")
    set_log_dir(lib, "/var/log/myhost")   # optional, before the first server
    with NetServer("127.0.0.1", 0, library=lib) as server:
        server.set_callbacks(on_conn, on_disconn, on_recv)
        server.set_option(Option.IDLE_TIMEOUT, 300)
        server.start()                    # NetServerError with the library's reason
        server.write("127.0.0.2", b"hi")
        print(server.stats().messages_in)
        print(server.format_metrics())    # the counts as Prometheus text

Callbacks run on the library's threads (conn and disconn on its I/O thread,
recv on its dispatch thread): on_conn(ip: str), on_disconn(ip: str),
on_recv(ip: str, data: bytes). write, write_ex, disconnect, stats,
client_queue, format_metrics, udp_broadcast and stop may be called from any thread, also
from inside a callback; the other methods from one thread at a time.

Where a call of the library fails for a reason it gives (NetServer_LastError),
the method raises NetServerError with that reason. Outcomes that are part of
normal serving are results instead: write and disconnect return False for a
client that is not connected, write_ex says what became of a message,
client_queue returns None for an unknown client.
"""

import ctypes
import ctypes.util
import enum
import os
import sys

_WINDOWS = sys.platform == "win32"
# stdcall on 32-bit Windows, the platform's C convention elsewhere.
_FUNCTYPE = ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE
_ConnCallback = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
_RecvCallback = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char), ctypes.c_int)

_LLONG_MIN, _LLONG_MAX = -(2**63), 2**63 - 1
_MAX_BODY = 8192


class NetServerError(RuntimeError):
    """A call of the library failed; the message is its reason."""


class Option(enum.IntEnum):
    """The per-server settings of NetServerOptions.h (NETSERVER_OPTION_...)."""

    MAX_CLIENTS = 1  # clients served at once, 0: no cap
    IDLE_TIMEOUT = 2  # seconds without a byte before a client is closed, 0: never
    FRAME_TIMEOUT = 3  # seconds a begun message may take, 0: no limit
    CLIENT_OUTBOUND_BYTES = 4  # bytes waiting for one client, at least 1
    TOTAL_OUTBOUND_BYTES = 5  # bytes waiting for all clients of the server, at least 1
    OUTBOUND_FULL = 6  # an OutboundFull
    DELIVER_SHORT = 7  # messages of 0 and 1 byte reach on_recv too (True) or not
    CLIENT_NAMES = 8  # a ClientNames
    DUPLICATE = 9  # a Duplicate
    KEEPALIVE = 10  # seconds of silence before keep-alive probes, 1 to 3600


class OutboundFull(enum.IntEnum):
    """What a write does at a client's full queue (Option.OUTBOUND_FULL)."""

    GIVE_WAY = 0  # the oldest waiting messages are dropped for the new one
    REFUSE = 1  # the new one is refused (WriteResult.REFUSED)


class ClientNames(enum.IntEnum):
    """How clients are named (Option.CLIENT_NAMES)."""

    IP = 0  # "127.0.0.1": one connection per IP
    IP_PORT = 1  # "127.0.0.1:50123": each connection its own client


class Duplicate(enum.IntEnum):
    """What a new connection under the name of an open one does (Option.DUPLICATE)."""

    REFUSE = 0  # the new one is closed
    REPLACE = 1  # the open one is ended and the new one admitted after it


class WriteResult(enum.IntEnum):
    """What write_ex did with a message (NetServer_WriteResult)."""

    QUEUED = 0  # queued for the client, not yet delivered
    UNKNOWN_CLIENT = -1  # no connected client has that IP text, or its end is on its way
    REFUSED = -2  # the outbound bounds or the client's full queue refused it, or memory ran out
    STOPPED = -3  # the server is stopped, or its address was unusable
    INVALID = -4  # arguments the library refuses (not made by this wrapper)
    TOO_LONG = -5  # above 8192 bytes: nothing was sent


class Stats(ctypes.Structure):
    """The server's counts (NetServer_Stats of NetServerStats.h), read as attributes."""

    _fields_ = [
        (name, ctypes.c_uint64)
        for name in (
            "size",
            "clients",
            "accepted",
            "closed",
            "closed_peer",
            "closed_error",
            "closed_idle",
            "closed_frame",
            "closed_slow",
            "closed_refused",
            "closed_duplicate",
            "closed_host",
            "closed_balancer",
            "messages_in",
            "bytes_in",
            "messages_out",
            "bytes_out",
            "messages_given_way",
            "writes_refused",
            "bytes_queued",
            "log_lines_lost",
            "messages_lost_memory",
            "closed_reclaimed",
        )
    ]

    def as_dict(self):
        """The counts by name, without `size`."""
        return {name: getattr(self, name) for name, _ in self._fields_[1:]}

    def __repr__(self):
        return f"Stats({self.as_dict()})"


class ClientQueue(ctypes.Structure):
    """One client's send queue (NetServer_ClientQueue of NetServerStats.h)."""

    _fields_ = [(name, ctypes.c_uint64) for name in ("size", "messages", "bytes", "given_way")]

    def __repr__(self):
        return f"ClientQueue(messages={self.messages}, bytes={self.bytes}, given_way={self.given_way})"


def load(path=None):
    """Loads the library from `path`, or by its usual name from the system's search path."""
    if path is None:
        path = ctypes.util.find_library("NetServer") or ("NetServer.dll" if _WINDOWS else "libNetServer.so")
    lib = (ctypes.WinDLL if _WINDOWS else ctypes.CDLL)(os.fspath(path))
    handle = ctypes.c_void_p
    for name, result, args in (
        ("NetServer_Create", handle, [ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_Version", ctypes.c_uint, []),
        ("NetServer_SetCallbacks", ctypes.c_int, [handle, _ConnCallback, _ConnCallback, _RecvCallback, ctypes.c_void_p]),
        ("NetServer_SetOption", ctypes.c_int, [handle, ctypes.c_int, ctypes.c_longlong]),
        ("NetServer_SetProxyProtocol", ctypes.c_int, [handle, ctypes.c_char_p]),
        ("NetServer_Start", ctypes.c_int, [handle]),
        ("NetServer_Write", ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_WriteEx", ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_Disconnect", ctypes.c_int, [handle, ctypes.c_char_p]),
        ("NetServer_Drain", ctypes.c_int, [handle, ctypes.c_uint]),
        ("NetServer_GetStats", ctypes.c_int, [handle, ctypes.POINTER(Stats)]),
        ("NetServer_GetClientQueue", ctypes.c_int, [handle, ctypes.c_char_p, ctypes.POINTER(ClientQueue)]),
        ("NetServer_FormatMetrics", ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_InitUdp", ctypes.c_int, [handle, ctypes.c_ushort]),
        ("NetServer_UdpBroadcast", ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_Stop", None, [handle]),
        ("NetServer_Destroy", None, [handle]),
        ("NetServer_LocalPort", ctypes.c_ushort, [handle]),
        ("NetServer_LastError", ctypes.c_char_p, [handle]),
        ("NetServer_SetLogDir", ctypes.c_int, [ctypes.c_char_p]),
        ("NetServer_SetLogLines", ctypes.c_int, [ctypes.c_char_p]),
        ("NetServer_SetLogBody", ctypes.c_int, [ctypes.c_int]),
        ("NetServer_SetLogUtc", ctypes.c_int, [ctypes.c_int]),
        ("NetServer_SetLogMaxSize", ctypes.c_int, [ctypes.c_longlong]),
        ("NetServer_SetLogMaxFiles", ctypes.c_int, [ctypes.c_int]),
        ("NetServer_SetLogKeepFree", ctypes.c_int, [ctypes.c_char_p]),
    ):
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args
    return lib


def version(lib):
    """The library's version as (major, minor, patch); NetServer_Version gives it as one number."""
    number = lib.NetServer_Version()
    return number // 10000, number // 100 % 100, number % 100


# The log controls apply to every server of the process and are fixed when
# its first server is created (the README, "Logging"); each raises
# NetServerError once a server exists or for a value the library refuses.


def set_log_dir(lib, path):
    """Names the folder of the library's log (as NETSERVER_LOG_DIR does); None or "" for the default.

    A host run by an interpreter needs it: the default folder is below the
    interpreter's own directory.
    """
    name = os.fsencode(path) if path else None
    if name is not None and b"\0" in name:
        raise NetServerError("the log folder's name holds a zero byte")
    if lib.NetServer_SetLogDir(name) != 0:
        raise NetServerError("the log folder was refused: a server exists already, or its name is not UTF-8")


def set_log_lines(lib, lines):
    """Which lines the log keeps (as NETSERVER_LOG): "all", "events" (no per-message lines) or "off"."""
    if lines not in ("all", "events", "off"):
        raise NetServerError(f'the log lines are "all", "events" or "off", not {lines!r}')
    if lib.NetServer_SetLogLines(lines.encode()) != 0:
        raise NetServerError("the log lines can only be set before the first server")


def set_log_body(lib, limit):
    """At most `limit` bytes of message text per log line (as NETSERVER_LOG_BODY); None for the whole text."""
    if limit is not None and limit < 0:
        raise NetServerError(f"the log body limit is 0 or more bytes, or None for the whole text, not {limit}")
    if lib.NetServer_SetLogBody(-1 if limit is None else min(limit, 2**31 - 1)) != 0:
        raise NetServerError("the log body limit can only be set before the first server")


def set_log_utc(lib, utc):
    """Line times and the dated folder in UTC (True) or local time (False), as NETSERVER_LOG_UTC."""
    if lib.NetServer_SetLogUtc(1 if utc else 0) != 0:
        raise NetServerError("the log clock can only be set before the first server")


def set_log_max_size(lib, size):
    """The log file is rotated at `size` bytes (as NETSERVER_LOG_MAX_SIZE): 4096 to 2 GiB."""
    if not 4096 <= size <= 2**31:
        raise NetServerError(f"the log file size is 4096 to {2**31} bytes, not {size}")
    if lib.NetServer_SetLogMaxSize(size) != 0:
        raise NetServerError("the log file size can only be set before the first server")


def set_log_max_files(lib, files):
    """At most `files` older log files are kept (as NETSERVER_LOG_MAX_FILES): 1 to 1000."""
    if not 1 <= files <= 1000:
        raise NetServerError(f"the log file count is 1 to 1000, not {files}")
    if lib.NetServer_SetLogMaxFiles(files) != 0:
        raise NetServerError("the log file count can only be set before the first server")


def set_log_keep_free(lib, amount):
    """What the log leaves free of its disk (as NETSERVER_LOG_KEEP_FREE): "10%", a byte count, "0" or "" (default)."""
    text = str(amount).encode()
    if b"\0" in text:
        raise NetServerError("the free space to keep holds a zero byte")
    if lib.NetServer_SetLogKeepFree(text) != 0:
        raise NetServerError(f"the free space to keep was refused: a server exists already, or {amount!r} is "
                             "neither a percentage below 100 nor a byte count")


class NetServer:
    """One server on a local address and port (0: a free one, see `port`).

    The address is IPv4 text in dotted form ("127.0.0.1", "0.0.0.0": IPv4
    clients only) or IPv6 text ("::1": IPv6 clients only; "::": IPv6 and
    IPv4 clients). An address that cannot be used leaves a server whose
    start raises NetServerError with the reason.
    """

    def __init__(self, ip, port, library=None):
        self._lib = library if isinstance(library, ctypes.CDLL) else load(library)
        self._handle = self._lib.NetServer_Create(ip.encode(), port)
        if not self._handle:
            raise MemoryError("NetServer_Create")
        self._callbacks = ()  # kept alive while the library may call them

    def set_callbacks(self, on_conn, on_disconn, on_recv):
        """Sets the three callbacks, before start."""
        conn = _ConnCallback(lambda user, ip: on_conn(ip.decode()))
        disconn = _ConnCallback(lambda user, ip: on_disconn(ip.decode()))
        recv = _RecvCallback(lambda user, ip, data, length: on_recv(ip.decode(), ctypes.string_at(data, length)))
        self._check(self._lib.NetServer_SetCallbacks(self._live(), conn, disconn, recv, None))
        self._callbacks = (conn, disconn, recv)

    def set_option(self, option, value):
        """Sets one setting before start: an Option (or its name, "idle_timeout") and a whole number.

        The values of the choices are OutboundFull, ClientNames and Duplicate;
        True and False for DELIVER_SHORT. A value out of the setting's range
        raises NetServerError with the library's reason.
        """
        if isinstance(option, str):
            try:
                option = Option[option.upper()]
            except KeyError:
                raise NetServerError(f"unknown option {option!r}") from None
        value = int(value)
        if not _LLONG_MIN <= value <= _LLONG_MAX:
            raise NetServerError(f"{Option(option).name.lower()}: {value} is beyond what a setting holds (64 bits)")
        self._check(self._lib.NetServer_SetOption(self._live(), int(option), value))

    def set_proxy_protocol(self, trusted):
        """Serves clients through the load balancers named in `trusted`, before start.

        `trusted` is a comma-separated list of their addresses or CIDR ranges
        ("127.0.0.1, 10.0.0.0/8"); "" or None: none.
        """
        text = (trusted or "").encode()
        if b"\0" in text:
            raise NetServerError("the list of load balancers holds a zero byte")
        self._check(self._lib.NetServer_SetProxyProtocol(self._live(), text))

    def start(self):
        """Starts accepting clients; NetServerError with the reason where it cannot."""
        self._check(self._lib.NetServer_Start(self._live()))

    @property
    def port(self):
        """The TCP port listened on; 0 when none (unusable, stopped, closed)."""
        return self._lib.NetServer_LocalPort(self._handle) if self._handle else 0

    @property
    def last_error(self):
        """Why the last creation, set_callbacks, set_option, set_proxy_protocol, start or init_udp failed; "" if it did not."""
        if not self._handle:
            return "the server was closed"
        return self._lib.NetServer_LastError(self._handle).decode("utf-8", "replace")

    def write(self, ip, data):
        """Queues `data` (bytes, at most the first 8192 are sent) for the client `ip`; False when it is not taken."""
        if not self._handle:
            return False
        sent = bytes(data[:_MAX_BODY])
        return self._lib.NetServer_Write(self._handle, ip.encode(), sent, len(sent)) == 0

    def write_ex(self, ip, data):
        """Queues `data` for the client `ip` and says what became of it: a WriteResult (above 8192 bytes TOO_LONG)."""
        if not self._handle:
            return WriteResult.STOPPED
        if len(data) > _MAX_BODY:
            return WriteResult.TOO_LONG
        return WriteResult(self._lib.NetServer_WriteEx(self._handle, ip.encode(), bytes(data), len(data)))

    def disconnect(self, ip):
        """Closes the client `ip` (its on_disconn follows its last on_recv); False when it is not connected."""
        return bool(self._handle) and self._lib.NetServer_Disconnect(self._handle, ip.encode()) == 0

    def stats(self):
        """The server's counts, a Stats (after stop as they were)."""
        stats = Stats(size=ctypes.sizeof(Stats))
        self._check(self._lib.NetServer_GetStats(self._live(), ctypes.byref(stats)))
        return stats

    def format_metrics(self):
        """The server's counts as metrics text: the Prometheus text exposition format, version 0.0.4 (served with
        Content-Type "text/plain; version=0.0.4"), one family per field of Stats labelled with the address listened
        on; after stop as they were. NetServerError with the reason for an unusable server."""
        handle = self._live()
        needed = self._lib.NetServer_FormatMetrics(handle, None, 0)
        # The counts, and the text with them, may grow between two calls.
        for _ in range(8):
            if needed < 0:
                break
            buffer = ctypes.create_string_buffer(needed + 256)
            length = self._lib.NetServer_FormatMetrics(handle, buffer, len(buffer))
            if 0 <= length < len(buffer):
                return buffer.value.decode()
            needed = length
        raise NetServerError(self.last_error)

    def client_queue(self, ip):
        """The send queue of the connected client `ip`, a ClientQueue; None when it is not connected."""
        queue = ClientQueue(size=ctypes.sizeof(ClientQueue))
        if not self._handle or self._lib.NetServer_GetClientQueue(self._handle, ip.encode(), ctypes.byref(queue)):
            return None
        return queue

    def init_udp(self, port):
        """Prepares UDP broadcasting to `port`; NetServerError with the reason where it cannot."""
        self._check(self._lib.NetServer_InitUdp(self._live(), port))

    def udp_broadcast(self, data):
        """Sends `data` as one datagram to 255.255.255.255 on the port of init_udp; False when not sent."""
        if not self._handle or len(data) > 2**31 - 1:
            return False
        return self._lib.NetServer_UdpBroadcast(self._handle, bytes(data), len(data)) == 0

    def drain(self, timeout):
        """Ends the server in order within `timeout` seconds, for a rolling restart: new connections are refused,
        what was received is delivered, what is queued is sent, every client is closed in order, then the server
        stops. True when everything ended in time; False at the timeout (stopped all the same) or when it cannot
        run (not started, stopped, inside a callback)."""
        if not self._handle:
            return False
        milliseconds = min(max(int(timeout * 1000), 0), 2**32 - 1)
        return self._lib.NetServer_Drain(self._handle, milliseconds) == 0

    def stop(self):
        """Stops the server for good; returns once no callback runs (inside a callback at once)."""
        if self._handle:
            self._lib.NetServer_Stop(self._handle)

    def close(self):
        """Stops the server and releases it; also inside a callback. The object is unusable afterwards."""
        if self._handle:
            handle, self._handle = self._handle, None
            self._lib.NetServer_Destroy(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # A server left running would call callbacks that are gone.
        try:
            self.close()
        except Exception:
            pass

    def _live(self):
        if not self._handle:
            raise NetServerError("the server was closed")
        return self._handle

    def _check(self, result):
        if result != 0:
            raise NetServerError(self.last_error)
