#!/usr/bin/env python3
"""Capacity on one machine: many clients held at once by one server.

For each server (NetServer's echo_host and raw echo peers) and each client
count N it measures, each on a fresh server:
  - resident memory per idle client (N connections that have echoed once),
  - how fast N connections are accepted (netbench's connect time for N),
  - ping-pong of 64-byte frames across all N at once: messages per second,
    round trip p50 and p99, server CPU per message.

  bench/capacity.py [--counts 1000,5000,10000,19000] [--peers netserver,epoll,asio]
                    [--seconds 3] [--build DIR] [--no-build]

Needs N + some spare descriptors in both the server and the load generator
(ulimit -n). Traffic goes to 127.0.0.1 only; every client has its own
127.x.y.z source address. Prints a Markdown table and writes the raw JSON
lines to DIR/capacity.jsonl.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SERVER_CAP_S = 600  # every server ends by itself after this


def build(build_dir: Path) -> None:
    subprocess.run(
        ["cmake", "-S", str(REPO), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_RUNTIME_OUTPUT_DIRECTORY={build_dir / 'bin'}", "-DNETSERVER_BUILD_BENCH=ON",
         "-DNETSERVER_BUILD_TESTS=OFF", "-DNETSERVER_BUILD_EXAMPLES=OFF", "-DNETSERVER_INSTALL=OFF",
         "-DNETSERVER_SPDLOG_HEADER_ONLY=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 2), "--target", "netbench",
                    "echo_epoll", "echo_asio", "echo_host"], check=True, stdout=subprocess.DEVNULL)


def server_cmd(bin_dir: Path, peer: str, port: int) -> list:
    if peer == "netserver":
        return [str(bin_dir / "echo_host"), str(port), "--quiet", "--seconds", str(SERVER_CAP_S)]
    return [str(bin_dir / f"echo_{peer}"), str(port), "--seconds", str(SERVER_CAP_S)]


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, bin_dir: Path, peer: str, port: int, env: dict):
        self.proc = subprocess.Popen(server_cmd(bin_dir, peer, port), cwd=bin_dir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            probe = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True)
            if probe.stdout.strip():
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{peer} did not listen on {port}")

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def netbench(bin_dir: Path, port: int, args: list, out: Path) -> dict:
    subprocess.run([str(bin_dir / "netbench"), "--port", str(port), "--json", str(out), "--no-progress", *args],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    text = out.read_text() if out.exists() else ""
    return json.loads(text) if text.strip() else {"ok": False}


def idle_rss(bin_dir: Path, peer: str, port: int, n: int, work: Path, env: dict) -> float:
    server = Server(bin_dir, peer, port, env)
    try:
        time.sleep(0.5)
        before = rss_kb(server.proc.pid)
        ready = work / "ready"
        ready.unlink(missing_ok=True)
        out = work / "idle.json"
        out.unlink(missing_ok=True)
        load = subprocess.Popen([str(bin_dir / "netbench"), "--port", str(port), "--mode", "idle", "--conns", str(n),
                                 "--duration", "120", "--ready-file", str(ready), "--no-progress", "--json", str(out)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while not ready.exists() and load.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        per = float("nan")
        if ready.exists():
            time.sleep(0.5)
            per = (rss_kb(server.proc.pid) - before) / n
        load.terminate()
        load.wait(30)
        return per
    finally:
        server.stop()


def measure(bin_dir: Path, peer: str, port: int, n: int, seconds: float, work: Path, env: dict) -> dict:
    per_client_kb = idle_rss(bin_dir, peer, port, n, work, env)
    server = Server(bin_dir, peer, port + 1, env)
    try:
        out = work / "pingpong.json"
        out.unlink(missing_ok=True)
        result = netbench(bin_dir, port + 1, ["--mode", "pingpong", "--conns", str(n), "--size", "64", "--duration",
                                               str(seconds), "--server-pid", str(server.proc.pid),
                                               "--connect-timeout", "60"], out)
    finally:
        server.stop()
    return {"peer": peer, "clients": n, "idle_kb_per_client": per_client_kb,
            "accept_per_s": n / result["connect_s"] if result.get("connect_s") else None,
            "msgs_per_s": result.get("msgs_per_s"), "p50_us": result.get("rtt_p50_us"),
            "p99_us": result.get("rtt_p99_us"), "cpu_us_per_msg": result.get("cpu_us_per_msg"),
            "ok": result.get("ok", False), "first_error": result.get("first_error", "")}


def fmt(value, pattern: str) -> str:
    return "—" if value is None or value != value else pattern.format(value)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", default="1000,5000,10000,19000")
    parser.add_argument("--peers", default="netserver,epoll,asio")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--build", type=Path, default=REPO / "build" / "bench")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--port", type=int, default=19300)
    options = parser.parse_args()

    counts = [int(c) for c in options.counts.split(",")]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = max(counts) + 200
    if soft < need:
        if hard < need:
            print(f"capacity.py: {need} descriptors needed, the limit is {hard}", file=sys.stderr)
            return 2
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))  # inherited by the servers and netbench
    if not options.no_build:
        build(options.build)
    bin_dir = options.build / "bin"
    work = options.build / "capacity"
    work.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, NETSERVER_LOG_DIR=str(work / "log"))

    rows = []
    with open(options.build / "capacity.jsonl", "w") as raw:
        for n in counts:
            for peer in options.peers.split(","):
                row = measure(bin_dir, peer, options.port, n, options.seconds, work, env)
                raw.write(json.dumps(row) + "\n")
                raw.flush()
                rows.append(row)
                print(f"{peer} {n}: {row}", file=sys.stderr)

    print("| clients | server | idle KiB/client | accepts/s | ping-pong msgs/s | p50 µs | p99 µs | CPU µs/msg | ok |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['clients']} | {r['peer']} | {fmt(r['idle_kb_per_client'], '{:.2f}')} | "
              f"{fmt(r['accept_per_s'], '{:.0f}')} | {fmt(r['msgs_per_s'], '{:.0f}')} | {fmt(r['p50_us'], '{:.0f}')} | "
              f"{fmt(r['p99_us'], '{:.0f}')} | {fmt(r['cpu_us_per_msg'], '{:.2f}')} | "
              f"{'yes' if r['ok'] else 'no: ' + r['first_error']} |")
    return 0 if all(r["ok"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
