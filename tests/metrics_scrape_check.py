#!/usr/bin/env python3
"""Runs the metrics host of the examples, drives echoes, scrapes its metrics
over HTTP and reads them with a parser that is not ours.

    metrics_scrape_check.py STATS_HEADER COMMAND...

COMMAND starts examples/metrics_host.cpp (under an emulator if need be),
which prints "listening on 127.0.0.1:PORT" and "metrics on
http://127.0.0.1:PORT/metrics". Clients connect from 127.0.0.2 to
127.0.0.4. The text is parsed with prometheus_client's parser (Debian
package python3-prometheus-client); every field of NetServer_Stats in
STATS_HEADER (NetServer/NetServerStats.h) must appear once, with its type,
and the counts must be those driven.

Exits 0 when every check passes, 1 on a failure, 77 (with a SKIPPED line)
where prometheus_client is not installed.
"""

import os
import re
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from echo_check import TIMEOUT, Host, connect, frame, read_frame  # noqa: E402

GAUGES = {"clients", "bytes_queued"}  # levels; every other field is a count


def stats_fields(header):
    """The fields of NetServer_Stats after `size`, in their order, as the header declares them."""
    with open(header, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"typedef struct NetServer_Stats \{(.*?)\} NetServer_Stats;", text, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    fields = re.findall(r"uint64_t\s+(\w+);", body)
    assert fields and fields[0] == "size", "NetServer_Stats does not begin with size: %r" % fields
    return fields[1:]


def scrape(url):
    """(status, content type, body) of a GET of `url`."""
    try:
        with urllib.request.urlopen(url, timeout=TIMEOUT) as response:
            return response.status, response.headers.get("Content-Type"), response.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode("utf-8")


def families_of(text):
    """{field: (type, {sample name: (labels, value)})} of the text, through prometheus_client's parser."""
    from prometheus_client.parser import text_string_to_metric_families

    found = {}
    for family in text_string_to_metric_families(text):
        field = family.name[len("netserver_"):] if family.name.startswith("netserver_") else family.name
        assert field not in found, "%s appears twice" % family.name
        samples = {}
        for sample in family.samples:
            assert sample.name not in samples, "%s has more than one sample" % sample.name
            samples[sample.name] = (sample.labels, sample.value)
        found[field] = (family.type, samples)
    return found


def check(host, fields):
    port = int(host.wait_for(lambda l: l.startswith("listening on 127.0.0.1:"), "its port").rsplit(":", 1)[1])
    url = host.wait_for(lambda l: l.startswith("metrics on http://127.0.0.1:"), "its metrics URL").split()[-1]

    # Three clients echo 2, 3 and 4 messages; the first one also sends a
    # message of one byte (counted in, never echoed) and then leaves.
    bodies = {"127.0.0.2": [b"ab", b"cde"], "127.0.0.3": [b"fghi", b"j" * 100, b"kl"],
              "127.0.0.4": [b"mn", b"op", b"qrs", b"t" * 8192]}
    clients = {}
    for source in bodies:
        clients[source] = connect(source, port)
        host.wait_for(lambda l, s=source: l == "conn " + s, "conn " + source)
    for source, messages in bodies.items():
        for body in messages:
            clients[source].sendall(frame(body))
            assert read_frame(clients[source]) == body, "%s got a wrong echo" % source
    clients["127.0.0.2"].sendall(frame(b"x"))
    clients["127.0.0.2"].close()
    host.wait_for(lambda l: l == "disconn 127.0.0.2", "disconn 127.0.0.2")

    echoed = sum(len(m) for m in bodies.values())
    echoed_bytes = sum(len(b) for m in bodies.values() for b in m)
    expected = {field: 0 for field in fields if field not in ("log_lines_lost", "bytes_queued")}
    expected.update(clients=2, accepted=3, closed=1, closed_peer=1, messages_in=echoed + 1,
                    bytes_in=echoed_bytes + 1, messages_out=echoed, bytes_out=echoed_bytes)

    # The end of a client is counted as it is reported: scrape until the
    # counts have come, within the deadline.
    deadline = time.monotonic() + TIMEOUT
    while True:
        status, content_type, text = scrape(url)
        assert status == 200, "GET /metrics answered %d: %r" % (status, text)
        found = families_of(text)
        counts = {field: found[field][1] for field in expected if field in found}
        values = {}
        for field, samples in counts.items():
            values[field] = next(iter(samples.values()))[1] if samples else None
        if all(values.get(f) == v for f, v in expected.items()) or time.monotonic() >= deadline:
            break
        time.sleep(0.05)

    assert content_type == "text/plain; version=0.0.4; charset=utf-8", "Content-Type %r" % content_type
    assert sorted(found) == sorted(fields), "families %s, fields %s" % (sorted(found), sorted(fields))
    for field in fields:
        kind, samples = found[field]
        want = "gauge" if field in GAUGES else "counter"
        name = "netserver_" + field + ("" if field in GAUGES else "_total")
        assert kind == want, "%s is a %s, not a %s" % (field, kind, want)
        assert list(samples) == [name], "%s has the samples %s, not %s" % (field, list(samples), name)
        labels, value = samples[name]
        assert labels == {"address": "127.0.0.1:%d" % port}, "%s is labelled %r" % (name, labels)
        assert value >= 0 and value == int(value), "%s is %r" % (name, value)
        if field in expected:
            assert value == expected[field], "%s is %r, %r were driven" % (name, value, expected[field])

    status, _, _ = scrape(url.rsplit("/", 1)[0] + "/other")
    assert status == 404, "GET /other answered %d" % status
    for client in clients.values():
        client.close()
    return text


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        import prometheus_client.parser  # noqa: F401
    except ImportError:
        print("SKIPPED: prometheus_client is not installed (Debian package python3-prometheus-client)")
        return 77
    fields = stats_fields(sys.argv[1])
    os.environ["NETSERVER_LOG"] = "off"  # the log is not what is checked here
    host = Host(sys.argv[2:])
    try:
        text = check(host, fields)
    except (AssertionError, OSError) as error:
        print("FAILED:", error, file=sys.stderr)
        host.process.kill()
        host.process.wait()
        return 1
    if not host.stop():
        return 1
    print(text, end="")
    print("metrics host ok: %d families, each field of NetServer_Stats once" % len(fields))
    return 0


if __name__ == "__main__":
    sys.exit(main())
