#!/usr/bin/env python3
"""How many clients one balancer address holds per server port, measured
in a private network namespace with a narrow range of ephemeral ports.

    netns-run.sh haproxy_capacity_check.py ECHO_HOST [--ports N]

Every connection the balancer opens to a server comes from one of its
ephemeral ports, so one (balancer address, server address and port) pair
holds at most as many connections as the range has ports. Here the range
is narrowed to N ports (default 300; net.ipv4.ip_local_port_range of this
namespace only) and clients, each from its own address, connect through
HAProxy to one echo host and hold their connections:
- with one server line, at most N clients are served (the next ones are
  closed by the balancer, which has no port left), and at least 90 % of N;
- with two server lines to the same host port, each with its own `source`
  address (127.0.0.1 and 127.0.0.2), about twice as many: at least 1.8
  times the first figure; and as many with two server lines from one
  address to two hosts (two server ports).
The figures, and what they mean for the default range, are printed.

Exits 0 when every check passes, 77 (with a SKIPPED line) when haproxy is
missing, when not in a private network namespace (NETSERVER_NETNS=1, as
cmake/netns-run.sh sets), since it changes the namespace's port range,
and when that range cannot be set there.
"""

import argparse
import os
import resource
import sys

import haproxy_support as hs

DEFAULT_RANGE = (32768, 60999)  # Linux's default net.ipv4.ip_local_port_range


def client_address(i):
    return "127.1.%d.%d" % (i // 200, 10 + i % 200)


def served_through(haproxy, echo_host, lines, clients, scratch, ports):
    """Clients served through server lines `lines` ((source address, host
    index) each); the listening ports are `ports` (front, then the hosts'),
    below the ephemeral range."""
    hosts = []
    balancer = None
    held = []
    try:
        for i in range(max(h for _, h in lines) + 1):
            hosts.append(hs.EchoHost(echo_host, scratch.join("log%d" % i), "127.0.0.1, 127.0.0.2",
                                     port=ports[1 + i], args=["--quiet"]))
        front = ports[0]
        servers = ["127.0.0.1:%d send-proxy-v2 source %s" % (hosts[h].port, s) for s, h in lines]
        # No retries: a connection that finds no free port is closed at once.
        config = hs.haproxy_config(["127.0.0.1:%d" % front], servers,
                                   backend_options=["balance roundrobin", "retries 0"])
        balancer = hs.Balancer(haproxy, scratch, config, front)
        for i in range(clients):
            s = hs.client_socket(client_address(i), front, timeout=10)
            s.sendall(hs.frame(b"held %d" % i))
            held.append(s)
        served = 0
        for i, s in enumerate(held):
            try:
                if hs.read_frame(s) == b"held %d" % i:
                    served += 1
            except (OSError, ConnectionError):
                pass
        return served
    finally:
        for s in held:
            s.close()
        if balancer is not None:
            balancer.stop()
        for h in hosts:
            h.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("echo_host")
    parser.add_argument("--ports", type=int, default=300)
    args = parser.parse_args()

    haproxy = hs.find_haproxy()
    if haproxy is None:
        return hs.skipped("haproxy is not installed (Debian package haproxy)")
    if os.environ.get("NETSERVER_NETNS") != "1":
        return hs.skipped("not in a private network namespace (run it through cmake/netns-run.sh): "
                          "it narrows the namespace's ephemeral port range")
    low = 40000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
            f.write("%d %d" % (low, low + args.ports - 1))
    except OSError as e:
        return hs.skipped("the namespace's ephemeral port range cannot be set: %s" % e)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 4 * args.ports + 100
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))  # the echo host inherits it

    scratch = hs.Scratch()
    try:
        one = served_through(haproxy, args.echo_host, [("127.0.0.1", 0)], args.ports * 3 // 2, scratch,
                             (39001, 39002))
        two = served_through(haproxy, args.echo_host, [("127.0.0.1", 0), ("127.0.0.2", 0)], args.ports * 5 // 2,
                             scratch, (39003, 39004))
        ports = served_through(haproxy, args.echo_host, [("127.0.0.1", 0), ("127.0.0.1", 1)], args.ports * 5 // 2,
                               scratch, (39005, 39006, 39007))
    finally:
        scratch.remove()
    per_range = DEFAULT_RANGE[1] - DEFAULT_RANGE[0] + 1
    print("ephemeral ports %d-%d (%d): one balancer address to one server port served %d of %d clients; "
          "two balancer addresses to it %d of %d; one address to two server ports %d of %d"
          % (low, low + args.ports - 1, args.ports, one, args.ports * 3 // 2, two, args.ports * 5 // 2,
             ports, args.ports * 5 // 2))
    print("default range %d-%d: %d connections per balancer address and server port; "
          "k source addresses or k server ports: k x %d" % (DEFAULT_RANGE + (per_range, per_range)))
    failures = []
    if not 0.9 * args.ports <= one <= args.ports:
        failures.append("one balancer address served %d clients, not between 90 %% of %d and %d"
                        % (one, args.ports, args.ports))
    for name, figure in (("two balancer addresses", two), ("two server ports", ports)):
        if figure < 1.8 * one:
            failures.append("%s served %d clients, not about twice %d" % (name, figure, one))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
