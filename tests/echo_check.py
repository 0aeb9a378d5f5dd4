#!/usr/bin/env python3
"""Runs an echo host of the examples and checks it from the outside.

    echo_check.py COMMAND...

COMMAND starts a host that prints "listening on 127.0.0.1:PORT", echoes
every message of more than one byte to its sender, prints "conn IP" and
"disconn IP", and stops when its standard input ends (examples/c_echo.c,
examples/python/echo_host.py). Clients connect from 127.0.0.2 and
127.0.0.3. Exits 0 when every check passes.
"""

import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames import frame, read_frame  # noqa: E402

TIMEOUT = 20  # seconds for any one step; the host may run under Wine


class Host:
    """The host process; its output lines are collected as they come."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.strip())
                self.changed.notify_all()

    def stop(self):
        """Ends the host's input, where it stops; False (said on stderr) when
        it does not stop in time or exits with a code other than 0."""
        self.process.stdin.close()
        try:
            code = self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            print("FAILED: the host did not stop at the end of its input", file=sys.stderr)
            return False
        if code != 0:
            print("FAILED: the host exited with %d" % code, file=sys.stderr)
            return False
        return True

    def wait_for(self, predicate, what):
        with self.changed:
            if not self.changed.wait_for(lambda: any(predicate(l) for l in self.lines), TIMEOUT):
                raise AssertionError("host never printed %s; it printed %r" % (what, self.lines))
            return next(l for l in self.lines if predicate(l))


def connect(source, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def check(host):
    listening = host.wait_for(lambda l: l.startswith("listening on 127.0.0.1:"), "its port")
    port = int(listening.rsplit(":", 1)[1])
    assert port != 0, "LocalPort reported 0 for a listening server"

    a = connect("127.0.0.2", port)
    host.wait_for(lambda l: l == "conn 127.0.0.2", "conn 127.0.0.2")
    b = connect("127.0.0.3", port)
    host.wait_for(lambda l: l == "conn 127.0.0.3", "conn 127.0.0.3")

    # Each client gets its own messages back, whole and in order: text,
    # bytes with a zero inside, the largest body.
    cases = [b"hello", b"a\x00b\x00", bytes(range(256)) * 32]
    for body in cases:
        a.sendall(frame(body))
        b.sendall(frame(body[::-1]))
    for body in cases:
        assert read_frame(a) == body, "127.0.0.2 got a wrong echo"
        assert read_frame(b) == body[::-1], "127.0.0.3 got a wrong echo"

    # Messages of 0 and 1 byte do not reach the host: the next echo is the
    # message after them.
    a.sendall(frame(b"") + frame(b"x") + frame(b"after"))
    assert read_frame(a) == b"after", "a message of 0 or 1 byte was passed to the host"

    a.close()
    host.wait_for(lambda l: l == "disconn 127.0.0.2", "disconn 127.0.0.2")
    b.sendall(frame(b"still here"))
    assert read_frame(b) == b"still here", "the other client stopped being served"
    b.close()
    host.wait_for(lambda l: l == "disconn 127.0.0.3", "disconn 127.0.0.3")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    host = Host(sys.argv[1:])
    try:
        check(host)
    except (AssertionError, OSError) as error:
        print("FAILED:", error, file=sys.stderr)
        host.process.kill()
        host.process.wait()
        return 1
    if not host.stop():
        return 1
    print("echo host ok: %s" % " ".join(sys.argv[1:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
