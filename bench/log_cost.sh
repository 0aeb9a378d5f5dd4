#!/bin/bash
# The log's share of the message path, before and after a change: two
# builds' echo_host side by side, in alternating rounds, on the cases where
# the log weighs most (a lone 64-byte client, ping-pong of 100 clients with
# 1 KiB), and each build's logbench. Per case it prints messages per
# second, the server's CPU per message, its context switches per message
# and those of its log worker (the thread that wrote the most bytes).
#
#   bench/log_cost.sh BEFORE_BIN AFTER_BIN [ROUNDS]
#
# BIN folders hold echo_host, netbench and logbench (a linux build's bin/).
# Run it as a timing run: flock /tmp/timing.lock taskset -c 0-3 bench/log_cost.sh ...
# Logs go to a scratch folder that is removed at the end; traffic stays on
# 127.0.0.1.
set -euo pipefail
before=$1 after=$2 rounds=${3:-3}
scratch=$(mktemp -d /tmp/log_cost.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
port=19300
duration=${BENCH_DURATION:-3}
cases=("lone-c1-s64 1 64" "pingpong-c100-s1024 100 1024")
if [[ -n ${LOG_COST_ONLY:-} ]]; then  # a regex on the case names; also skips logbench
  all=("${cases[@]}")
  cases=()
  for c in "${all[@]}"; do [[ ${c%% *} =~ $LOG_COST_ONLY ]] && cases+=("$c"); done
fi

threads() { # pid -> "tid voluntary nonvoluntary wchar" per thread
  local t
  for t in /proc/$1/task/*; do
    echo "$(basename "$t") $(awk '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2} END {print v, n}' "$t/status") $(awk '/^wchar/ {print $2}' "$t/io")"
  done
}

run_case() { # label bin name conns size
  local label=$1 bin=$2 name=$3 conns=$4 size=$5
  port=$((port + 1))
  mkdir -p "$scratch/logs-$label"
  NETSERVER_LOG_DIR=$scratch/logs-$label "$bin/echo_host" $port --quiet --seconds 60 >/dev/null &
  local pid=$!
  "$bin/netbench" --mode wait --port $port --duration 10 >/dev/null
  threads $pid >"$scratch/t0"
  "$bin/netbench" --port $port --mode pingpong --conns "$conns" --size "$size" --duration "$duration" \
    --warmup 0.5 --server-pid $pid --no-progress --json "$scratch/nb.json" >/dev/null
  threads $pid >"$scratch/t1"
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  /usr/bin/python3 - "$label" "$name" "$scratch/nb.json" "$scratch/t0" "$scratch/t1" >>"$scratch/rows" <<'PY'
import json, sys
label, name, nb, t0, t1 = sys.argv[1:]
r = json.load(open(nb))
def read(p):
    return {l.split()[0]: list(map(int, l.split()[1:])) for l in open(p) if l.strip()}
a, b = read(t0), read(t1)
d = {t: [y - x for x, y in zip(a.get(t, [0, 0, 0]), v)] for t, v in b.items()}
msgs = r["messages"] if "messages" in r else r["msgs_per_s"] * r["seconds"]
worker = max(d, key=lambda t: d[t][2])
cs = sum(v[0] + v[1] for v in d.values())
print(json.dumps({"label": label, "case": name, "msgs_per_s": r["msgs_per_s"], "cpu_us_per_msg": r["cpu_us_per_msg"],
                  "rtt_p50_us": r.get("rtt_p50_us"), "cs_per_msg": cs / msgs,
                  "log_worker_cs_per_msg": (d[worker][0] + d[worker][1]) / msgs}))
PY
}

for ((round = 1; round <= rounds; round++)); do
  for c in "${cases[@]}"; do
    read -r name conns size <<<"$c"
    run_case before "$before" "$name" "$conns" "$size"
    run_case after "$after" "$name" "$conns" "$size"
  done
done
for label in before after; do
  [[ -z ${LOG_COST_ONLY:-} ]] || break
  bin=$before
  [[ $label == after ]] && bin=$after
  mkdir -p "$scratch/lb-$label"
  cp "$bin/logbench" "$scratch/lb-$label/"  # it writes below its own folder
  # Lines within the log's budget, so that none is dropped.
  for run in "1000000 5" "30000 1024"; do
    read -r lines body <<<"$run"
    echo "{\"label\":\"$label\",\"logbench_body\":$body,\"result\":$("$scratch/lb-$label/logbench" $lines $body)}" >>"$scratch/rows"
  done
  rm -rf "$scratch/lb-$label/Trade"
done
/usr/bin/python3 - "$scratch/rows" <<'PY'
import json, sys, statistics
rows = [json.loads(l) for l in open(sys.argv[1])]
print("| case | figure | before (min / median / max) | after (min / median / max) |")
print("| --- | --- | --- | --- |")
def mmm(v):
    v = sorted(v)
    return "%.3g / %.3g / %.3g" % (v[0], statistics.median(v), v[-1])
for case in dict.fromkeys(r["case"] for r in rows if "case" in r):
    for fig in ["msgs_per_s", "cpu_us_per_msg", "rtt_p50_us", "cs_per_msg", "log_worker_cs_per_msg"]:
        cells = [mmm([r[fig] for r in rows if r.get("case") == case and r["label"] == l]) for l in ("before", "after")]
        print("| %s | %s | %s | %s |" % (case, fig, cells[0], cells[1]))
for body in (5, 1024) if any("logbench_body" in r for r in rows) else ():
    for kind in ("printf", "message_line"):
        for fig in ("lines_per_s_queued", "lines_per_s_written"):
            cells = ["%.3g" % next(r["result"][kind][fig] for r in rows if r.get("logbench_body") == body and r["label"] == l)
                     for l in ("before", "after")]
            print("| logbench body %d, %s | %s | %s | %s |" % (body, kind, fig, cells[0], cells[1]))
    dropped = [str(next(r["result"]["dropped"] for r in rows if r.get("logbench_body") == body and r["label"] == l))
               for l in ("before", "after")]
    print("| logbench body %d | dropped lines | %s | %s |" % (body, dropped[0], dropped[1]))
PY
