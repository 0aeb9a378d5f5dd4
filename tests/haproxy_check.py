#!/usr/bin/env python3
"""Two echo hosts behind a real HAProxy on loopback, speaking the PROXY protocol.

    haproxy_check.py ECHO_HOST v2|v1|plain [--clients N]

Starts two ECHO_HOST processes (examples/echo_host.cpp) that trust
127.0.0.1 as their balancer (NETSERVER_PROXY_PROTOCOL), and HAProxy in
front of them (mode tcp, balance source, send-proxy-v2 or send-proxy, with
health checks every 200 ms). N clients (default 30), each from its own
address 127.0.0.(10+i), connect through the balancer and hold their
connections at once; each sends a message and must get its echo, which the
host writes to the client's address as it learnt it from the header. Then:
every client was reported to exactly one host under its own address, each
host's log names only real clients, and the health checks added no line.

"plain" runs the same without the PROXY protocol and only reports how many
clients were served (the hosts then see every client as the balancer).

Exits 0 when every check passes, 77 (with a SKIPPED line) when haproxy is
not installed.
"""

import argparse
import glob
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 20  # seconds for any one step


def frame(body):
    return struct.pack("<I", len(body)) + body


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EchoHost:
    """One echo host; its output lines are collected as they come."""

    def __init__(self, path, log_dir, trusted):
        env = dict(os.environ, NETSERVER_LOG_DIR=log_dir)
        if trusted:
            env["NETSERVER_PROXY_PROTOCOL"] = trusted
        self.log_dir = log_dir
        self.process = subprocess.Popen([path, "0"], stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1))

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, pattern):
        with self.changed:
            found = []

            def match():
                found[:] = [m for m in (re.search(pattern, l) for l in self.lines) if m]
                return bool(found)

            if not self.changed.wait_for(match, TIMEOUT):
                raise AssertionError("host never printed %r; it printed %r" % (pattern, self.lines))
            return found[0]

    def connected(self):
        with self.changed:
            return [l.split()[1] for l in self.lines if l.startswith("connected ")]

    def log_lines(self):
        lines = []
        for path in glob.glob(os.path.join(self.log_dir, "agent_*", "netcommlog*.log")):
            with open(path, encoding="utf-8") as f:
                lines += [l.rstrip("\n") for l in f]
        return lines

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()


def port_taken(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


def haproxy_config(front, backends, mode):
    send = {"v2": " send-proxy-v2", "v1": " send-proxy", "plain": ""}[mode]
    servers = "\n".join(
        "    server s%d 127.0.0.1:%d%s check inter 200ms" % (i, port, send) for i, port in enumerate(backends)
    )
    return f"""global
    maxconn 1000
defaults
    mode tcp
    timeout connect 2s
    timeout client 60s
    timeout server 60s
frontend front
    bind 127.0.0.1:{front}
    default_backend hosts
backend hosts
    balance source
    hash-type consistent
{servers}
"""


def run_clients(front, count):
    """Connects every client, then has each send and read its echo; returns the served addresses."""
    clients = []
    for i in range(count):
        address = "127.0.0.%d" % (10 + i)
        s = socket.socket()
        s.settimeout(TIMEOUT)
        s.bind((address, 0))
        s.connect(("127.0.0.1", front))
        clients.append((address, s))
    served = []
    for address, s in clients:
        body = ("hello from " + address).encode()
        try:
            s.sendall(frame(body))
            (length,) = struct.unpack("<I", read_exact(s, 4))
            if read_exact(s, length) == body:
                served.append(address)
        except (ConnectionError, socket.timeout, OSError):
            pass
    return clients, served


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("echo_host")
    parser.add_argument("mode", choices=["v2", "v1", "plain"])
    parser.add_argument("--clients", type=int, default=30)
    args = parser.parse_args()

    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)
    if haproxy is None:
        print("SKIPPED: haproxy is not installed (Debian package haproxy)")
        return 77

    work = tempfile.mkdtemp(prefix="netserver-haproxy-")
    hosts = []
    balancer = None
    try:
        trusted = "" if args.mode == "plain" else "127.0.0.1"
        hosts = [EchoHost(args.echo_host, os.path.join(work, "log%d" % i), trusted) for i in range(2)]
        front = free_port()
        config = os.path.join(work, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(haproxy_config(front, [h.port for h in hosts], args.mode))
        balancer = subprocess.Popen([haproxy, "-db", "-f", config], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Ready once the front port is taken; a probe connection would go
        # through the balancer and be a client of a host.
        deadline = time.monotonic() + TIMEOUT
        while not port_taken(front):
            if balancer.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("haproxy did not start: %s" % balancer.stderr.read().decode())
            time.sleep(0.05)
        time.sleep(1.0)  # a few rounds of health checks before the clients

        clients, served = run_clients(front, args.clients)
        print("%s: %d of %d clients served through the balancer" % (args.mode, len(served), len(clients)))
        if args.mode == "plain":
            return 0

        expected = sorted(a for a, _ in clients)
        failures = []
        if sorted(served) != expected:
            failures.append("not served: %s" % sorted(set(expected) - set(served)))
        seen = [a for h in hosts for a in h.connected()]
        if sorted(seen) != expected:
            failures.append("the hosts reported %s, not each client once by its own address" % sorted(seen))
        time.sleep(1.0)  # more health checks while the clients are held
        for s in (s for _, s in clients):
            s.close()
        for h in hosts:
            for address in h.connected():
                h.wait_for(r"disconnected\s+" + re.escape(address) + "$")
        for i, h in enumerate(hosts):
            # Every line of the log is about a real client, or the start.
            stray = [
                l
                for l in h.log_lines()
                if not re.search(r"\] (Net Start success|(Conn|DisConn):127\.0\.0\.\d+|IP:127\.0\.0\.\d+, (Recv|Send):)", l)
                or re.search(r"(Conn|DisConn|IP):127\.0\.0\.1\b", l)
            ]
            if stray:
                failures.append("host %d logged lines that are not about its clients: %r" % (i, stray[:5]))
        for failure in failures:
            print("FAILED: " + failure)
        return 1 if failures else 0
    finally:
        if balancer is not None:
            balancer.terminate()
            balancer.wait(TIMEOUT)
        for h in hosts:
            h.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
