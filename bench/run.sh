#!/bin/bash
# Builds the load generator, the raw echo peers and NetServer's echo host,
# runs every workload against every server, and writes a ratio table, JSON
# results and a plot.
#
#   bench/run.sh [--smoke] [--peers "netserver epoll libuv libevent asio"] [--no-install]
#                [--baseline REV] [--cases REGEX] [--no-resources]
#
#   --smoke       a short run for CI: few cases, about 1 s each, all peers, a
#                 short resource pass, and negative controls (a faulty echo
#                 must be caught). Fails when any server echoes wrongly.
#                 Results go to build/bench/smoke/, not bench/results/.
#   --peers LIST  only these servers (NetServer, when listed, is the
#                 reference of the ratios); "baseline" needs --baseline
#   --no-install  do not install missing Debian packages
#   --baseline REV
#                 also measure NetServer as of the git revision REV (hash,
#                 tag, HEAD~3, ...): REV is exported into
#                 build/bench-baseline/src, its echo_host built there, and
#                 run as the server "baseline" (NetServer@<rev> in the
#                 tables), interleaved with the others in every case. It is
#                 added to the servers when --peers does not list it. The
#                 ratios stay relative to the current tree, so its column
#                 reads before ÷ after; summary.md gets a before/after table.
#   --cases REGEX only the cases whose names (pingpong-c100-s1024,
#                 flood8-c1-s64, connect-c100, ...) match this extended regex
#   --no-resources  skip the idle CPU and memory pass
#
# With --baseline, --cases or --no-resources the results go to
# build/bench/results/ unless BENCH_RESULTS says otherwise; bench/results/
# holds complete runs only. A quick before/after of one change:
#
#   bench/run.sh --no-install --baseline HEAD~1 --peers "netserver baseline epoll" \
#     --cases 'c100-s1024|connect-c100' --no-resources
#
# Environment:
#   BENCH_DURATION      measured seconds per case (default 3; smoke 1)
#   BENCH_WARMUP        unmeasured seconds before each case (default 0.5; smoke 0)
#   BENCH_IDLE_SECONDS  CPU sampling time with idle connections (default 5; smoke 1)
#   BENCH_THREADS       generator threads (default: netbench's own, min(4, cores/2))
#   BENCH_PORT          first TCP port used on 127.0.0.1 (default 19100)
#   BENCH_RESULTS       where the results go (default bench/results, see above)
#   JOBS                parallel build jobs (default nproc)
#
# Traffic goes to 127.0.0.1 only; each connection has its own 127.x.y.z
# source address. Every server is started fresh for every case and stops
# by itself after a time limit even if this script dies.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build/bench
bin=$build/bin
base_dir=$build-baseline   # --baseline: src/ (the exported revision), build/, bin/
base_bin=$base_dir/bin

smoke=0
install=1
resources=1
peers="netserver epoll libuv libevent asio"
baseline=      # the revision as given
case_re=       # extended regex on case names
while (($#)); do
  case $1 in
    --smoke) smoke=1 ;;
    --no-install) install=0 ;;
    --no-resources) resources=0 ;;
    --peers | --baseline | --cases)
      [[ $# -ge 2 && -n $2 ]] || { echo "$1 needs a value" >&2; exit 2; }
      case $1 in --peers) peers=$2 ;; --baseline) baseline=$2 ;; --cases) case_re=$2 ;; esac
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for p in $peers; do
  case $p in
    netserver | epoll | libuv | libevent | asio) ;;
    baseline) [[ -n $baseline ]] || { echo "peer 'baseline' needs --baseline REV" >&2; exit 2; } ;;
    *) echo "unknown peer: $p" >&2; exit 2 ;;
  esac
done
if [[ -n $case_re ]]; then
  rc=0
  [[ "" =~ $case_re ]] || rc=$?
  ((rc < 2)) || { echo "--cases: not an extended regex: $case_re" >&2; exit 2; }
fi
if [[ -n $baseline ]]; then
  base_commit=$(git -C "$repo" rev-parse --verify --quiet "$baseline^{commit}") ||
    { echo "--baseline: not a commit in $repo: $baseline" >&2; exit 2; }
  base_short=$(git -C "$repo" rev-parse --short "$base_commit")
  # The baseline runs right after NetServer unless --peers places it.
  if [[ " $peers " != *" baseline "* ]]; then
    with=
    for p in $peers; do
      with+="${with:+ }$p"
      if [[ $p == netserver ]]; then with+=" baseline"; fi
    done
    if [[ " $with " != *" baseline "* ]]; then with+="${with:+ }baseline"; fi
    peers=$with
  fi
