#!/usr/bin/env python3
"""An echo host in Python on NetServer's C interface: every message of more
than one byte goes back to the client it came from.

    python3 echo_host.py [--library PATH] [--log-dir DIR] [PORT]

Listens on 127.0.0.1:PORT (default 0: a port the system chooses), prints
"listening on 127.0.0.1:PORT", then one line per connect ("conn IP") and
disconnect ("disconn IP"), and stops when its standard input ends.
"""

import argparse
import sys

from netserver import NetServer, NetServerError, load, set_log_dir


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", nargs="?", type=int, default=0, choices=range(0, 65536), metavar="PORT")
    parser.add_argument("--library", help="path of libNetServer.so or NetServer.dll")
    parser.add_argument("--log-dir", help="folder of the library's log (default: below the interpreter's directory)")
    args = parser.parse_args()

    lib = load(args.library)
    if args.log_dir:
        set_log_dir(lib, args.log_dir)
    with NetServer("127.0.0.1", args.port, library=lib) as server:

        def on_conn(ip):
            print("conn", ip, flush=True)

        def on_disconn(ip):
            print("disconn", ip, flush=True)

        def on_recv(ip, data):
            server.write(ip, data)  # allowed on the dispatch thread

        try:
            server.set_callbacks(on_conn, on_disconn, on_recv)
            server.start()
        except NetServerError as error:
            print("echo_host.py:", error, file=sys.stderr)
            return 1
        print(f"listening on 127.0.0.1:{server.port}", flush=True)
        sys.stdin.read()
        server.stop()  # no callback runs once this returns
        print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
