#!/usr/bin/env python3
"""Renders the results of bench/run.sh: summary.md, and bench.png with gnuplot.

    bench/report.py RESULTS_DIR [--plot]

Reads machine.json (the run: machine, servers, labels, skipped cases),
cases.json (one entry per server and case, with netbench's result) and
resources.json from RESULTS_DIR. Python's standard library only; the plot
needs gnuplot and is left out without it.
"""
import json
import os
import shutil
import subprocess
import sys

RAW_PEERS = ("epoll", "libuv", "libevent", "asio")


def fmt(v):
    if v is None:
        return "—"
    if v >= 100000:
        return "%.0fk" % (v / 1000)
    if v >= 10000:
        return "%.1fk" % (v / 1000)
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    return "%.2f" % v


def load(path):
    with open(path) as f:
        return json.load(f)


class Run:
    def __init__(self, results):
        self.machine = load(os.path.join(results, "machine.json"))
        self.cases = load(os.path.join(results, "cases.json"))
        res = os.path.join(results, "resources.json")
        self.resources = load(res) if os.path.exists(res) else []
        self.peers = self.machine["peers"]
        self.labels = self.machine["labels"]
        self.ref = "netserver" if "netserver" in self.peers else self.peers[0]
        self.order = [self.ref] + [p for p in self.peers if p != self.ref]
        self.by = {(c["peer"], c["case"]): c for c in self.cases}
        self.names = []
        for c in self.cases:
            if c["case"] not in self.names:
                self.names.append(c["case"])

    def get(self, peer, case):
        return self.by.get((peer, case))

    def value(self, peer, case, what):
        c = self.get(peer, case)
        if c is None or not c["ok"]:
            return None
        r = c["result"]
        if what == "cpu_us_per_msg":
            return cpu_per_message(c)
        if what == "server_cpu_pct":
            return c.get("server_cpu_pct")
        v = r.get(what)
        return v if isinstance(v, (int, float)) else None

    def best_raw(self, case, by_latency=False):
        """The raw peer with the most messages/s (open loop: the lowest p99)."""
        best = None
        for p in RAW_PEERS:
            if p not in self.peers:
                continue
            v = self.value(p, case, "rtt_p99_us" if by_latency else "msgs_per_s")
            if v is None:
                continue
            if best is None or (v < best[1] if by_latency else v > best[1]):
                best = (p, v)
        return best[0] if best else None


def cpu_per_message(c):
    """Server CPU µs per echoed message inside the window; with a background
    load, its messages over the same time count too."""
    r = c["result"]
    cpu = r.get("server_cpu_s")
    if cpu is None:
        return None
    msgs = r["messages"]
    bg = c.get("background")
    if bg:
        msgs += bg["msgs_per_s"] * r["seconds"]
    return cpu * 1e6 / msgs if msgs else None


def cell(run, peer, case, what, ratio):
    v = run.value(peer, case, what)
    c = run.get(peer, case)
    if c is None:
        return "—"
    s = fmt(v)
    ref = run.value(run.ref, case, what)
    if ratio and peer != run.ref and v is not None and ref:
        s += " (%.2f×)" % (v / ref)
    if what == "server_cpu_pct" and len(c.get("server_thread_cpu_pct") or []) > 1:
        s += " (" + "/".join("%d" % t for t in c["server_thread_cpu_pct"]) + ")"
    if not c["ok"]:
        s += " FAILED"
    return s


def table(run, out, title, what, note, ratio=True, cases=None):
    out.append("### " + title)
    out.append("")
    if note:
        out += [note, ""]
    out.append("| case | " + " | ".join(run.labels[p] for p in run.order) + " |")
    out.append("|---|" + "---:|" * len(run.order))
    for name in cases or run.names:
        out.append("| %s | %s |" % (name, " | ".join(cell(run, p, name, what, ratio) for p in run.order)))
    out.append("")


def verdict(ok):
    return "—" if ok is None else ("yes" if ok else "**no**")


