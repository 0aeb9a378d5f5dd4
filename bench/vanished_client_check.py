#!/usr/bin/env python3
"""How long a client that vanished without closing holds its address: the
time from the moment its link is cut until the server reports its end,
for one build of the library, with the server's settings as the
environment gives them (unset: the defaults). Linux.

    cmake/netns-run.sh /usr/bin/python3 bench/vanished_client_check.py LIBRARY \\
        [--label NAME] [--cap SECONDS] [--case unacked|idle ...]

Cases: "unacked", a reply written after the cut that is never
acknowledged; "idle", the client spoke last and the server owes it
nothing. Each waits at most --cap seconds (default 120) and then reports
"> cap". The script is the host itself, through the library's C interface
(ctypes), and its client connects from 127.0.0.5. It runs only inside the
private network namespace of cmake/netns-run.sh, whose loopback interface
it takes down to cut the link; the log goes to a scratch folder, removed
afterwards.
"""
import argparse
import ctypes
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CLIENT = "127.0.0.5"

_Conn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
_Recv = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char), ctypes.c_int)


def in_private_namespace():
    """The flag of netns-run.sh, and no interface but lo: anywhere else
    taking lo down would cut the machine's own connections."""
    return os.environ.get("NETSERVER_NETNS") == "1" and [n for _, n in socket.if_nameindex()] == ["lo"]


def set_loopback(up):
    subprocess.run(["ip", "link", "set", "lo", "up" if up else "down"], check=True)


def load(path):
    lib = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    for name, result, args in (
        ("NetServer_Create", handle, [ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_SetCallbacks", ctypes.c_int, [handle, _Conn, _Conn, _Recv, ctypes.c_void_p]),
        ("NetServer_Start", ctypes.c_int, [handle]),
        ("NetServer_Write", ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
        ("NetServer_Stop", None, [handle]),
        ("NetServer_Destroy", None, [handle]),
        ("NetServer_LocalPort", ctypes.c_ushort, [handle]),
        ("NetServer_SetLogDir", ctypes.c_int, [ctypes.c_char_p]),
    ):
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args
    return lib


def frame(body):
    return struct.pack("<I", len(body)) + body


def read_frame(sock):
    data = b""
    while len(data) < 4 or len(data) < 4 + struct.unpack("<I", data[:4])[0]:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data[4:]


def run_case(lib, case, cap):
    """Seconds from the cut to the reported end, or None after `cap`."""
    connected, received, ended = threading.Event(), threading.Event(), threading.Event()
    on_conn = _Conn(lambda user, ip: connected.set())
    on_end = _Conn(lambda user, ip: ended.set())
    on_recv = _Recv(lambda user, ip, data, length: received.set())
    server = lib.NetServer_Create(b"127.0.0.1", 0)
    if not server or lib.NetServer_SetCallbacks(server, on_conn, on_end, on_recv, None) != 0:
        raise RuntimeError("cannot set the server up")
    if lib.NetServer_Start(server) != 0:
        raise RuntimeError("cannot start the server")
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        client.bind((CLIENT, 0))
        client.settimeout(10)
        client.connect(("127.0.0.1", lib.NetServer_LocalPort(server)))
        if not connected.wait(10):
            raise RuntimeError("the client was not registered")
        if case == "unacked":
            lib.NetServer_Write(server, CLIENT.encode(), b"first", 5)
            read_frame(client)
            set_loopback(False)
            cut = time.monotonic()
            lib.NetServer_Write(server, CLIENT.encode(), b"reply", 5)
        else:
            client.sendall(frame(b"hello"))
            if not received.wait(10):
                raise RuntimeError("the message did not arrive")
            set_loopback(False)
            cut = time.monotonic()
        found = ended.wait(cap)
        took = time.monotonic() - cut
        # Gone without a trace while the link is down, as a vanished client is.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        return took if found else None
    finally:
        client.close()
        set_loopback(True)
        lib.NetServer_Stop(server)
        lib.NetServer_Destroy(server)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("library")
    parser.add_argument("--label", default="")
    parser.add_argument("--cap", type=float, default=120.0)
    parser.add_argument("--case", action="append", choices=["unacked", "idle"])
    args = parser.parse_args()
    if not in_private_namespace():
        sys.exit("vanished_client_check.py: run it through cmake/netns-run.sh (it takes the loopback interface down)")
    lib = load(args.library)
    log_dir = tempfile.mkdtemp(prefix="vanished_client_check_")
    try:
        lib.NetServer_SetLogDir(log_dir.encode())
        label = args.label or args.library
        keepalive = os.environ.get("NETSERVER_KEEPALIVE", "default")
        for case in args.case or ["unacked", "idle"]:
            took = run_case(lib, case, args.cap)
            figure = "%.1f s" % took if took is not None else "> %.0f s (not ended)" % args.cap
            print("%s, keep-alive %s, %s: ended %s after the cut" % (label, keepalive, case, figure), flush=True)
    finally:
        shutil.rmtree(log_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
