#!/bin/bash
# Connection churn, two builds side by side: netbench's connect mode (each
# cycle a fresh 127.a.b.c source: connect, one round trip, close) against
# each build's echo_host, in alternating rounds, with every server thread's
# CPU share over the measured window.
#
#   bench/churn.sh [--rounds N] [--warmup S] [--duration S] [--conns C] [--size B]
#                  BEFORE_BIN AFTER_BIN
#
#   BEFORE_BIN, AFTER_BIN  folders holding echo_host (and netbench: the
#                          one of AFTER_BIN drives both)
#   --rounds N     rounds, each one case per build (default 3)
#   --warmup S     unmeasured seconds first (default 4: closed sessions are
#                  kept 3 s, so the kept list is at its steady size by then)
#   --duration S   measured seconds (default 6)
#   --conns C      cycles under way at once (default 100)
#   --size B       the round trip's message size (default 64)
#
# A timing run: wrap it as `flock /tmp/timing.lock taskset -c 0-3
# bench/churn.sh ...`, so that server and load generator share those cores.
# The threads are named from a backtrace (gdb) taken before the load; without
# gdb they go by their numbers. Each server logs into a scratch folder that
# is removed after its case. Traffic stays on loopback.
set -euo pipefail
export LC_ALL=C

rounds=3 warmup=4 duration=6 conns=100 size=64
while (($# > 2)); do
  case $1 in
    --rounds) rounds=$2 ;;
    --warmup) warmup=$2 ;;
    --duration) duration=$2 ;;
    --conns) conns=$2 ;;
    --size) size=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
(($# == 2)) || { sed -n '2,25p' "$0" >&2; exit 2; }
before=$1 after=$2
for b in "$before" "$after"; do
  [[ -x $b/echo_host ]] || { echo "no $b/echo_host" >&2; exit 2; }
done
netbench=$after/netbench
[[ -x $netbench ]] || { echo "no $netbench" >&2; exit 2; }

scratch=$(mktemp -d /tmp/churn.XXXXXX)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
clk_tck=$(getconf CLK_TCK)
port=$((19300 + RANDOM % 500))

thread_ticks() { # pid -> "tid ticks" per thread
  local t
  for t in /proc/"$1"/task/*; do
    [[ -r $t/stat ]] && echo "${t##*/} $(sed 's/^.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done
}

# "tid role" for every thread of the server, from where each one waits.
thread_roles() { # pid
  if command -v gdb >/dev/null; then
    timeout 30 gdb -p "$1" -batch -ex 'thread apply all bt 12' 2>/dev/null | awk '
      /^Thread / { if (tid) print tid, role; tid = $0; sub(/.*LWP /, "", tid); sub(/\).*/, "", tid); role = "" }
      role == "" && /ReaperLoop/ { role = "reaper" }
      role == "" && /IoLoop/ { role = "io" }
      role == "" && /DispatchLoop/ { role = "dispatch" }
      role == "" && /SendThread::Run/ { role = "send" }
      role == "" && /WorkerLoop/ { role = "log" }
      role == "" && / main / { role = "main" }
      END { if (tid) print tid, role }'
  fi
}

results=$scratch/results
: >"$results"
run_case() { # label bin round
  local label=$1 bin=$2 round=$3 p=$((port++))
  local logs=$scratch/log-$label json=$scratch/$label-$round.json
  NETSERVER_LOG_DIR=$logs "$bin/echo_host" "$p" --quiet --seconds $((warmup + duration + 30)) >"$scratch/out" &
  server_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    grep -qs listening "$scratch/out" && break
    sleep 0.05
  done
  thread_roles "$server_pid" >"$scratch/roles"
  "$netbench" --port "$p" --mode connect --conns "$conns" --size "$size" --warmup "$warmup" --duration "$duration" \
    --server-pid "$server_pid" --no-progress --json "$json" 2>"$json.err" &
  local load=$!
  sleep "$warmup"
  thread_ticks "$server_pid" >"$scratch/t0"
  local w0 w1
  w0=$(date +%s.%N)
  wait "$load" || echo "netbench failed ($label round $round): $(tail -1 "$json.err")" >&2
  thread_ticks "$server_pid" >"$scratch/t1"
  w1=$(date +%s.%N)
  kill -TERM "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -rf "$logs"
  # label round cycles/s errors total% and role=% for each thread
  python3 - "$json" "$scratch/roles" "$scratch/t0" "$scratch/t1" "$w0" "$w1" "$clk_tck" "$label" "$round" \
    >>"$results" <<'EOF'
import json, sys
js, roles_f, t0_f, t1_f, w0, w1, hz, label, rnd = sys.argv[1:]
d = json.load(open(js))
roles = dict(l.split() for l in open(roles_f) if len(l.split()) == 2)
def ticks(f):
    return {l.split()[0]: int(l.split()[1]) for l in open(f) if l.strip()}
a, b = ticks(t0_f), ticks(t1_f)
secs = float(w1) - float(w0)
shares = {}
for n, tid in enumerate(sorted(b, key=int)):
    role = roles.get(tid, "t%d" % n)
    pct = (b[tid] - a.get(tid, 0)) / float(hz) / secs * 100
    shares[role] = shares.get(role, 0) + pct
total = sum(shares.values())
print(json.dumps({"label": label, "round": int(rnd), "cycles": d["msgs_per_s"], "errors": d["errors"],
                  "total": total, "threads": shares}))
EOF
  tail -1 "$results" >&2
}

for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    run_case before "$before" "$r"
    run_case after "$after" "$r"
  else
    run_case after "$after" "$r"
    run_case before "$before" "$r"
  fi
done

python3 - "$results" "$conns" "$size" "$warmup" "$duration" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
conns, size, warmup, duration = sys.argv[2:]
def mmm(vals):
    v = sorted(vals)
    return "%s / %s / %s" % tuple(("%.1f" % x) for x in (v[0], v[len(v) // 2], v[-1]))
def col(label, f):
    return mmm([f(r) for r in rows if r["label"] == label])
print("connect churn: %s cycles at once, %s-byte round trip, %s s measured after %s s, %d rounds"
      % (conns, size, duration, warmup, max(r["round"] for r in rows)))
print("min / median / max over the rounds; thread shares in % of one core\n")
print("| figure | before | after |")
print("|---|---|---|")
print("| cycles per second (k) | %s | %s |" % (col("before", lambda r: r["cycles"] / 1000),
                                            col("after", lambda r: r["cycles"] / 1000)))
print("| server CPU, all threads (%%) | %s | %s |" % (col("before", lambda r: r["total"]),
                                                  col("after", lambda r: r["total"])))
roles = []
for r in rows:
    for k in r["threads"]:
        if k not in roles: roles.append(k)
for role in roles:
    print("| %s thread (%%) | %s | %s |" % (role, col("before", lambda r: r["threads"].get(role, 0)),
                                         col("after", lambda r: r["threads"].get(role, 0))))
errs = sum(r["errors"] for r in rows)
print("\nerrors in all cases: %d" % errs)
EOF
