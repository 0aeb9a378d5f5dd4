#!/usr/bin/env python3
"""Reads and writes the JSON of bench/run.sh, and prints its result lines.

run.sh starts the servers and the load generator (netbench) and samples
/proc; this module does everything with their JSON:

    record.py case OUT --result FILE ...     one server and case: checks netbench's
                                             result, writes OUT (a cases.json entry),
                                             prints the result line (stderr) and the
                                             failure, when there is one (stdout)
    record.py open RAW NAME CASE FRACTION PEER...
                                             the rate of open-loop case NAME, FRACTION of
                                             the peak of CASE: "fraction case peer peak
                                             offered" (exit status 1: no peak)
    record.py resource OUT --peer P ...      appends one server's resources line to
                                             OUT (JSON lines), prints its result line
    record.py machine OUT ...                writes machine.json
    record.py collect RESULTS RAW RES --cases "..." --peers "..."
                                             writes cases.json and resources.json
    record.py ok FILE                        exit status 0 when netbench's FILE says ok
    record.py get FILE KEY                   prints KEY of FILE, as netbench wrote it
    record.py why FILE [ERR]                 netbench's first error in FILE, and the
                                             start of its standard error ERR

The files keep one JSON object per line (cases.json and resources.json:
one per entry, inside the array), as bench/report.py and the committed
bench/results/ read them. Python's standard library only.
"""
import argparse
import json
import os
import re
import sys

