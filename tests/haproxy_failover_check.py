#!/usr/bin/env python3
"""Failover behind a real HAProxy: two echo hosts with health checks every
100 ms; one host's server goes away while clients talk through the balancer.

    haproxy_failover_check.py ECHO_HOST stop|kill [--clients N]

Twelve clients (N), each from its own address, exchange numbered messages
one at a time through the balancer (balance source, so each address has
its host; option redispatch with retries, so a connection that a gone
server refuses is tried on the other). Then the host of some of them ends:
"stop" sends it SIGTERM (the echo host stops its server: its clients'
connections close at once), "kill" sends SIGKILL (the system closes them).
Checked:
- every client of the gone host connects again and is served by the other
  within 1 s after the check interval of the end (printed: the time from
  the end to each client's first echo, and when HAProxy marked the server
  down);
- the other host's clients are not disturbed (no connection of theirs
  ends);
- no message reaches a host twice: every id a host received, it received
  once, and no other host received it; every echo a client got is of a
  message one host received;
- the host, started again on its port, is noticed (HAProxy marks it up) and
  the clients of its address that connect anew are its clients again.

Exits 0 when every check passes, 77 (with a SKIPPED line) when haproxy is
missing.
"""

import argparse
import collections
import sys
import time

import haproxy_support as hs

INTER_MS = 100
# The goal for a client's first echo from the other server, from the end of
# its own: within 1 s after the check interval.
BOUND = INTER_MS / 1000 + 1.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("echo_host")
    parser.add_argument("case", choices=["stop", "kill"])
    parser.add_argument("--clients", type=int, default=12)
    parser.add_argument("--no-redispatch", action="store_true",
                        help="the balancer's defaults instead (for comparison): a refused connection is retried "
                        "on the same server only")
    args = parser.parse_args()

    haproxy = hs.find_haproxy()
    if haproxy is None:
        return hs.skipped("haproxy is not installed (Debian package haproxy)")

    scratch = hs.Scratch()
    hosts = []  # every host process, the restarted one too
    balancer = None
    clients = []
    failures = []
    try:
        first = hs.EchoHost(args.echo_host, scratch.join("log-s0"), "127.0.0.1")
        other = hs.EchoHost(args.echo_host, scratch.join("log-s1"), "127.0.0.1")
        hosts += [first, other]
        front = hs.free_port()
        config = hs.haproxy_config(
            ["127.0.0.1:%d" % front],
            ["127.0.0.1:%d send-proxy-v2 check inter %dms" % (h.port, INTER_MS) for h in (first, other)],
            backend_options=["balance source", "hash-type consistent"]
            + ([] if args.no_redispatch else ["option redispatch 1", "retries 3"]))
        balancer = hs.Balancer(haproxy, scratch, config, front)

        clients = [hs.LoopClient("127.0.0.%d" % (10 + i), front, gap=0.02) for i in range(args.clients)]
        for c in clients:
            c.start()
        if not hs.wait_until(lambda: all(c.echoes() >= 3 for c in clients)):
            raise AssertionError("not every client was served: %s" % [c.echoes() for c in clients])
        mine = [c for c in clients if c.address in first.connected()]
        theirs = [c for c in clients if c.address in other.connected()]
        if not mine or not theirs:
            raise AssertionError("the balancer gave every client to one host: %d and %d" % (len(mine), len(theirs)))

        # The first host's server ends.
        ended = time.monotonic()
        first.signal(hs.TERM if args.case == "stop" else hs.KILL)
        first.wait_exit()
        if not hs.wait_until(lambda: all(c.served_since(ended) for c in mine), timeout=hs.TIMEOUT):
            failures.append("clients of the gone host not served again: %s"
                            % [c.address for c in mine if not c.served_since(ended)])
        down = balancer.wait_state("s0", "DOWN", ended) - ended
        took = sorted(c.served_since(ended) - ended for c in mine if c.served_since(ended))
        # The hosts' lines reach this script a moment after their echoes.
        hs.wait_until(lambda: all(c.address in other.connected() for c in mine))
        moved = [c.address for c in mine if c.address in other.connected()]
        if sorted(moved) != sorted(c.address for c in mine):
            failures.append("the other host did not take every client: %s of %s" % (moved, [c.address for c in mine]))
        if took and took[-1] > BOUND:
            failures.append("the last client was served again %.2f s after the end, more than %.1f s" % (took[-1], BOUND))
        undisturbed = [c.address for c in theirs if len(c.connections) != 1]
        if undisturbed:
            failures.append("clients of the other host lost their connection: %s" % undisturbed)

        # The first host comes back on its port; its addresses come back to it.
        restarted = time.monotonic()
        back = hs.EchoHost(args.echo_host, scratch.join("log-s0-again"), "127.0.0.1", port=first.port)
        hosts.append(back)
        up = balancer.wait_state("s0", "UP", restarted)
        for c in mine:
            c.again.set()
        if not hs.wait_until(lambda: all(c.served_since(up) for c in mine)):
            failures.append("clients not served after the host's return: %s"
                            % [c.address for c in mine if not c.served_since(up)])
        hs.wait_until(lambda: all(c.address in back.connected() for c in mine))
        returned = [c.address for c in mine if c.address in back.connected()]
        if sorted(returned) != sorted(c.address for c in mine):
            failures.append("after its return the host has %s, not its clients %s" % (returned, [c.address for c in mine]))

        for c in clients:
            c.finish()
        time.sleep(0.2)  # the last lines of the hosts' output
        received = collections.Counter(text for h in hosts for _, text in h.messages())
        twice = [m for m, n in received.items() if n > 1]
        if twice:
            failures.append("%d messages reached a host twice, e.g. %s" % (len(twice), twice[:3]))
        answered = set().union(*(c.answered for c in clients))
        unknown = answered - set(received)
        if unknown:
            failures.append("%d echoes of messages no host received, e.g. %s" % (len(unknown), sorted(unknown)[:3]))
        for c in clients:
            failures += c.errors
        sent = sum(len(c.sent) for c in clients)
        lost = sum(len(c.lost) for c in clients)
        refused = sum(c.refused for c in clients)
        print("%s: %d clients, %d of the gone host's; %d messages sent, %d answered, %d in flight at the end "
              "(%d of them received by the gone host), %d connections refused by the balancer"
              % (args.case, len(clients), len(mine), sent, len(answered), lost,
                 sum(1 for c in clients for m in c.lost if m in received), refused))
        print("%s: HAProxy marked it down %.0f ms after the end; its clients were served by the other "
              "%.0f to %.0f ms after the end (check interval %d ms)"
              % (args.case, down * 1000, took[0] * 1000 if took else -1, took[-1] * 1000 if took else -1, INTER_MS))
        print("%s: back on its port, marked up %.0f ms after its start; its clients' new connections served by it"
              % (args.case, (up - restarted) * 1000))
    finally:
        for c in clients:
            c.finish()
        if balancer is not None:
            balancer.stop()
        for h in hosts:
            h.stop()
        scratch.remove()
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