def goals(run, out):
    """The issue's goal table, each against the best raw peer of this run."""
    if "netserver" not in run.peers or not any(p in run.peers for p in RAW_PEERS):
        return
    rows = []
    ns = "netserver"

    def ratio(case, what, best):
        a, b = run.value(ns, case, what), run.value(best, case, what) if best else None
        return (a / b) if a is not None and b else None

    def show(case, what, best):
        unit = " µs" if what.startswith("rtt_") else ""
        a = run.value(ns, case, what)
        b = run.value(best, case, what) if best else None
        if what == "cpu_us_per_msg":  # shown as messages per CPU-second
            a, b = (1e6 / a if a else None), (1e6 / b if b else None)
        return fmt(a) + unit, fmt(b) + unit

    def closed(shape, case, checks):
        goal = ", ".join("%s %s %.1f×" % (l, "≥" if h else "≤", lim) for _, l, lim, h in checks)
        if case not in run.names:
            rows.append((shape, case, goal, "not in this run", "", "", "—"))
            return
        best = run.best_raw(case)
        parts, mets, ours, theirs = [], [], [], []
        for what, label, limit, higher in checks:
            r = ratio(case, what, best)
            if what == "cpu_us_per_msg" and r:
                r = 1 / r  # messages per CPU-second
            mets.append(None if r is None else (r >= limit if higher else r <= limit))
            parts.append("%s %s" % (label, "—" if r is None else "%.2f×" % r))
            a, b = show(case, what, best)
            ours.append("%s %s" % (label, a))
            theirs.append("%s %s" % (label, b))
        met = None if None in mets else all(mets)
        theirs = (run.labels[best] + ": " + "; ".join(theirs)) if best else "—"
        rows.append((shape, case, goal, "; ".join(ours), theirs, "; ".join(parts), verdict(met)))

    rate = ("msgs_per_s", "msgs/s", 1.0, True)
    closed("flood, 100 × 1 KiB, 8 in flight, one send per frame", "flood8pf-c100-s1024",
           [rate, ("rtt_p99_us", "p99", 1.5, False)])
    closed("flood as above, frames coalesced", "flood8-c100-s1024", [rate])
    closed("lone connection, 64 B ping-pong", "pingpong-c1-s64",
           [("rtt_p50_us", "p50", 1.3, False), ("rtt_p99_us", "p99", 1.5, False)])
    closed("ping-pong 100 × 1 KiB", "pingpong-c100-s1024",
           [("cpu_us_per_msg", "msgs per CPU-s", 0.7, True), ("msgs_per_s", "msgs/s", 1.2, True)])
    closed("10 000 connections, 1 KiB ping-pong", "pingpong-c10000-s1024", [rate])

    res = {r["peer"]: r for r in run.resources}
    mine = res.get(ns, {})
    per = mine.get("rss10k_per_conn_kb") or mine.get("rss_per_conn_kb")
    conns = mine.get("rss10k_conns") if mine.get("rss10k_per_conn_kb") else mine.get("rss_conns")
    rows.append(("resident memory per idle connection", "resources", "≤ 16 KiB",
                 "—" if per is None else "%.2f KiB at %s connections" % (per * 1000 / 1024, conns), "", "",
                 verdict(None if per is None else per * 1000 / 1024 <= 16)))

    shape = "one client pipelining 8 KiB frames + 99 ping-pong clients"
    goal = "ping-pong p99 ≤ 3× without the flood"
    mixed = [n for n in run.names if n.endswith("+flood") and n[:-len("+flood")] in run.names]
    if not mixed:
        rows.append((shape, "pingpong-c99-s1024+flood", goal, "not in this run", "", "", "—"))
    for mixed in mixed:
        alone = mixed[:-len("+flood")]
        a, m = run.value(ns, alone, "rtt_p99_us"), run.value(ns, mixed, "rtt_p99_us")
        best = run.best_raw(alone)
        ba = bm = None
        if best:
            ba, bm = run.value(best, alone, "rtt_p99_us"), run.value(best, mixed, "rtt_p99_us")
        rows.append((shape, mixed, goal, "p99 %s → %s µs" % (fmt(a), fmt(m)),
                     ("%s: p99 %s → %s µs" % (run.labels[best], fmt(ba), fmt(bm))) if best else "—",
                     "%.2f× its own" % (m / a) if a and m else "—", verdict(m / a <= 3 if a and m else None)))

    for name in run.names:
        c = run.get(ns, name)
        if not c or c.get("open_fraction") is None:
            continue
        best = run.best_raw(name, by_latency=True)
        r = ratio(name, "rtt_p99_us", best)
        a, b = show(name, "rtt_p99_us", best)
        rows.append(("open loop at %d %% of the peak (%s msgs/s offered)" % (
            round(c["open_fraction"] * 100), fmt(c["offered_rate"])), name, "p99 ≤ 2×", "p99 " + a,
            ("%s: p99 %s" % (run.labels[best], b)) if best else "—", "—" if r is None else "%.2f×" % r, verdict(None if r is None else r <= 2)))

    if "netserver-events" in run.peers:
        case = "pingpong-c100-s1024"
        e, d = run.value("netserver-events", case, "msgs_per_s"), run.value(ns, case, "msgs_per_s")
        rows.append(("NETSERVER_LOG=events, 100 × 1 KiB ping-pong", case, "≥ 2× messages/s", fmt(e),
                     "default log " + fmt(d), "%.2f×" % (e / d) if e and d else "—",
                     verdict(e / d >= 2 if e and d else None)))
    else:
        rows.append(("NETSERVER_LOG=events, 100 × 1 KiB ping-pong", "—", "≥ 2× messages/s",
                     "not run (--peers with netserver-events)", "", "", "—"))

    # The threads' summed run time (schedstat, nanoseconds) decides: the
    # process's 10 ms ticks make 0.2 % over 5 s a single tick.
    ms = mine.get("idle_cpu_ms_per_s")
    idle = ms / 10 if ms is not None else mine.get("idle_cpu_pct")
    rows.append(("idle server, %s connections" % mine.get("idle_conns", 100), "resources", "< 0.2 % of a core",
                 "—" if idle is None else "%.3f %% (%s ms/s; ticks: %s %%)" % (
                     idle, fmt(ms), fmt(mine.get("idle_cpu_pct"))), "", "",
                 verdict(None if idle is None else idle < 0.2)))

    out += ["### Goals", "",
            "Each against the best raw peer of this run (closed loop: the most messages/s in that case; "
            "open loop: the lowest p99). Ratios are NetServer ÷ that peer; msgs per CPU-s is the inverse "
            "of the CPU per message.", "",
            "| shape | case | goal | NetServer | best raw peer | ratio | met |",
            "|---|---|---|---|---|---|---|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    out.append("")


def before_after(run, out):
    if "netserver" not in run.peers or "baseline" not in run.peers:
        return
    rev = run.machine.get("baseline", "")
    out += ["### NetServer before (%s) and after (current)" % rev, "",
            "Both measured in this run, interleaved case by case; msgs/s is connections/s for connect. "
            "after/before above 1: the current tree is faster.", "",
            "| case | msgs/s before | msgs/s after | after/before | p99 before (µs) | p99 after (µs) "
            "| CPU µs/msg before | CPU µs/msg after |",
            "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name in run.names:
        b, a = run.value("baseline", name, "msgs_per_s"), run.value("netserver", name, "msgs_per_s")
        r = "%.2f×" % (a / b) if a and b else "—"
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, fmt(b), fmt(a), r, fmt(run.value("baseline", name, "rtt_p99_us")),
            fmt(run.value("netserver", name, "rtt_p99_us")), fmt(run.value("baseline", name, "cpu_us_per_msg")),
            fmt(run.value("netserver", name, "cpu_us_per_msg"))))
    out.append("")


