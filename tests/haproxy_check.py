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
import re
import socket
import struct
import sys
import time

import haproxy_support as hs
from haproxy_support import frame, read_exact


def haproxy_config(front, backends, mode):
    send = {"v2": " send-proxy-v2", "v1": " send-proxy", "plain": ""}[mode]
    return hs.haproxy_config(["127.0.0.1:%d" % front],
                             ["127.0.0.1:%d%s check inter 200ms" % (port, send) for port in backends],
                             backend_options=["balance source", "hash-type consistent"])


def run_clients(front, count):
    """Connects every client, then has each send and read its echo; returns the served addresses."""
    clients = []
    for i in range(count):
        address = "127.0.0.%d" % (10 + i)
        clients.append((address, hs.client_socket(address, front)))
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

    haproxy = hs.find_haproxy()
    if haproxy is None:
        return hs.skipped("haproxy is not installed (Debian package haproxy)")

    scratch = hs.Scratch()
    hosts = []
    balancer = None
    try:
        trusted = "" if args.mode == "plain" else "127.0.0.1"
        hosts = [hs.EchoHost(args.echo_host, scratch.join("log%d" % i), trusted) for i in range(2)]
        front = hs.free_port()
        balancer = hs.Balancer(haproxy, scratch, haproxy_config(front, [h.port for h in hosts], args.mode), front)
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
            balancer.stop()
        for h in hosts:
            h.stop()
        scratch.remove()


if __name__ == "__main__":
    sys.exit(main())