fi
# Partial runs do not overwrite the complete results in bench/results.
partial=0
if [[ -n $baseline$case_re ]] || ((!resources)); then partial=1; fi

if ((smoke)); then
  duration=${BENCH_DURATION:-1}
  warmup=${BENCH_WARMUP:-0}
  idle_seconds=${BENCH_IDLE_SECONDS:-1}
  idle_conns=10
  rss_conns=10
  settle=0.2
  results=${BENCH_RESULTS:-$build/smoke}
else
  duration=${BENCH_DURATION:-3}
  warmup=${BENCH_WARMUP:-0.5}
  idle_seconds=${BENCH_IDLE_SECONDS:-5}
  idle_conns=100
  rss_conns=1000
  settle=0.5
  results=${BENCH_RESULTS:-$repo/bench/results}
  if ((partial)); then results=${BENCH_RESULTS:-$build/results}; fi
fi
port=${BENCH_PORT:-19100}
jobs=${JOBS:-$(nproc)}
threads_arg=()
[[ -n ${BENCH_THREADS:-} ]] && threads_arg=(--threads "$BENCH_THREADS")
raw=$build/raw
server_cap=900   # every server exits by itself after this many seconds

log() { printf '\n=== %s\n' "$*" >&2; }
die() { echo "run.sh: $*" >&2; exit 1; }

# --- Debian packages ---------------------------------------------------------
if ((install)); then
  groups=(build bench)
  ((smoke)) || groups+=(plot)
  bash "$repo/scripts/install-deps.sh" "${groups[@]}"
fi

# --- build -------------------------------------------------------------------
log "build ($build)"
mkdir -p "$build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$bin" \
  -DNETSERVER_BUILD_BENCH=ON -DNETSERVER_BUILD_TESTS=OFF -DNETSERVER_BUILD_EXAMPLES=OFF \
  -DNETSERVER_INSTALL=OFF >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; die "configure failed"; }
cmake --build "$build" -j "$jobs" --target netbench echo_epoll echo_faulty echo_libuv echo_libevent echo_asio echo_host \
  >"$build.build.log" 2>&1 || { tail -n 60 "$build.build.log"; die "build failed"; }
for t in netbench echo_epoll echo_faulty echo_libuv echo_libevent echo_asio echo_host; do
  [[ -x $bin/$t ]] || die "missing $bin/$t after the build"
done

# The baseline's echo_host, from the revision's own sources. git archive
# rather than a worktree: it registers nothing in the repository and leaves
# no stale worktree behind. The tree is exported again (and built from
# scratch) when the revision changes; tar -m gives the files the current
# time, so make never takes an older revision's objects for up to date.
if [[ -n $baseline ]]; then
  log "baseline $baseline = $base_short ($base_dir)"
  base_src=$base_dir/src base_build=$base_dir/build
  if [[ ! -f $base_src/CMakeLists.txt || $(cat "$base_dir/commit" 2>/dev/null) != "$base_commit" ]]; then
    rm -rf "$base_src" "$base_build" "$base_bin" "$base_dir/commit"
    mkdir -p "$base_src"
    git -C "$repo" archive --format=tar "$base_commit" | tar -x -m -C "$base_src" || die "could not export $baseline"
    echo "$base_commit" >"$base_dir/commit"  # written last: a broken export is redone
  fi
  [[ -f $base_src/examples/echo_host.cpp ]] || die "$baseline has no examples/echo_host.cpp"
  base_opts=(-DNETSERVER_BUILD_BENCH=ON -DNETSERVER_BUILD_TESTS=OFF -DNETSERVER_BUILD_EXAMPLES=OFF -DNETSERVER_INSTALL=OFF)
  # Revisions from before bench/ build echo_host only with the examples.
  if ! grep -qs echo_host "$base_src/bench/CMakeLists.txt"; then base_opts[2]=-DNETSERVER_BUILD_EXAMPLES=ON; fi
  cmake -S "$base_src" -B "$base_build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$base_bin" \
    "${base_opts[@]}" >"$base_dir/configure.log" 2>&1 || { cat "$base_dir/configure.log"; die "baseline configure failed"; }
  cmake --build "$base_build" -j "$jobs" --target echo_host \
    >"$base_dir/build.log" 2>&1 || { tail -n 60 "$base_dir/build.log"; die "baseline build failed"; }
  [[ -x $base_bin/echo_host ]] || die "missing $base_bin/echo_host after the baseline build"
fi