def open_loop(run, out):
    rows = []
    for name in run.names:
        c = next((run.get(p, name) for p in run.order if run.get(p, name)), None)
        if c and c.get("open_fraction") is not None:
            rows.append("| %s | %d %% of %s msgs/s (%s in %s) | %s msgs/s, %s per connection |" % (
                name, round(c["open_fraction"] * 100), fmt(c["peak_rate"]), run.labels.get(c["peak_peer"], "?"),
                c["peak_case"], fmt(c["offered_rate"]), fmt(c["result"]["rate_per_conn"])))
    if rows:
        out += ["### Open-loop load", "",
                "Every connection sends on a fixed schedule; a frame's round trip counts from when it was due.",
                "", "| case | offered | rate |", "|---|---|---|"] + rows
        out.append("")
        table(run, out, "Open loop: generator send lag p99 (µs, due time to send())", "send_lag_p99_us",
              "A lag well above the others' means the server held the frames back (each connection keeps at "
              "most 64 in flight); the same lag everywhere is the generator's own.", False,
              [n for n in run.names if n.startswith("open")])


def resources(run, out):
    out += ["### Resources", ""]
    if not run.resources:
        out += ["Not measured (--no-resources).", ""]
        return
    r0 = run.resources[0]
    big = any(r.get("rss10k_per_conn_kb") is not None for r in run.resources)
    head = ("| server | idle CPU, %s idle connections (%% of one core) | same, CPU ms/s | wake-ups/s "
            "| RSS with 0 → %s connections (kB) | RSS per connection (kB) |" % (r0["idle_conns"], r0["rss_conns"]))
    if big:
        head += " RSS per connection at %s (kB) |" % r0.get("rss10k_conns")
    out += [head, "|---|---:|---:|---:|---:|---:|" + ("---:|" if big else "")]
    for r in run.resources:
        line = "| %s | %s | %s | %s | %s → %s | %s |" % (
            run.labels[r["peer"]], fmt(r["idle_cpu_pct"]), fmt(r["idle_cpu_ms_per_s"]),
            fmt(r["idle_wakeups_per_s"]), fmt(r["rss0_kb"]), fmt(r["rssN_kb"]), fmt(r["rss_per_conn_kb"]))
        if big:
            line += " %s |" % fmt(r.get("rss10k_per_conn_kb"))
        out.append(line)
    out.append("")