RAW_PEERS = ("epoll", "libuv", "libevent", "asio")


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def load(path, **kw):
    """The JSON in PATH, or None when it is missing, empty or not JSON."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    if not text.strip():
        return None
    try:
        return json.loads(text, **kw)
    except ValueError:
        return None


def head(path, n):
    """The first N bytes of PATH as text (empty when there is no such file)."""
    try:
        with open(path, "rb") as f:
            return f.read(n).decode("utf-8", "replace").rstrip("\n")
    except OSError:
        return ""


def number(text):
    """A number given on the command line, as JSON writes it (3, 0.5)."""
    return int(text) if re.fullmatch(r"-?\d+", text) else float(text)


def measured(text):
    """A measured value from run.sh: a number, or None for "NA" (not measured)."""
    return number(text) if re.fullmatch(r"[0-9.]+", text or "") else None


def passed(result):
    return isinstance(result, dict) and result.get("ok") is True


def num(result, key):
    v = result.get(key) if isinstance(result, dict) else None
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


# --- case ----------------------------------------------------------------------
def case(a):
    """Checks one case of one server and records it; returns the failure text."""
    result = load(a.result)
    if result is None:
        print("no result (netbench exit %s)" % a.netbench_rc, file=sys.stderr)
        return "%s %s: no result: %s" % (a.peer, a.case, head(a.result + ".err", 300))
    background = load(a.background) if a.background else None
    why = ""
    if not passed(result):
        why = result.get("first_error", "")
    elif not a.alive:
        why = "server died"
    elif a.background and (a.background_rc != 0 or not passed(background)):
        first = background.get("first_error", "") if isinstance(background, dict) else ""
        why = "background load: %s %s" % (first, head(a.background + ".err", 200))
    elif a.mode != "connect" and num(result, "server_cpu_s") is None:
        why = "the server's CPU time could not be read"
    elif result.get("send") == "per-frame" and (num(result, "send_calls") or 0) < (num(result, "frames_sent") or 0):
        why = "fewer send calls than frames with --send per-frame"
    threads = [int(t) for t in a.threads.split("/") if t]
    entry = {"peer": a.peer, "case": a.case, "mode": a.mode, "conns": a.conns, "size": a.size,
             "server_cpu_pct": number(a.cpu_pct), "server_thread_cpu_pct": threads,
             "server_log_bytes": a.log_bytes, "ok": not why, "failure": why}
    if a.open:
        frac, pcase, ppeer, prate, offered = a.open.split()
        entry.update({"open_fraction": number(frac), "peak_case": pcase, "peak_peer": ppeer,
                      "peak_rate": number(prate), "offered_rate": number(offered)})
    entry["background"] = background
    entry["result"] = result
    with open(a.out, "w") as f:
        f.write(dumps(entry) + "\n")
    cpu_per_msg = num(result, "cpu_us_per_msg")
    print("%12.0f %s/s  p99 %9.1f us  cpu/msg %6s us  server cpu %4s%% (threads %s)%s  %s" % (
        num(result, "msgs_per_s") or 0, "conn" if a.mode == "connect" else "msg", num(result, "rtt_p99_us") or 0,
        "" if cpu_per_msg is None else "%.3f" % cpu_per_msg, a.cpu_pct, a.threads,
        "  log %.0f MB" % (a.log_bytes / 1e6) if a.log_bytes > 0 else "",
        "FAILED: " + why if why else "ok"), file=sys.stderr)
    return "%s %s: %s" % (a.peer, a.case, why) if why else ""


# --- open loop -------------------------------------------------------------------
def open_rate(raw, name, peak_case, fraction, peers):
    """The peak of PEAK_CASE, the most messages/s a raw peer reached in it,
    else any server's ("peer rate"), and the rate FRACTION of it that case
    NAME offers. None when no server passed PEAK_CASE."""
    for pass_ in ("raw", "any"):
        best, best_rate = None, 0.0
        for p in peers:
            if pass_ == "raw" and p not in RAW_PEERS:
                continue
            # The rate as netbench wrote it, for the report's peak_rate.
            result = load(os.path.join(raw, "%s--%s.json" % (p, peak_case)), parse_float=str)
            if not passed(result) or result.get("msgs_per_s") is None:
                continue
            if float(result["msgs_per_s"]) > best_rate:
                best, best_rate = (p, result["msgs_per_s"]), float(result["msgs_per_s"])
        if best:
            print("%s: %g %% of %s msgs/s (%s in %s)" % (name, float(fraction) * 100, best[1], best[0], peak_case),
                  file=sys.stderr)
            offered = "%.0f" % (float(fraction) * best_rate)
            return "%s %s %s %s %s" % (fraction, peak_case, best[0], best[1], offered)
    return None


# --- resources -------------------------------------------------------------------
def resource(a):
    entry = {"peer": a.peer, "idle_conns": a.idle_conns, "idle_cpu_pct": measured(a.idle_cpu),
             "idle_cpu_ms_per_s": measured(a.idle_ms), "idle_wakeups_per_s": measured(a.wakeups),
             "rss0_kb": measured(a.rss0), "rss_conns": a.rss_conns, "rssN_kb": measured(a.rssn),
             "rss_per_conn_kb": measured(a.per)}
    big = ""
    if a.big_conns:
        entry.update({"rss10k_conns": a.big_conns, "rss10k_kb": measured(a.big_rss),
                      "rss10k_per_conn_kb": measured(a.big_per)})
        big = ", %s: %s kB/conn" % (a.big_conns, a.big_per)
    with open(a.out, "a") as f:
        f.write(dumps(entry) + "\n")
    print("idle cpu %s%% (%s ms/s, %s wake-ups/s)  rss %s kB -> %s kB, %s kB/conn%s" % (
        a.idle_cpu, a.idle_ms, a.wakeups, a.rss0, a.rssn, a.per, big), file=sys.stderr)


# --- the run's files -------------------------------------------------------------
def machine(a):
    m = {"date": a.date, "cores": a.cores, "mem_kb": a.mem_kb, "kernel": a.kernel, "arch": a.arch,
         "compiler": a.compiler, "libuv": a.libuv, "libevent": a.libevent, "asio": a.asio, "commit": a.commit,
         "duration_s": number(a.duration), "warmup_s": number(a.warmup), "smoke": a.smoke,
         "machine_text": a.machine_text, "fd_limit": a.fd_limit, "peers": a.peers.split(),
         "labels": dict(label.split("=", 1) for label in a.label), "skipped": a.skipped}
    if a.baseline:
        m.update({"baseline": a.baseline, "baseline_rev": a.baseline_rev, "baseline_subject": a.baseline_subject})
    with open(a.out, "w") as f:
        f.write(dumps(m) + "\n")


def json_array(lines):
    return "[\n" + "".join(line + (",\n" if i + 1 < len(lines) else "\n") for i, line in enumerate(lines)) + "]\n"


def collect(a):
    """cases.json: every case with its netbench result, in the order run;
    resources.json: the resources lines."""
    lines = []
    for name in a.cases.split():
        for peer in a.peers.split():
            entry = load(os.path.join(a.raw, "%s--%s.case.json" % (peer, name)))
            if entry is not None:
                lines.append(dumps(entry))
    with open(os.path.join(a.results, "cases.json"), "w") as f:
        f.write(json_array(lines))
    res = []
    if os.path.exists(a.resources):
        with open(a.resources) as f:
            res = [dumps(json.loads(line)) for line in f if line.strip()]
    with open(os.path.join(a.results, "resources.json"), "w") as f:
        f.write(json_array(res))


# --- command line ----------------------------------------------------------------
def parser():
    p = argparse.ArgumentParser(prog="record.py", description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)

    c = sub.add_parser("case")
    c.add_argument("out")
    c.add_argument("--result", required=True, help="netbench's JSON")
    c.add_argument("--netbench-rc", default="0")
    for name in ("peer", "case", "mode"):
        c.add_argument("--" + name, required=True)
    c.add_argument("--conns", type=int, required=True)
    c.add_argument("--size", type=int, required=True)
    c.add_argument("--cpu-pct", required=True, help="the server's CPU, %% of a core")
    c.add_argument("--threads", default="", help="each thread's CPU, a/b/c")
    c.add_argument("--log-bytes", type=int, default=0)
    c.add_argument("--alive", type=int, default=1)
    c.add_argument("--background", help="the background load's netbench JSON")
    c.add_argument("--background-rc", type=int, default=0)
    c.add_argument("--open", help="fraction peak-case peak-peer peak-rate offered-rate")

    o = sub.add_parser("open")
    o.add_argument("raw")
    o.add_argument("name")
    o.add_argument("peak_case")
    o.add_argument("fraction")
    o.add_argument("peers", nargs="*")

    r = sub.add_parser("resource")
    r.add_argument("out")
    r.add_argument("--peer", required=True)
    r.add_argument("--idle-conns", type=int, required=True)
    r.add_argument("--rss-conns", type=int, required=True)
    for name in ("idle-cpu", "idle-ms", "wakeups", "rss0", "rssn", "per", "big-rss", "big-per"):
        r.add_argument("--" + name, default="NA")
    r.add_argument("--big-conns", type=int, default=0)

    m = sub.add_parser("machine")
    m.add_argument("out")
    for name in ("date", "kernel", "arch", "compiler", "libuv", "libevent", "asio", "commit", "duration", "warmup",
                 "machine-text", "peers"):
        m.add_argument("--" + name, required=True)
    for name in ("cores", "mem-kb", "smoke", "fd-limit"):
        m.add_argument("--" + name, type=int, required=True)
    m.add_argument("--label", action="append", default=[], help="peer=label, in the order of --peers")
    m.add_argument("--skipped", action="append", default=[])
    m.add_argument("--baseline")
    m.add_argument("--baseline-rev")
    m.add_argument("--baseline-subject")

    k = sub.add_parser("collect")
    k.add_argument("results")
    k.add_argument("raw")
    k.add_argument("resources", help="the resources lines (JSON lines)")
    k.add_argument("--cases", required=True)
    k.add_argument("--peers", required=True)

    for name in ("ok", "get", "why"):
        s = sub.add_parser(name)
        s.add_argument("file")
        if name == "get":
            s.add_argument("key")
        if name == "why":
            s.add_argument("err", nargs="?")
    return p


def main(argv):
    a = parser().parse_args(argv[1:])
    if a.command == "case":
        failure = case(a)
        if failure:
            print(failure)
    elif a.command == "open":
        info = open_rate(a.raw, a.name, a.peak_case, a.fraction, a.peers)
        if info is None:
            return 1
        print(info)
    elif a.command == "resource":
        resource(a)
    elif a.command == "machine":
        machine(a)
    elif a.command == "collect":
        collect(a)
    elif a.command == "ok":
        return 0 if passed(load(a.file)) else 1
    elif a.command == "get":
        # Numbers as netbench wrote them (57.60 stays 57.60).
        v = load(a.file, parse_float=str)
        v = v.get(a.key) if isinstance(v, dict) else None
        if v is not None:
            print(json.dumps(v) if isinstance(v, bool) else v)
    elif a.command == "why":
        result = load(a.file)
        first = result.get("first_error", "") if isinstance(result, dict) else ""
        print("%s %s" % (first, head(a.err, 200) if a.err else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
