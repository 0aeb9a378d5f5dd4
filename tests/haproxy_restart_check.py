#!/usr/bin/env python3
"""A rolling restart behind a real HAProxy without losing a reply: two echo
hosts run with --drain; each in turn gets SIGTERM (it drains its server and
stops), is started again on its port, and is back in service before the
next one goes, while clients keep messages in flight both ways.

    haproxy_restart_check.py ECHO_HOST [--clients N] [--compare OLD_ECHO_HOST]

Sixteen clients (N), each from its own address, keep eight numbered
messages in flight through the balancer (balance source, option redispatch
with retries, health checks every 100 ms) and connect again when their
connection ends. Checked, for the whole run:
- every message a host received was answered to its client before the
  client's connection ended (no reply lost), and none reached a host twice;
- what was in flight when a connection ended never reached a host (so a
  client may send it again without doubling it);
- while a host drains and restarts the balancer moves its clients' new
  connections to the other, and after its return they come back to it;
- each drain completes within its timeout.
The figures (messages sent, answered, dropped unread in the drains, refused
by the balancer, time to drain) are printed. --compare runs the same
restart first with OLD_ECHO_HOST, which stops at SIGTERM without a drain,
and prints both side by side; the checks apply to ECHO_HOST's run.

Exits 0 when every check passes, 77 (with a SKIPPED line) when haproxy is
missing.
"""

import argparse
import collections
import sys
import time

import haproxy_support as hs

DRAIN_MS = 5000


def restart_run(haproxy, echo_host, drain, count, failures):
    scratch = hs.Scratch()
    args = ["--drain", str(DRAIN_MS)] if drain else []
    instances = []  # every host process
    balancer = None
    clients = []
    figures = collections.OrderedDict()
    try:
        slots = [hs.EchoHost(echo_host, scratch.join("log-s%d" % i), "127.0.0.1", args=args) for i in range(2)]
        instances += slots
        front = hs.free_port()
        config = hs.haproxy_config(
            ["127.0.0.1:%d" % front],
            ["127.0.0.1:%d send-proxy-v2 check inter 100ms" % h.port for h in slots],
            backend_options=["balance source", "hash-type consistent", "option redispatch 1", "retries 3"])
        balancer = hs.Balancer(haproxy, scratch, config, front)
        clients = [hs.LoopClient("127.0.0.%d" % (10 + i), front, window=8, pause=0.02, limit=100000)
                   for i in range(count)]
        for c in clients:
            c.start()
        if not hs.wait_until(lambda: all(c.echoes() >= 50 for c in clients)):
            raise AssertionError("not every client was served: %s" % [c.echoes() for c in clients])

        drains, exits, moved = [], [], []
        for slot in (0, 1):
            going, staying = slots[slot], slots[1 - slot]
            theirs = [c for c in clients if c.address in going.holds()]
            began = time.monotonic()
            going.signal(hs.TERM)
            going.wait_exit()
            exits.append(time.monotonic() - began)
            if drain:
                m = going.wait_for(r"drained in (\d+) ms(.*)$", timeout=1)
                drains.append(int(m.group(1)))
                if m.group(2):
                    failures.append("the drain of s%d timed out" % slot)
            # The balancer sends the drained host's clients to the other.
            if not hs.wait_until(lambda: all(c.served_since(began) for c in theirs)):
                failures.append("clients of s%d not served while it was away: %s"
                                % (slot, [c.address for c in theirs if not c.served_since(began)]))
            moved.append(max([c.served_since(began) - began for c in theirs if c.served_since(began)] or [0]))
            if not hs.wait_until(lambda: all(c.address in staying.connected() for c in theirs)):
                failures.append("s%d's clients did not all go to the other host" % slot)
            # Started again once the balancer has seen it go, so that its
            # return is a state change the balancer reports.
            balancer.wait_state("s%d" % slot, "DOWN", began)
            restarted = time.monotonic()
            back = hs.EchoHost(echo_host, scratch.join("log-s%d-again" % slot), "127.0.0.1", port=going.port, args=args)
            instances.append(back)
            slots[slot] = back
            up = balancer.wait_state("s%d" % slot, "UP", restarted)
            for c in theirs:
                c.again.set()
            if not hs.wait_until(lambda: all(c.address in back.connected() and c.served_since(up) for c in theirs)):
                failures.append("after its restart s%d does not have its clients again: %s"
                                % (slot, [c.address for c in theirs if c.address not in back.connected()]))
        hs.wait_until(lambda: all(c.echoes() >= 50 for c in clients), timeout=2)  # a little more traffic
        for c in clients:
            c.finish()
        for c in clients:
            failures += c.errors
        time.sleep(0.2)  # the hosts' last output lines

        received = collections.Counter(text for h in instances for _, text in h.messages())
        answered = set().union(*(c.answered for c in clients))
        lost = [m for c in clients for m in c.lost]
        unanswered = [m for m in received if m not in answered]
        twice = [m for m, n in received.items() if n > 1]
        figures["messages sent"] = sum(len(c.sent) for c in clients)
        figures["answered"] = len(answered)
        figures["received by a host, reply lost"] = len(unanswered)
        figures["received twice"] = len(twice)
        figures["in flight at a close, never received"] = sum(1 for m in lost if m not in received)
        figures["connections refused by the balancer"] = sum(c.refused for c in clients)
        figures["SIGTERM to exit, ms (s0, s1)"] = ", ".join("%.0f" % (e * 1000) for e in exits)
        figures["drain, ms (host's own figure)"] = ", ".join(str(d) for d in drains) if drain else "no drain"
        figures["last moved client served, ms after SIGTERM"] = ", ".join("%.0f" % (m * 1000) for m in moved)
        if drain:
            if unanswered:
                failures.append("%d messages received but not answered, e.g. %s" % (len(unanswered), unanswered[:3]))
            if twice:
                failures.append("%d messages received twice, e.g. %s" % (len(twice), twice[:3]))
            if answered - set(received):
                failures.append("echoes of messages no host received: %s" % sorted(answered - set(received))[:3])
            if any(m in received for m in lost):
                failures.append("messages in flight at a close were received: %s" % [m for m in lost if m in received][:3])
            if figures["in flight at a close, never received"] == 0:
                failures.append("no message was in flight at a drain: the restart was not under load")
        return figures
    finally:
        for c in clients:
            c.finish()
        if balancer is not None:
            balancer.stop()
        for h in instances:
            h.stop()
        scratch.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("echo_host")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--compare", metavar="OLD_ECHO_HOST")
    args = parser.parse_args()

    haproxy = hs.find_haproxy()
    if haproxy is None:
        return hs.skipped("haproxy is not installed (Debian package haproxy)")
    failures = []
    runs = []
    if args.compare:
        runs.append(("stop at SIGTERM", restart_run(haproxy, args.compare, False, args.clients, [])))
    runs.append(("drain at SIGTERM", restart_run(haproxy, args.echo_host, True, args.clients, failures)))
    width = max(len(k) for k in runs[0][1])
    print("| %-*s | %s |" % (width, "rolling restart, %d clients" % args.clients, " | ".join(n for n, _ in runs)))
    for key in runs[0][1]:
        print("| %-*s | %s |" % (width, key, " | ".join(str(f[key]) for _, f in runs)))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
