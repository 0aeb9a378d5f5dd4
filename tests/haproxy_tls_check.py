#!/usr/bin/env python3
"""TLS at the balancer: HAProxy ends TLS and speaks the PROXY protocol
(version 2) to two echo hosts that speak plain TCP.

    haproxy_tls_check.py ECHO_HOST echo|refused [--clients N]

A certificate is made for the run (openssl req -x509, in a scratch
directory that is removed after). The balancer binds with `ssl crt` and the
TLS settings of README "Scaling out" (TLS 1.2 at least, forward-secret AEAD
ciphers only).

echo:    N TLS clients (default 20), each from its own address 127.0.0.(10+i),
         verify the balancer's certificate, hold their connections at once
         and exchange framed messages of 1 byte to 40 KiB (several TLS
         records) with the hosts; every echo comes back whole and in order,
         every client is reported once, by one host, under its own address,
         and each host logs its clients' messages under their addresses.
         One more client, `openssl s_client` from 127.0.0.250, verifies the
         certificate for its name and gets its echo.
refused: clients the balancer must turn away: one speaking plain TCP to the
         TLS port (a frame, as it would to a host) and one offering only a
         cipher outside the configured list. Each is closed without an
         echo, and neither reaches a host: no callback and no log line
         names its address. A TLS client sent after them is served, so the
         hosts were reachable all along.

Exits 0 when every check passes, 77 (with a SKIPPED line) when haproxy or
openssl is missing.
"""

import argparse
import re
import shutil
import socket
import ssl
import sys
import subprocess
import threading

import haproxy_support as hs

TLS_GLOBALS = [
    "ssl-default-bind-options ssl-min-ver TLSv1.2 no-tls-tickets",
    "ssl-default-bind-ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305",
    "ssl-default-bind-ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
]
SIZES = [2, 100, 8192, 8192, 8192, 5000, 7]  # the largest bodies; sent at once they span several TLS records


def tls_context(cafile):
    context = ssl.create_default_context(cafile=cafile)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


def tls_client(context, address, port):
    raw = hs.client_socket(address, port)
    try:
        return context.wrap_socket(raw, server_hostname="localhost")
    except (OSError, ssl.SSLError):
        raw.close()
        raise


def body_for(address, index, size):
    head = ("%s #%d " % (address, index)).encode()
    return (head + bytes(65 + i % 26 for i in range(size)))[:size]


def exchange(sock, address, failures):
    """Sends every size pipelined, then reads the echoes in order."""
    try:
        bodies = [body_for(address, i, n) for i, n in enumerate(SIZES)]
        sock.sendall(b"".join(hs.frame(b) for b in bodies))
        for i, body in enumerate(bodies):
            echo = hs.read_frame(sock)
            if echo != body:
                failures.append("%s: echo %d is %d bytes, not the %d sent" % (address, i, len(echo), len(body)))
                return
    except (OSError, ConnectionError) as e:
        failures.append("%s: %s" % (address, e))


def s_client_echo(front, address, cafile):
    """One framed echo through `openssl s_client` from `address`, which must
    verify the certificate for localhost; "" or what went wrong."""
    body = b"from openssl s_client at " + address.encode()
    command = ["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % front, "-bind", address + ":0",
               "-CAfile", cafile, "-verify_hostname", "localhost", "-verify_return_error"]
    client = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    timer = threading.Timer(hs.TIMEOUT, client.kill)  # a read that waits forever ends
    timer.start()
    try:
        client.stdin.write(hs.frame(body))
        client.stdin.flush()
        got = b""
        while len(got) < 4 + len(body):
            chunk = client.stdout.read1(4096)
            if not chunk:
                break
            got += chunk
        return "" if got == hs.frame(body) else "s_client got %r" % got[:60]
    finally:
        timer.cancel()
        client.kill()
        client.wait()