def summary(run):
    m = run.machine
    out = ["Machine: %s." % m["machine_text"],
           "Commit %s, %s, %s s per case after %s s warm-up." % (m["commit"], m["date"][:10], m["duration_s"],
                                                                 m["warmup_s"])]
    if m.get("baseline"):
        out.append("Baseline %s: %s, \"%s\"." % (run.labels["baseline"], m["baseline_rev"],
                                                 m.get("baseline_subject", "")))
    out.append("")
    for s in m.get("skipped", []):
        out.append("Skipped: " + s)
    if m.get("skipped"):
        out.append("")
    goals(run, out)
    before_after(run, out)
    ref = run.labels[run.ref]
    table(run, out, "Throughput (messages/s; connect: connections/s)", "msgs_per_s",
          "Ratio in parentheses: that server divided by %s (above 1: faster)." % ref)
    table(run, out, "Round trip p99 (µs; connect: whole connect-echo-close cycle)", "rtt_p99_us",
          "Ratio in parentheses: that server divided by %s (above 1: slower)." % ref)
    table(run, out, "Round trip p50 (µs)", "rtt_p50_us",
          "Ratio in parentheses: that server divided by %s (above 1: slower)." % ref)
    table(run, out, "Server CPU per message (µs of CPU time)", "cpu_us_per_msg",
          "The server's utime+stime over the measured window (from /proc) divided by the messages echoed in "
          "it; with the background flood, its messages count too. Ratio: that server divided by %s "
          "(above 1: more CPU per message)." % ref)
    table(run, out, "Server CPU during the case (% of one core)", "server_cpu_pct",
          "Over warm-up and measurement; in parentheses for servers with several threads: each thread, "
          "in order of creation.", False)
    table(run, out, "Echoed payload (MB/s, one direction)", "mb_per_s", "", False,
          [n for n in run.names if not n.startswith("connect")])
    open_loop(run, out)
    resources(run, out)
    return "\n".join(out)


def plot(run, results):
    """Messages/s and p99 per case and server, log scales."""
    if not shutil.which("gnuplot"):
        print("report.py: no gnuplot, no plot", file=sys.stderr)
        return
    dat = os.path.join(results, ".plot.dat")
    with open(dat, "w") as f:
        for name in run.names:
            rates = [run.value(p, name, "msgs_per_s") for p in run.order]
            p99s = [run.value(p, name, "rtt_p99_us") for p in run.order]
            f.write("\t".join([name] + ["NaN" if v is None else repr(v) for v in rates + p99s]) + "\n")
    n = len(run.order)
    rate = ", ".join("'%s' using %d:xtic(1) title '%s' noenhanced" % (dat, j + 2, run.labels[p])
                     for j, p in enumerate(run.order))
    p99 = ", ".join("'%s' using %d:xtic(1) title '%s' noenhanced" % (dat, j + 2 + n, run.labels[p])
                    for j, p in enumerate(run.order))
    width = max(1600, 45 * len(run.names) * max(1, n) // 3)
    script = f"""set terminal pngcairo size {width},1100 font ",10"
set output '{os.path.join(results, "bench.png")}'
set multiplot layout 2,1 title "Echo servers on loopback — {run.machine["machine_text"]}" font ",11" noenhanced
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key outside right top
set xtics rotate by -40 font ",9" noenhanced
set datafile missing 'NaN'
set ylabel "messages/s (connect: connections/s)"
set title "Throughput (higher is better)"
plot {rate}
set ylabel "round trip p99, µs"
set title "Round-trip latency p99 (lower is better)"
plot {p99}
unset multiplot
"""
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    os.unlink(dat)
    if done.returncode != 0:
        print("gnuplot failed: " + done.stderr, file=sys.stderr)


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    results = argv[1]
    run = Run(results)
    with open(os.path.join(results, "summary.md"), "w") as f:
        f.write(summary(run) + "\n")
    if "--plot" in argv[2:]:
        plot(run, results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