# --- limits ------------------------------------------------------------------
need_fd=$((rss_conns * 2 + 200))
if (($(ulimit -Hn) < need_fd)); then ulimit -Hn "$need_fd" 2>/dev/null || true; fi
if (($(ulimit -Sn) < need_fd)); then ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true; fi
(($(ulimit -Sn) >= need_fd)) || die "need $need_fd file descriptors, ulimit -n allows $(ulimit -Sn)"

# --- machine -----------------------------------------------------------------
mkdir -p "$results" "$raw"
rm -f "$raw"/*.json
clk_tck=$(getconf CLK_TCK)
pkgver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }
mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=$(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null | grep -q . && echo ", with local changes" || true)
base_json=
if [[ -n $baseline ]]; then base_json=",\"baseline\":\"$base_short\",\"baseline_rev\":\"${baseline//\"/}\""; fi
machine_text="$(nproc) cores ($(uname -m)), $((mem_kb / 1024 / 1024)) GiB RAM, Linux $(uname -r), $(gcc -dumpfullversion 2>/dev/null | sed 's/^/gcc /')"
cat >"$results/machine.json" <<EOF
{"date":"$(date -u +%Y-%m-%dT%H:%M:%SZ)","cores":$(nproc),"mem_kb":$mem_kb,"kernel":"$(uname -r)","arch":"$(uname -m)","compiler":"gcc $(gcc -dumpfullversion 2>/dev/null)","libuv":"$(pkgver libuv1-dev)","libevent":"$(pkgver libevent-dev)","asio":"$(pkgver libasio-dev)","commit":"$commit$dirty","duration_s":$duration,"warmup_s":$warmup,"smoke":$smoke$base_json}
EOF
log "machine: $machine_text; commit $commit$dirty$([[ -z $baseline ]] || echo "; baseline $base_short")"

# --- servers -----------------------------------------------------------------
declare -A label=([netserver]=NetServer [epoll]=epoll-C [libuv]=libuv [libevent]=libevent [asio]=asio)
if [[ -n $baseline ]]; then label[baseline]=NetServer@$base_short; fi
label_pairs() { local k; for k in "${!label[@]}"; do printf '%s=%s ' "$k" "${label[$k]}"; done; } # for awk
server_pid=

server_cmd() { # peer port
  case $1 in
    netserver) echo "$bin/echo_host $2 --quiet --seconds $server_cap" ;;
    baseline) echo "$base_bin/echo_host $2 --quiet --seconds $server_cap" ;;
    epoll) echo "$bin/echo_epoll $2 --seconds $server_cap" ;;
    libuv) echo "$bin/echo_libuv $2 --seconds $server_cap" ;;
    libevent) echo "$bin/echo_libevent $2 --seconds $server_cap" ;;
    asio) echo "$bin/echo_asio $2 --seconds $server_cap" ;;
  esac
}

server_logs() { # peer -> where its library writes the log (echo_host: Trade/ next to it); none for raw peers
  case $1 in
    netserver) echo "$bin/Trade" ;;
    baseline) echo "$base_bin/Trade" ;;
  esac
}

start_server() { # peer port [extra args...]
  local peer=$1 p=$2
  shift 2
  local cmd
  cmd=$(server_cmd "$peer" "$p")
  # shellcheck disable=SC2086
  $cmd "$@" >"$build/server-$peer.log" 2>&1 &
  server_pid=$!
  if ! "$bin/netbench" --mode wait --port "$p" --duration 10 2>/dev/null; then
    cat "$build/server-$peer.log" >&2
    stop_server
    return 1
  fi
}

stop_server() {
  [[ -n $server_pid ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$server_pid" 2>/dev/null && kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

cleanup() {
  stop_server
  [[ -n ${load_pid:-} ]] && kill -TERM "$load_pid" 2>/dev/null
  rm -rf "$(server_logs netserver)"
  if [[ -n $baseline ]]; then rm -rf "$(server_logs baseline)"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cpu_ticks() { # pid -> utime+stime in clock ticks
  sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}
thread_ticks() { # pid -> "tid ticks" per thread
  local t
  for t in /proc/"$1"/task/*; do
    [[ -r $t/stat ]] && echo "${t##*/} $(sed 's/^.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done
}
thread_split() { # before-file after-file seconds -> per-thread % of a core, in thread id order, "a/b/c"
  awk -v hz="$clk_tck" -v s="$3" 'NR == FNR { b[$1] = $2; next }
    { printf "%s%.0f", (n++ ? "/" : ""), ($2 - (($1 in b) ? b[$1] : 0)) / hz / s * 100 }' "$1" "$2"
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Precise CPU time and voluntary context switches (wake-ups), summed over
# the process's threads: "ns switches".
task_stats() {
  local t ns=0 sw=0 a b
  for t in /proc/"$1"/task/*; do
    read -r a _ <"$t/schedstat" 2>/dev/null || continue
    b=$(awk '/^voluntary_ctxt_switches:/ {print $2}' "$t/status" 2>/dev/null) || b=0
    ns=$((ns + a))
    sw=$((sw + ${b:-0}))
  done
  echo "$ns $sw"
}

json_num() { # file key
  sed -n "s/.*\"$2\":\(-\{0,1\}[0-9][0-9.e+-]*\).*/\1/p" "$1"
}
json_str() { sed -n "s/.*\"$2\":\"\([^\"]*\)\".*/\1/p" "$1"; }

# --- cases -------------------------------------------------------------------
# name mode conns size [extra netbench args]
cases=()
if ((smoke)); then
  cases+=("pingpong-c1-s1024 pingpong 1 1024")
  cases+=("flood8-c10-s1024 flood 10 1024 --inflight 8")
  cases+=("connect-c10 connect 10 64")
else
  for mode in pingpong flood; do
    for c in 1 100 1000; do
      for s in 64 1024 8192; do
        if [[ $mode == flood ]]; then
          cases+=("flood8-c$c-s$s flood $c $s --inflight 8")
        else
          cases+=("pingpong-c$c-s$s pingpong $c $s")
        fi
      done
    done
  done
  cases+=("connect-c1 connect 1 64")
  cases+=("connect-c100 connect 100 64")
fi
if [[ -n $case_re ]]; then
  all=("${cases[@]}")
  cases=()
  for c in "${all[@]}"; do
    if [[ ${c%% *} =~ $case_re ]]; then cases+=("$c"); fi
  done
  ((${#cases[@]})) || die "--cases '$case_re' matches none of: $(printf '%s\n' "${all[@]}" | cut -d' ' -f1 | tr '\n' ' ')"
fi

tsv=$build/cases.tsv
printf 'peer\tcase\tmode\tconns\tsize\tmsgs_per_s\tmb_per_s\tp50_us\tp99_us\tp999_us\terrors\tserver_cpu_pct\tok\tthread_cpu_pct\tlog_bytes\n' >"$tsv"
failures=()
npeers=$(wc -w <<<"$peers")
total_runs=$((${#cases[@]} * npeers))
run_no=0
t_start=$SECONDS

run_case() { # peer case-words...
  local peer=$1 name=$2 mode=$3 conns=$4 size=$5
  shift 5
  local out=$raw/$peer--$name.json p=$((port + 1))
  run_no=$((run_no + 1))
  printf '[%3d/%d] %-9s %-22s ' "$run_no" "$total_runs" "$peer" "$name" >&2
  local logs
  logs=$(server_logs "$peer")
  [[ -n $logs ]] && rm -rf "$logs"  # count this case's log only
  if ! start_server "$peer" "$p"; then
    echo "server did not start" >&2
    failures+=("$peer $name: server did not start")
    return
  fi
  local t0 t1 rc=0 w=()
  [[ $mode != connect ]] && w=(--warmup "$warmup")
  t0=$(cpu_ticks "$server_pid")
  thread_ticks "$server_pid" | sort -n >"$build/threads.before"
  "$bin/netbench" --port "$p" --mode "$mode" --conns "$conns" --size "$size" --duration "$duration" \
    "${w[@]}" "${threads_arg[@]}" --label "$peer $name" --no-progress --json "$out" "$@" 2>"$out.err" || rc=$?
  local alive=1
  if kill -0 "$server_pid" 2>/dev/null; then
    t1=$(cpu_ticks "$server_pid")
    thread_ticks "$server_pid" | sort -n >"$build/threads.after"
  else
    alive=0 t1=$t0
    cp "$build/threads.before" "$build/threads.after"
  fi
  stop_server
  local logbytes=0
  if [[ -n $logs ]]; then
    logbytes=$(du -sb "$logs" 2>/dev/null | cut -f1) || logbytes=0
    rm -rf "$logs"
  fi
  if [[ ! -s $out ]]; then
    echo "no result (netbench exit $rc)" >&2
    failures+=("$peer $name: no result: $(head -c 300 "$out.err")")
    return
  fi
  local secs cpu ok
  secs=$(awk -v w="$warmup" -v d="$duration" -v m="$mode" 'BEGIN {print (m == "connect" ? d : w + d)}')
  cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$clk_tck" -v s="$secs" 'BEGIN {printf "%.0f", (b - a) / hz / s * 100}')
  ok=$(grep -q '"ok":true' "$out" && echo yes || echo no)
  ((alive)) || ok=no
  local split
  split=$(thread_split "$build/threads.before" "$build/threads.after" "$secs")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$peer" "$name" "$mode" "$conns" "$size" \
    "$(json_num "$out" msgs_per_s)" "$(json_num "$out" mb_per_s)" "$(json_num "$out" rtt_p50_us)" \
    "$(json_num "$out" rtt_p99_us)" "$(json_num "$out" rtt_p999_us)" "$(json_num "$out" errors)" "$cpu" "$ok" \
    "$split" "$logbytes" >>"$tsv"
  printf '%12.0f %s/s  p99 %9.1f us  server cpu %4s%% (threads %s)%s  %s\n' "$(json_num "$out" msgs_per_s)" \
    "$([[ $mode == connect ]] && echo conn || echo msg)" "$(json_num "$out" rtt_p99_us)" "$cpu" "$split" \
    "$( ((logbytes > 0)) && awk -v b="$logbytes" 'BEGIN {printf "  log %.0f MB", b / 1e6}')" \
    "$([[ $ok == yes ]] && echo ok || echo "FAILED: $(json_str "$out" first_error)$( ((alive)) || echo ' (server died)')")" >&2
  [[ $ok == yes ]] || failures+=("$peer $name: $(json_str "$out" first_error)$( ((alive)) || echo ' (server died)')")
}

log "workloads: ${#cases[@]} cases x $npeers servers, ${duration}s each (+${warmup}s warm-up)"
for c in "${cases[@]}"; do
  # shellcheck disable=SC2086
  for peer in $peers; do run_case "$peer" $c; done
done

# --- resources: idle CPU and memory per connection ---------------------------
res_tsv=$build/resources.tsv
printf 'peer\tidle_conns\tidle_cpu_pct\trss0_kb\trss_conns\trssN_kb\trss_per_conn_kb\tidle_cpu_ms_per_s\tidle_wakeups_per_s\n' >"$res_tsv"
res_peers=$peers
if ((resources)); then
  log "resources: CPU with $idle_conns idle connections over ${idle_seconds}s; RSS with $rss_conns connections"
else
  log "resources: skipped (--no-resources)"
  res_peers=
fi

hold_idle() { # port conns seconds readyfile out -> starts netbench idle in the background
  rm -f "$4"
  "$bin/netbench" --port "$1" --mode idle --conns "$2" --duration "$3" --ready-file "$4" --no-progress \
    "${threads_arg[@]}" --json "$5" 2>"$5.err" &
  load_pid=$!
  local i
  for ((i = 0; i < 400; i++)); do
    [[ -s $4 ]] && return 0
    kill -0 "$load_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

finish_idle() { # out -> 0 when netbench reported ok
  local rc=0
  kill -TERM "$load_pid" 2>/dev/null || true  # ends the hold normally
  wait "$load_pid" || rc=$?
  load_pid=
  ((rc == 0)) && grep -q '"ok":true' "$1"
}

for peer in $res_peers; do
  p=$((port + 2))
  printf '%-9s ' "$peer" >&2
  idle_cpu=NA idle_ms=NA wakeups=NA rss0=NA rssn=NA per=NA
  # idle CPU
  if start_server "$peer" "$p"; then
    out=$raw/$peer--idle.json
    if hold_idle "$p" "$idle_conns" "$(awk -v s="$idle_seconds" 'BEGIN {print s + 60}')" "$build/ready" "$out"; then
      sleep "$settle"
      a=$(cpu_ticks "$server_pid")
      read -r ns_a sw_a < <(task_stats "$server_pid")
      sleep "$idle_seconds"
      b=$(cpu_ticks "$server_pid")
      read -r ns_b sw_b < <(task_stats "$server_pid")
      idle_cpu=$(awk -v a="$a" -v b="$b" -v hz="$clk_tck" -v s="$idle_seconds" 'BEGIN {printf "%.2f", (b - a) / hz / s * 100}')
      idle_ms=$(awk -v a="$ns_a" -v b="$ns_b" -v s="$idle_seconds" 'BEGIN {printf "%.3f", (b - a) / 1e6 / s}')
      wakeups=$(awk -v a="$sw_a" -v b="$sw_b" -v s="$idle_seconds" 'BEGIN {printf "%.0f", (b - a) / s}')
    fi
    finish_idle "$out" || { failures+=("$peer idle: $(json_str "$out" first_error) $(head -c 200 "$out.err")"); idle_cpu=NA; }
    stop_server
  else
    failures+=("$peer idle: server did not start")
  fi
  # memory per connection
  if start_server "$peer" "$p"; then
    out=$raw/$peer--rss.json
    sleep "$settle"
    rss0=$(rss_kb "$server_pid")
    if hold_idle "$p" "$rss_conns" 60 "$build/ready" "$out"; then
      sleep "$settle"
      rssn=$(rss_kb "$server_pid")
      per=$(awk -v a="$rss0" -v b="$rssn" -v n="$rss_conns" 'BEGIN {printf "%.2f", (b - a) / n}')
    fi
    finish_idle "$out" || { failures+=("$peer rss: $(json_str "$out" first_error) $(head -c 200 "$out.err")"); per=NA; }
    stop_server
  else
    failures+=("$peer rss: server did not start")
  fi
  logs=$(server_logs "$peer")
  [[ -n $logs ]] && rm -rf "$logs"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$peer" "$idle_conns" "$idle_cpu" "$rss0" "$rss_conns" "$rssn" "$per" \
    "$idle_ms" "$wakeups" >>"$res_tsv"
  echo "idle cpu ${idle_cpu}% (${idle_ms} ms/s, ${wakeups} wake-ups/s)  rss ${rss0} kB -> ${rssn} kB, ${per} kB/conn" >&2
done

# --- negative controls (smoke): the generator must catch broken echoes --------
if ((smoke)); then
  log "negative controls: netbench must fail against a faulty echo"
  p=$((port + 3))
  for fault in corrupt drop close hang; do
    for mode in pingpong flood connect; do
      # Byte 40 lies inside the first 64-byte frame, so that connect mode,
      # with one frame per connection, meets the fault too.
      "$bin/echo_faulty" "$p" --fault "$fault" --fault-at 40 --seconds 30 >"$build/server-faulty.log" 2>&1 &
      server_pid=$!
      "$bin/netbench" --mode wait --port "$p" --duration 10 2>/dev/null || die "echo_faulty did not start"
      rc=0
      "$bin/netbench" --port "$p" --mode "$mode" --conns 2 --size 64 --duration 0.3 --drain 0.5 --connect-timeout 0.5 \
        --no-progress --json "$raw/faulty-$fault-$mode.json" 2>/dev/null || rc=$?
      stop_server
      if ((rc == 0)); then
        echo "  $fault/$mode: NOT caught" >&2
        failures+=("negative control: netbench passed against the '$fault' fault in $mode mode")
      else
        echo "  $fault/$mode: caught ($(json_num "$raw/faulty-$fault-$mode.json" errors) errors)" >&2
      fi
    done
  done
fi

# --- tables ------------------------------------------------------------------
summary=$results/summary.md
ref=netserver
[[ " $peers " == *" netserver "* ]] || ref=$(awk '{print $1}' <<<"$peers")
# awk: name[] from the labels, and the number format of the tables
awk_common='
  BEGIN { nl = split(labels, LP, " "); for (i = 1; i <= nl; i++) { split(LP[i], kv, "="); name[kv[1]] = kv[2] } }
  function fmt(v) {
    if (v >= 100000) return sprintf("%.0fk", v / 1000)
    if (v >= 10000) return sprintf("%.1fk", v / 1000)
    if (v >= 100) return sprintf("%.0f", v)
    return sprintf("%.1f", v)
  }'
rate_note="Ratio in parentheses: that server divided by ${label[$ref]} (above 1: faster)."
p99_note="Ratio in parentheses: that server divided by ${label[$ref]} (above 1: slower)."
before_after=0
if [[ " $peers " == *" netserver "* && " $peers " == *" baseline "* ]]; then
  before_after=1
  rev_text=$base_short
  [[ $baseline == "$base_short"* || $base_short == "$baseline"* ]] || rev_text="$baseline, $base_short"
  rate_note+=" For ${label[baseline]} that is before ÷ after."
  p99_note+=" For ${label[baseline]} that is before ÷ after."
fi
{
  echo "Machine: $machine_text."
  echo "Commit $commit$dirty, $(date -u +%Y-%m-%d), ${duration} s per case after ${warmup} s warm-up."
  if [[ -n $baseline ]]; then
    echo "Baseline ${label[baseline]}: $baseline, \"$(git -C "$repo" log -1 --format=%s "$base_commit")\"."
  fi
  echo
  if ((before_after)); then
    echo "### NetServer before ($rev_text) and after (current)"
    echo
    echo "Both measured in this run, interleaved case by case; msgs/s is connections/s for connect. after/before above 1: the current tree is faster."
    echo
    awk -F'\t' -v labels="$(label_pairs)" "$awk_common"'
      NR == 1 { next }
      {
        if (!($2 in seen)) { seen[$2] = 1; cases[++nc] = $2 }
        k = $1 SUBSEP $2; rate[k] = $6; p99[k] = $9; ok[k] = $13
      }
      function show(k, v) {
        if (!(k in rate) || v == "") return "—"
        return fmt(v) (ok[k] == "no" ? " FAILED" : "")
      }
      END {
        print "| case | msgs/s before | msgs/s after | after/before | p99 before (µs) | p99 after (µs) |"
        print "|---|---:|---:|---:|---:|---:|"
        for (i = 1; i <= nc; i++) {
          c = cases[i]; b = "baseline" SUBSEP c; a = "netserver" SUBSEP c
          r = (b in rate && a in rate && rate[b] + 0 > 0 && rate[a] != "") ? sprintf("%.2f×", rate[a] / rate[b]) : "—"
          printf "| %s | %s | %s | %s | %s | %s |\n", c, show(b, rate[b]), show(a, rate[a]), r, show(b, p99[b]), show(a, p99[a])
        }
        print ""
      }' "$tsv"
  fi
  awk -F'\t' -v peers="$peers" -v ref="$ref" -v labels="$(label_pairs)" -v rate_note="$rate_note" -v p99_note="$p99_note" "$awk_common"'
    BEGIN {
      np = split(peers, P, " ")
      # the reference first
      order[1] = ref; n = 1
      for (i = 1; i <= np; i++) if (P[i] != ref) order[++n] = P[i]
    }
    NR == 1 { next }
    {
      if (!($2 in seen)) { seen[$2] = 1; cases[++nc] = $2 }
      key = $1 SUBSEP $2
      rate[key] = $6; mb[key] = $7; p99[key] = $9; cpu[key] = $12; ok[key] = $13; thr[key] = $14
    }
    function cell(v, r, better,   s) {
      if (v == "") return "—"
      s = fmt(v)
      if (r != "" && r + 0 > 0) s = s sprintf(" (%.2f×)", v / r)
      return s
    }
    function table(title, what, note,   i, j, c, k, line) {
      print "### " title; print ""; if (note != "") { print note; print "" }
      line = "| case |"; for (j = 1; j <= n; j++) line = line " " name[order[j]] " |"; print line
      line = "|---|"; for (j = 1; j <= n; j++) line = line "---:|"; print line
      for (i = 1; i <= nc; i++) {
        c = cases[i]; line = "| " c " |"
        for (j = 1; j <= n; j++) {
          k = order[j] SUBSEP c
          v = (what == "rate") ? rate[k] : (what == "p99") ? p99[k] : (what == "mb") ? mb[k] : cpu[k]
          r = (what == "rate") ? rate[ref SUBSEP c] : (what == "p99") ? p99[ref SUBSEP c] : ""
          if (what == "mb" && (c ~ /^connect/)) v = ""
          s = (j == 1) ? ((v == "") ? "—" : fmt(v)) : cell(v, r)
          if (what == "cpu" && thr[k] ~ /\//) s = s " (" thr[k] ")"
          if (ok[k] == "no") s = s " FAILED"
          line = line " " s " |"
        }
        print line
      }
      print ""
    }
    END {
      table("Throughput (messages/s; connect: connections/s)", "rate", rate_note)
      table("Round trip p99 (µs; connect: whole connect-echo-close cycle)", "p99", p99_note)
      table("Echoed payload (MB/s, one direction)", "mb", "")
      table("Server CPU during the case (% of one core)", "cpu",
            "In parentheses for servers with several threads: each thread, in order of creation.")
    }' "$tsv"
  echo "### Resources"
  echo
  if ((!resources)); then echo "Not measured (--no-resources)."; else awk -F'\t' -v labels="$(label_pairs)" "$awk_common"'
    NR == 1 { next }
    { rows[++n] = $0 }
    END {
      split(rows[1], h, "\t")
      printf "| server | idle CPU, %s idle connections (%% of one core) | same, CPU ms/s | wake-ups/s | RSS with 0 → %s connections (kB) | RSS per connection (kB) |\n", h[2], h[5]
      print "|---|---:|---:|---:|---:|---:|"
      for (i = 1; i <= n; i++) {
        split(rows[i], f, "\t")
        printf "| %s | %s | %s | %s | %s → %s | %s |\n", name[f[1]], f[3], f[8], f[9], f[4], f[6], f[7]
      }
    }' "$res_tsv"
  fi
} >"$summary"

# JSON: every case with its netbench result, and the resources.
{
  echo "["
  first=1
  while IFS=$'\t' read -r peer name _ _ _ _ _ _ _ _ _ cpu ok split logbytes; do
    [[ $peer == peer ]] && continue
    f=$raw/$peer--$name.json
    [[ -s $f ]] || continue
    ((first)) || echo ","
    first=0
    printf '{"peer":"%s","case":"%s","server_cpu_pct":%s,"server_thread_cpu_pct":[%s],"server_log_bytes":%s,"ok":%s,"result":%s}' \
      "$peer" "$name" "${cpu:-null}" "${split//\//,}" "${logbytes:-0}" \
      "$([[ $ok == yes ]] && echo true || echo false)" "$(tr -d '\n' <"$f")"
  done <"$tsv"
  echo
  echo "]"
} >"$results/cases.json"
{
  echo "["
  first=1
  while IFS=$'\t' read -r peer ic icpu r0 rc rn per ims wk; do
    [[ $peer == peer ]] && continue
    ((first)) || echo ","
    first=0
    num() { [[ $1 =~ ^[0-9.]+$ ]] && echo "$1" || echo null; }
    printf '{"peer":"%s","idle_conns":%s,"idle_cpu_pct":%s,"idle_cpu_ms_per_s":%s,"idle_wakeups_per_s":%s,"rss0_kb":%s,"rss_conns":%s,"rssN_kb":%s,"rss_per_conn_kb":%s}' \
      "$peer" "$ic" "$(num "$icpu")" "$(num "$ims")" "$(num "$wk")" "$(num "$r0")" "$rc" "$(num "$rn")" "$(num "$per")"
  done <"$res_tsv"
  echo
  echo "]"
} >"$results/resources.json"

# --- plot --------------------------------------------------------------------
if ((!smoke)) && command -v gnuplot >/dev/null; then
  dat=$build/plot.dat
  awk -F'\t' -v peers="$ref $(tr ' ' '\n' <<<"$peers" | grep -vx "$ref" | tr '\n' ' ')" '
    BEGIN { np = split(peers, P, " ") }
    NR == 1 { next }
    { if (!($2 in seen)) { seen[$2] = 1; cases[++nc] = $2 }
      rate[$1 SUBSEP $2] = ($13 == "yes") ? $6 : "NaN"; p99[$1 SUBSEP $2] = ($13 == "yes") ? $9 : "NaN" }
    END {
      for (i = 1; i <= nc; i++) {
        line = cases[i]
        for (j = 1; j <= np; j++) line = line "\t" ((P[j] SUBSEP cases[i]) in rate ? rate[P[j] SUBSEP cases[i]] : "NaN")
        for (j = 1; j <= np; j++) line = line "\t" ((P[j] SUBSEP cases[i]) in p99 ? p99[P[j] SUBSEP cases[i]] : "NaN")
        print line
      }
    }' "$tsv" >"$dat"
  order=("$ref")
  for p in $peers; do [[ $p == "$ref" ]] || order+=("$p"); done
  np=${#order[@]}
  plot_rate="" plot_p99=""
  for ((j = 0; j < np; j++)); do
    t=${label[${order[j]}]}  # noenhanced: the baseline's '@' is markup otherwise
    plot_rate+="${plot_rate:+, }'$dat' using $((j + 2)):xtic(1) title '$t' noenhanced"
    plot_p99+="${plot_p99:+, }'$dat' using $((j + 2 + np)):xtic(1) title '$t' noenhanced"
  done
  gnuplot <<EOF 2>"$build/gnuplot.log" || echo "gnuplot failed: $(cat "$build/gnuplot.log")" >&2
set terminal pngcairo size 1600,1100 font ",10"
set output '$results/bench.png'
set multiplot layout 2,1 title "Echo servers on loopback — $machine_text" font ",11" noenhanced
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key outside right top
set xtics rotate by -40 font ",9"
set datafile missing 'NaN'
set ylabel "messages/s (connect: connections/s)"
set title "Throughput (higher is better)"
plot $plot_rate
set ylabel "round trip p99, µs"
set title "Round-trip latency p99 (lower is better)"
plot $plot_p99
unset multiplot
EOF
fi

# --- report ------------------------------------------------------------------
cat "$summary"
echo
echo "results: $results (summary.md, cases.json, resources.json, machine.json$( ((smoke)) || echo ', bench.png'))"
echo "time: $((SECONDS - t_start)) s"
if ((${#failures[@]})); then
  echo
  echo "FAILED (${#failures[@]}):"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "all servers echoed correctly"
