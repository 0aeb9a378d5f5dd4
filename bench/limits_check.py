#!/usr/bin/env python3
"""What idle, stuck and surplus connections cost an echo host, and whether
the settings reclaim them. Linux only: it reads the host's /proc entries.

    limits_check.py ECHO_HOST [--label NAME] [--clients 3000]

For each kind of client (silent, one byte of a header, a header with half
its body) it starts ECHO_HOST, opens the clients from distinct loopback
addresses, and prints the host's resident memory per connection and how
many of them are still open after the timeouts plus 5 s. Then, with the
host limited to 2048 descriptors, it opens 2040 silent clients and tries a
real client (a message and its echo) for 20 s. Each case runs once without
settings and once with them (NETSERVER_IDLE_TIMEOUT, NETSERVER_FRAME_TIMEOUT,
NETSERVER_MAX_CLIENTS); a host that does not know them behaves as without.
All traffic stays on 127.0.0.0/8.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

IDLE = 10
FRAME = 5
CAP = 1000


def address(i, block):
    return "127.%d.%d.%d" % (20 + block, i // 250, 1 + i % 250)


def start_host(host, env_extra, limit_fds=None):
    env = dict(os.environ)
    for name in ("NETSERVER_IDLE_TIMEOUT", "NETSERVER_FRAME_TIMEOUT", "NETSERVER_MAX_CLIENTS"):
        env.pop(name, None)
    env.update(env_extra)
    env["NETSERVER_LOG_DIR"] = tempfile.mkdtemp(prefix="limits_check_")
    command = [host, "0", "--quiet"]
    if limit_fds:
        command = ["bash", "-c", "ulimit -n %d && exec \"$0\" \"$@\"" % limit_fds] + command
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, env=env, text=True)
    line = proc.stdout.readline()
    port = int(line.strip().rsplit(":", 1)[1])
    return proc, port


def resident_bytes(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def connect(port, ip, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.bind((ip, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def closed_by_server(s):
    """True when the server has closed (end of file or reset)."""
    try:
        return s.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def frame(body):
    return struct.pack("<I", len(body)) + body


KINDS = [
    ("silent", b""),
    ("partial header (1 byte)", frame(b"x" * 100)[:1]),
    ("half body (100 announced, 50 sent)", frame(b"b" * 100)[:54]),
    ("half body (8192 announced, 4096 sent)", struct.pack("<I", 8192) + b"b" * 4096),
]


def memory_case(host, settings, kind, first, clients):
    proc, port = start_host(host, settings)
    try:
        time.sleep(0.5)
        before = resident_bytes(proc.pid)
        socks = []
        for i in range(clients):
            s = connect(port, address(i, 0))
            if first:
                s.send(first)
            socks.append(s)
        time.sleep(2.0)
        after = resident_bytes(proc.pid)
        fds_open = open_fds(proc.pid)
        time.sleep(max(IDLE, FRAME) + 5 - 2.0)
        still = sum(1 for s in socks if not closed_by_server(s))
        fds_later = open_fds(proc.pid)
        for s in socks:
            s.close()
        return (after - before) / clients / 1024.0, still, fds_open, fds_later
    finally:
        proc.terminate()
        proc.wait()


def try_real_client(port, ip):
    """'served', 'closed at once' or 'no answer' within 2 s."""
    try:
        s = connect(port, ip, timeout=2.0)
    except OSError:
        return "no connection"
    try:
        s.setblocking(True)
        s.settimeout(2.0)
        s.sendall(frame(b"hello"))
        got = b""
        while len(got) < 9:
            chunk = s.recv(9 - len(got))
            if not chunk:
                return "closed at once"
            got += chunk
        return "served" if got == frame(b"hello") else "wrong answer"
    except socket.timeout:
        return "no answer"
    except OSError:
        return "closed at once"
    finally:
        s.close()


def descriptor_case(host, settings, silent=2040, limit=2048, within=20.0):
    proc, port = start_host(host, settings, limit_fds=limit)
    try:
        socks = []
        for i in range(silent):
            try:
                socks.append(connect(port, address(i, 1), timeout=2.0))
            except OSError:
                break
        time.sleep(1.0)
        t0 = time.monotonic()
        first = try_real_client(port, "127.19.0.1")
        outcome, served_after = first, None
        if first == "served":
            served_after = 0.0
        else:
            while time.monotonic() - t0 < within:
                time.sleep(1.0)
                if try_real_client(port, "127.19.0.1") == "served":
                    served_after = time.monotonic() - t0
                    break
        fds = open_fds(proc.pid)
        for s in socks:
            s.close()
        return len(socks), outcome, served_after, fds
    finally:
        proc.terminate()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("--label", default="")
    parser.add_argument("--clients", type=int, default=3000)
    args = parser.parse_args()
    timed = {"NETSERVER_IDLE_TIMEOUT": str(IDLE), "NETSERVER_FRAME_TIMEOUT": str(FRAME)}
    for name, settings in (("no settings", {}), ("idle %d s, frame %d s" % (IDLE, FRAME), timed)):
        for kind, first in KINDS:
            per, still, fds_open, fds_later = memory_case(args.host, settings, kind, first, args.clients)
            print("%s | %s | %d %s: %.2f KiB each; %d still open after %d s (host descriptors %d, then %d)" %
                  (args.label, name, args.clients, kind, per, still, max(IDLE, FRAME) + 5, fds_open, fds_later))
            sys.stdout.flush()
    capped = {"NETSERVER_MAX_CLIENTS": str(CAP)}
    both = dict(capped, NETSERVER_IDLE_TIMEOUT=str(IDLE))
    for name, settings in (("no settings", {}), ("cap %d" % CAP, capped),
                           ("cap %d, idle %d s" % (CAP, IDLE), both)):
        opened, outcome, served_after, fds = descriptor_case(args.host, settings)
        print("%s | %s | ulimit -n 2048, %d silent clients: a real client first got '%s'; %s; host descriptors %d" %
              (args.label, name, opened, outcome,
               "served after %.1f s" % served_after if served_after is not None else "never served within 20 s", fds))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