def check_echo(front, hosts, cafile, count):
    failures = []
    context = tls_context(cafile)
    clients = []
    for i in range(count):
        address = "127.0.0.%d" % (10 + i)
        clients.append((address, tls_client(context, address, front)))
    versions = {s.version() for _, s in clients}
    if not versions <= {"TLSv1.2", "TLSv1.3"}:
        failures.append("negotiated %s" % versions)
    threads = [threading.Thread(target=exchange, args=(s, a, failures)) for a, s in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join(hs.TIMEOUT * 2)
    viewer = "127.0.0.250"
    failure = s_client_echo(front, viewer, cafile)
    if failure:
        failures.append(failure)
    expected = sorted([a for a, _ in clients] + [viewer])
    # A host's lines reach this script a moment after its echoes reach the
    # clients.
    hs.wait_until(lambda: sorted(a for h in hosts for a in h.connected()) == expected)
    seen = sorted(a for h in hosts for a in h.connected())
    if seen != expected:
        failures.append("the hosts reported %s, not each client once by its own address" % seen)
    if any(not h.connected() for h in hosts):
        failures.append("a host was given no client: %s" % [len(h.connected()) for h in hosts])
    for address, s in clients:
        s.close()
    for h in hosts:
        for address in h.connected():
            if address == viewer:
                continue
            h.wait_for(r"disconnected\s+" + re.escape(address) + "$")
            h.wait_logged(r"DisConn:%s\b" % re.escape(address))
    for i, h in enumerate(hosts):
        logged = h.log_lines()
        for address in (a for a in h.connected() if a != viewer):
            recv = [l for l in logged if re.search(r"IP:%s, Recv:" % re.escape(address), l)]
            if len(recv) != len(SIZES):
                failures.append("host %d logged %d received messages of %s, not %d" % (i, len(recv), address, len(SIZES)))
        if any(re.search(r"(Conn|DisConn|IP):127\.0\.0\.1\b", l) for l in logged):
            failures.append("host %d logged the balancer as a client" % i)
    print("echo: %d TLS clients (%s), %d messages each, and one openssl s_client, served %s by the two hosts"
          % (count, "/".join(sorted(versions)), len(SIZES), [len(h.connected()) for h in hosts]))
    return failures


def refused(attempt):
    """True when the balancer closed the connection without an echo."""
    try:
        return attempt()
    except (ssl.SSLError, ConnectionError, OSError):
        return True


def plain_client(front, address):
    def attempt():
        with hs.client_socket(address, front, timeout=5) as s:
            s.sendall(hs.frame(b"plain text to the TLS port"))
            try:
                data = s.recv(4096)
            except socket.timeout:
                return False  # held open: not refused
            # A TLS alert may come back; an echo may not.
            return b"plain text" not in data and (not data or not s.recv(4096))
    return refused(attempt)


def weak_cipher_client(front, address, cafile):
    def attempt():
        context = tls_context(cafile)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("AES128-GCM-SHA256")  # RSA key exchange: no forward secrecy
        with tls_client(context, address, front) as s:
            s.sendall(hs.frame(b"weak"))
            hs.read_frame(s)
            return False
    return refused(attempt)


def check_refused(front, hosts, cafile):
    failures = []
    cases = [("plain TCP", "127.0.0.201", lambda a: plain_client(front, a)),
             ("a cipher outside the list", "127.0.0.202", lambda a: weak_cipher_client(front, a, cafile))]
    for name, address, attempt in cases:
        if not attempt(address):
            failures.append("%s from %s was not refused by the balancer" % (name, address))
    # A good client afterwards is served: the hosts were there to be reached.
    good = "127.0.0.203"
    try:
        with tls_client(tls_context(cafile), good, front) as s:
            s.sendall(hs.frame(b"after them"))
            if hs.read_frame(s) != b"after them":
                failures.append("the TLS client after them got a wrong echo")
    except (OSError, ConnectionError) as e:
        failures.append("the TLS client after them was not served: %s" % e)
    for h in hosts:
        if good in h.connected():
            h.wait_for(r"disconnected\s+" + re.escape(good) + "$")
            h.wait_logged(r"DisConn:%s\b" % re.escape(good))
    if sorted(a for h in hosts for a in h.connected()) != [good]:
        failures.append("the hosts reported %s, only %s should be there" % ([h.connected() for h in hosts], good))
    for name, address, _ in cases:
        for i, h in enumerate(hosts):
            named = [l for l in h.log_lines() + h.output() if re.search(re.escape(address) + r"\b", l)]
            if named:
                failures.append("host %d has lines naming %s (%s): %r" % (i, address, name, named[:3]))
    if not failures:
        print("refused: %s turned away by the balancer, neither reached a host" % " and ".join(c[0] for c in cases))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("echo_host")
    parser.add_argument("case", choices=["echo", "refused"])
    parser.add_argument("--clients", type=int, default=20)
    args = parser.parse_args()

    haproxy = hs.find_haproxy()
    if haproxy is None:
        return hs.skipped("haproxy is not installed (Debian package haproxy)")
    if shutil.which("openssl") is None:
        return hs.skipped("openssl is not installed (Debian package openssl): no certificate can be made")

    scratch = hs.Scratch()
    hosts = []
    balancer = None
    try:
        pem, cert = hs.make_certificate(scratch)
        hosts = [hs.EchoHost(args.echo_host, scratch.join("log%d" % i), "127.0.0.1") for i in range(2)]
        front = hs.free_port()
        config = hs.haproxy_config(
            ["127.0.0.1:%d ssl crt %s" % (front, pem)],
            ["127.0.0.1:%d send-proxy-v2 check inter 100ms" % h.port for h in hosts],
            backend_options=["balance source", "hash-type consistent"],
            global_options=TLS_GLOBALS)
        balancer = hs.Balancer(haproxy, scratch, config, front)
        if args.case == "echo":
            failures = check_echo(front, hosts, cert, args.clients)
        else:
            failures = check_refused(front, hosts, cert)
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
