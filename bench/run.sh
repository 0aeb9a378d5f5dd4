#!/bin/bash
# Builds the load generator, the raw echo peers and NetServer's echo host,
# runs every workload against every server, and writes JSON results; then
# bench/report.py renders them as summary.md (goal table, ratio tables) and
# a plot. This script runs the programs and samples /proc; bench/record.py
# reads and writes every JSON file and prints the result lines.
#
#   bench/run.sh [--smoke] [--peers "netserver epoll libuv libevent asio"] [--no-install]
#                [--baseline REV] [--cases REGEX] [--no-resources] [--update-results]
#
#   --smoke       a short run for CI: few cases, about 1 s each, all peers, a
#                 short resource pass, and negative controls (a faulty echo
#                 must be caught). Fails when any server echoes wrongly.
#                 Results go to build/bench/smoke/, not bench/results/.
#   --peers LIST  only these servers (NetServer, when listed, is the
#                 reference of the ratios); "baseline" needs --baseline;
#                 "netserver-events" is echo_host with NETSERVER_LOG=events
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
#                 flood8-c1-s64, flood8pf-c100-s1024, open80-c100-s1024,
#                 pingpong-c99-s1024+flood, connect-c100, ...) match this
#                 extended regex; an open-loop case brings its peak case
#   --no-resources  skip the idle CPU and memory pass
#   --update-results
#                 write the results into bench/results/, the committed
#                 ones; only for a complete run (all peers, cases and the
#                 resource pass, no baseline)
#
# Without --update-results every run writes to a fresh folder,
# build/bench/results-YYYYMMDD-HHMMSS/ (smoke runs: build/bench/smoke/),
# unless BENCH_RESULTS names one. A quick before/after of one change:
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
#   BENCH_RESULTS       where the results go (default a fresh folder, see above)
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
update=0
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
    --update-results) update=1 ;;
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
    netserver | netserver-events | epoll | libuv | libevent | asio) ;;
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
# bench/results holds complete runs only, and only when asked for.
if ((update)); then
  if ((smoke)) || [[ -n $baseline$case_re || $peers != "netserver epoll libuv libevent asio" ]] || ((!resources)); then
    echo "--update-results: only a complete run (no --smoke, --peers, --baseline, --cases or --no-resources) goes to bench/results" >&2
    exit 2
  fi
  [[ -z ${BENCH_RESULTS:-} ]] || { echo "--update-results and BENCH_RESULTS exclude each other" >&2; exit 2; }
fi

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
  results=${BENCH_RESULTS:-$build/results-$(date +%Y%m%d-%H%M%S)}
  if ((update)); then results=$repo/bench/results; fi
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
# spdlog and fmt compiled into the library in both builds, the current one
# and the baseline, whatever default their revision has.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$bin" \
  -DNETSERVER_BUILD_BENCH=ON -DNETSERVER_BUILD_TESTS=OFF -DNETSERVER_BUILD_EXAMPLES=OFF \
  -DNETSERVER_INSTALL=OFF -DNETSERVER_SPDLOG_HEADER_ONLY=ON >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; die "configure failed"; }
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
  base_opts=(-DNETSERVER_BUILD_BENCH=ON -DNETSERVER_BUILD_TESTS=OFF -DNETSERVER_BUILD_EXAMPLES=OFF -DNETSERVER_INSTALL=OFF
    -DNETSERVER_SPDLOG_HEADER_ONLY=ON)
  # Revisions from before bench/ build echo_host only with the examples.
  if ! grep -qs echo_host "$base_src/bench/CMakeLists.txt"; then base_opts[2]=-DNETSERVER_BUILD_EXAMPLES=ON; fi
  cmake -S "$base_src" -B "$base_build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$base_bin" \
    "${base_opts[@]}" >"$base_dir/configure.log" 2>&1 || { cat "$base_dir/configure.log"; die "baseline configure failed"; }
  cmake --build "$base_build" -j "$jobs" --target echo_host \
    >"$base_dir/build.log" 2>&1 || { tail -n 60 "$base_dir/build.log"; die "baseline build failed"; }
  [[ -x $base_bin/echo_host ]] || die "missing $base_bin/echo_host after the baseline build"
fi

# --- cases -------------------------------------------------------------------
# name mode conns size [extra netbench args]. flood8 writes the frames that
# are ready at once in one send, flood8pf each frame in its own send. An
# open case runs at a fraction of the peak that the servers reached in its
# peak case earlier in the same run (open_of); a case in bg_of has a second
# netbench load running beside it, from other source addresses.
cases=()
declare -A open_of=() bg_of=()
mixed_bg="--mode flood --conns 1 --size 8192 --inflight 64 --src-net 1"
add_open() { # conns size peak-case percentages...
  local c=$1 s=$2 peak=$3 pct
  shift 3
  for pct in "$@"; do
    cases+=("open$pct-c$c-s$s open $c $s --send per-frame")
    open_of[open$pct-c$c-s$s]="$peak 0.$pct"
  done
}
add_mixed() { # conns size
  cases+=("pingpong-c$1-s$2 pingpong $1 $2")
  cases+=("pingpong-c$1-s$2+flood pingpong $1 $2")
  bg_of[pingpong-c$1-s$2+flood]=$mixed_bg
}
if ((smoke)); then
  cases+=("pingpong-c1-s1024 pingpong 1 1024")
  cases+=("flood8-c10-s1024 flood 10 1024 --inflight 8")
  cases+=("flood8pf-c10-s1024 flood 10 1024 --inflight 8 --send per-frame")
  add_open 10 1024 flood8pf-c10-s1024 80
  add_mixed 9 1024
  cases+=("connect-c10 connect 10 64")
else
  for mode in pingpong flood flood8pf; do
    for c in 1 100 1000; do
      for s in 64 1024 8192; do
        case $mode in
          pingpong) cases+=("pingpong-c$c-s$s pingpong $c $s") ;;
          flood) cases+=("flood8-c$c-s$s flood $c $s --inflight 8") ;;
          flood8pf) cases+=("flood8pf-c$c-s$s flood $c $s --inflight 8 --send per-frame") ;;
        esac
      done
    done
  done
  cases+=("pingpong-c10000-s1024 pingpong 10000 1024")
  cases+=("flood8pf-c10000-s1024 flood 10000 1024 --inflight 8 --send per-frame")
  add_open 100 1024 flood8pf-c100-s1024 50 80
  add_open 1000 1024 flood8pf-c1000-s1024 50 80
  add_mixed 99 1024
  cases+=("connect-c1 connect 1 64")
  cases+=("connect-c100 connect 100 64")
fi
case_name() { echo "${1%% *}"; }
if [[ -n $case_re ]]; then
  all=("${cases[@]}")
  cases=()
  keep=" "
  for c in "${all[@]}"; do
    n=$(case_name "$c")
    [[ $n =~ $case_re ]] && keep+="$n "
  done
  # An open case needs its peak case in the same run.
  for n in $keep; do
    if [[ -n ${open_of[$n]:-} ]]; then keep+="${open_of[$n]%% *} "; fi
  done
  for c in "${all[@]}"; do
    [[ $keep == *" $(case_name "$c") "* ]] && cases+=("$c")
  done
  ((${#cases[@]})) || die "--cases '$case_re' matches none of: $(printf '%s\n' "${all[@]}" | cut -d' ' -f1 | tr '\n' ' ')"
fi

# --- limits ------------------------------------------------------------------
# Each process needs a descriptor per connection; the servers inherit this
# shell's limit. Cases beyond what the system allows are skipped, visibly.
skipped=()
max_conns=$rss_conns
for c in "${cases[@]}"; do
  read -r _ _ n _ <<<"$c"
  ((n > max_conns)) && max_conns=$n
done
need_fd=$((max_conns + 200))
if (($(ulimit -Hn) < need_fd)); then ulimit -Hn "$need_fd" 2>/dev/null || true; fi
if (($(ulimit -Sn) < need_fd)); then ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true; fi
fd_limit=$(ulimit -Sn)
((fd_limit >= rss_conns + 200)) || die "need $((rss_conns + 200)) file descriptors, ulimit -n allows $fd_limit"
all=("${cases[@]}")
cases=()
for c in "${all[@]}"; do
  read -r n _ k _ <<<"$c"
  if ((k + 200 > fd_limit)); then
    skipped+=("$n: needs $((k + 200)) file descriptors per process, ulimit -n allows $fd_limit")
    echo "run.sh: skipping ${skipped[-1]}" >&2
  else
    cases+=("$c")
  fi
done
rss_big=0  # the memory pass also holds this many connections when it can
((!smoke && fd_limit >= 10200)) && rss_big=10000

# --- machine -----------------------------------------------------------------
mkdir -p "$results" "$raw"
rm -f "$raw"/*.json
clk_tck=$(getconf CLK_TCK)
pkgver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }
mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=$(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null | grep -q . && echo ", with local changes" || true)
machine_text="$(nproc) cores ($(uname -m)), $((mem_kb / 1024 / 1024)) GiB RAM, Linux $(uname -r), $(gcc -dumpfullversion 2>/dev/null | sed 's/^/gcc /')"
run_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
log "machine: $machine_text; commit $commit$dirty$([[ -z $baseline ]] || echo "; baseline $base_short")"

# --- servers -----------------------------------------------------------------
declare -A label=([netserver]=NetServer [netserver-events]="NetServer (events log)" [epoll]=epoll-C [libuv]=libuv
  [libevent]=libevent [asio]=asio)
if [[ -n $baseline ]]; then label[baseline]=NetServer@$base_short; fi
server_pid=

server_cmd() { # peer port
  case $1 in
    netserver) echo "$bin/echo_host $2 --quiet --seconds $server_cap" ;;
    netserver-events) echo "env NETSERVER_LOG=events $bin/echo_host $2 --quiet --seconds $server_cap" ;;
    baseline) echo "$base_bin/echo_host $2 --quiet --seconds $server_cap" ;;
    epoll) echo "$bin/echo_epoll $2 --seconds $server_cap" ;;
    libuv) echo "$bin/echo_libuv $2 --seconds $server_cap" ;;
    libevent) echo "$bin/echo_libevent $2 --seconds $server_cap" ;;
    asio) echo "$bin/echo_asio $2 --seconds $server_cap" ;;
  esac
}

server_logs() { # peer -> where its library writes the log (echo_host: Trade/ next to it); none for raw peers
  case $1 in
    netserver | netserver-events) echo "$bin/Trade" ;;
    baseline) echo "$base_bin/Trade" ;;
  esac
}

start_server() { # peer port [extra args...]
  local peer=$1 p=$2
  shift 2
  local cmd
  cmd=$(server_cmd "$peer" "$p")
  # Another process on the port would answer in the server's place.
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "port $p is in use by another process (BENCH_PORT moves the ports)" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  $cmd "$@" >"$build/server-$peer.log" 2>&1 &
  server_pid=$!
  if ! "$bin/netbench" --mode wait --port "$p" --duration 10 2>/dev/null || ! kill -0 "$server_pid" 2>/dev/null; then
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

# Every JSON file is read and written by bench/record.py.
record() { python3 "$repo/bench/record.py" "$@"; }


# --- workloads ---------------------------------------------------------------
failures=()
npeers=$(wc -w <<<"$peers")
total_runs=$((${#cases[@]} * npeers))
run_no=0
t_start=$SECONDS
open_info=  # the open case now running: "fraction peak-case peak-peer peak-rate offered-rate"

run_case() { # peer case-words...
  local peer=$1 name=$2 mode=$3 conns=$4 size=$5
  shift 5
  local out=$raw/$peer--$name.json p=$((port + 1)) extra=("$@")
  run_no=$((run_no + 1))
  printf '[%3d/%d] %-16s %-26s ' "$run_no" "$total_runs" "$peer" "$name" >&2
  local logs
  logs=$(server_logs "$peer")
  [[ -n $logs ]] && rm -rf "$logs"  # count this case's log only
  if ! start_server "$peer" "$p"; then
    echo "server did not start" >&2
    failures+=("$peer $name: server did not start")
    return
  fi
  local t0 t1 rc=0 w=() bg=${bg_of[$name]:-} bg_pid='' bg_out=$raw/$peer--$name.bg.json
  [[ $mode != connect ]] && w=(--warmup "$warmup")
  if [[ -n $open_info ]]; then
    read -r _ _ _ _ offered <<<"$open_info"
    extra+=(--rate "$(awk -v r="$offered" -v c="$conns" 'BEGIN {printf "%.3f", r / c}')"
      --drain "$(awk -v d="$duration" 'BEGIN {print d + 2}')")
  fi
  local wall0 wall1
  wall0=$(date +%s.%N)
  t0=$(cpu_ticks "$server_pid")
  thread_ticks "$server_pid" | sort -n >"$build/threads.before"
  if [[ -n $bg ]]; then
    # The background load outlasts the measured one on both ends.
    # shellcheck disable=SC2086
    "$bin/netbench" --port "$p" $bg --duration "$(awk -v w="$warmup" -v d="$duration" 'BEGIN {print w + d + 0.6}')" \
      --threads 1 --label "$peer $name background" --no-progress --json "$bg_out" 2>"$bg_out.err" &
    bg_pid=$!
    sleep 0.3
  fi
  "$bin/netbench" --port "$p" --mode "$mode" --conns "$conns" --size "$size" --duration "$duration" \
    "${w[@]}" "${threads_arg[@]}" --server-pid "$server_pid" --label "$peer $name" --no-progress --json "$out" \
    "${extra[@]}" 2>"$out.err" || rc=$?
  local bg_rc=0
  if [[ -n $bg_pid ]]; then wait "$bg_pid" || bg_rc=$?; fi
  local alive=1
  wall1=$(date +%s.%N)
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
  local secs cpu split failure
  secs=$(awk -v a="$wall0" -v b="$wall1" 'BEGIN {print b - a}')
  cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$clk_tck" -v s="$secs" 'BEGIN {printf "%.0f", (b - a) / hz / s * 100}')
  split=$(thread_split "$build/threads.before" "$build/threads.after" "$secs")
  local bg_args=()
  [[ -n $bg ]] && bg_args=(--background "$bg_out" --background-rc "$bg_rc")
  failure=$(record case "$raw/$peer--$name.case.json" --result "$out" --netbench-rc "$rc" --peer "$peer" \
    --case "$name" --mode "$mode" --conns "$conns" --size "$size" --cpu-pct="$cpu" --threads="$split" \
    --log-bytes "${logbytes:-0}" --alive "$alive" "${bg_args[@]}" ${open_info:+--open="$open_info"}) ||
    failure="$peer $name: bench/record.py failed"
  [[ -z $failure ]] || failures+=("$failure")
}

log "workloads: ${#cases[@]} cases x $npeers servers, ${duration}s each (+${warmup}s warm-up)"
for c in "${cases[@]}"; do
  name=$(case_name "$c")
  open_info=
  if [[ -n ${open_of[$name]:-} ]]; then
    read -r pcase frac <<<"${open_of[$name]}"
    # shellcheck disable=SC2086 # $peers is a list
    if ! open_info=$(record open "$raw" "$name" "$pcase" "$frac" $peers); then
      open_info=
      skipped+=("$name: no server passed $pcase, so there is no peak rate to run at")
      echo "run.sh: skipping ${skipped[-1]}" >&2
      continue
    fi
  fi
  # shellcheck disable=SC2086
  for peer in $peers; do run_case "$peer" $c; done
done
open_info=

# --- resources: idle CPU and memory per connection ---------------------------
res_json=$build/resources.jsonl
: >"$res_json"
res_peers=$peers
if ((resources)); then
  log "resources: CPU with $idle_conns idle connections over ${idle_seconds}s; RSS with $rss_conns$( ((rss_big)) && echo " and $rss_big") connections"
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
  for ((i = 0; i < 600; i++)); do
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
  ((rc == 0)) && record ok "$1"
}

# A fresh server's RSS, then with N connections that have each echoed one
# frame: "rss0 rssN per-connection" in kB (NA where not measured).
measure_rss() { # peer port conns
  local out=$raw/$1--rss$3.json rss0=NA rssn=NA per=NA
  if start_server "$1" "$2"; then
    sleep "$settle"
    rss0=$(rss_kb "$server_pid")
    if hold_idle "$2" "$3" 60 "$build/ready" "$out"; then
      sleep "$settle"
      rssn=$(rss_kb "$server_pid")
      per=$(awk -v a="$rss0" -v b="$rssn" -v n="$3" 'BEGIN {printf "%.2f", (b - a) / n}')
    fi
    finish_idle "$out" || { failures+=("$1 rss $3: $(record why "$out" "$out.err")"); per=NA; }
    stop_server
  else
    failures+=("$1 rss $3: server did not start")
  fi
  echo "$rss0 $rssn $per"
}

for peer in $res_peers; do
  p=$((port + 2))
  printf '%-16s ' "$peer" >&2
  idle_cpu=NA idle_ms=NA wakeups=NA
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
    finish_idle "$out" || { failures+=("$peer idle: $(record why "$out" "$out.err")"); idle_cpu=NA; }
    stop_server
  else
    failures+=("$peer idle: server did not start")
  fi
  read -r rss0 rssn per < <(measure_rss "$peer" "$p" "$rss_conns")
  big=()
  if ((rss_big)); then
    read -r _ rssb perb < <(measure_rss "$peer" "$p" "$rss_big")
    big=(--big-conns "$rss_big" --big-rss "$rssb" --big-per "$perb")
  fi
  logs=$(server_logs "$peer")
  [[ -n $logs ]] && rm -rf "$logs"
  record resource "$res_json" --peer "$peer" --idle-conns "$idle_conns" --idle-cpu "$idle_cpu" --idle-ms "$idle_ms" \
    --wakeups "$wakeups" --rss0 "$rss0" --rss-conns "$rss_conns" --rssn "$rssn" --per "$per" "${big[@]}" ||
    failures+=("$peer resources: bench/record.py failed")
done

# --- negative controls (smoke): the generator must catch broken echoes --------
if ((smoke)); then
  log "negative controls: netbench must fail against a faulty echo"
  p=$((port + 3))
  faulty() { # fault [echo_faulty args...]: starts echo_faulty on $p
    "$bin/echo_faulty" "$p" --fault "$@" --seconds 30 >"$build/server-faulty.log" 2>&1 &
    server_pid=$!
    "$bin/netbench" --mode wait --port "$p" --duration 10 2>/dev/null || die "echo_faulty did not start"
  }
  for fault in corrupt drop close hang; do
    for mode in pingpong flood flood-per-frame open connect; do
      args=(--mode "${mode%-per-frame}")
      [[ $mode == *-per-frame ]] && args+=(--send per-frame)
      [[ $mode == open ]] && args+=(--rate 2000)
      # Byte 40 lies inside the first 64-byte frame, so that connect mode,
      # with one frame per connection, meets the fault too.
      faulty "$fault" --fault-at 40
      rc=0
      "$bin/netbench" --port "$p" "${args[@]}" --conns 2 --size 64 --duration 0.3 --drain 0.5 --connect-timeout 0.5 \
        --no-progress --json "$raw/faulty-$fault-$mode.json" 2>/dev/null || rc=$?
      stop_server
      if ((rc == 0)); then
        echo "  $fault/$mode: NOT caught" >&2
        failures+=("negative control: netbench passed against the '$fault' fault in $mode mode")
      else
        echo "  $fault/$mode: caught ($(record get "$raw/faulty-$fault-$mode.json" errors) errors)" >&2
      fi
    done
  done
  # A server that stops for 300 ms once echoes every byte correctly; open
  # loop must still show the stall in its p99, closed loop need not.
  for mode in open pingpong; do
    args=(--mode "$mode")
    [[ $mode == open ]] && args+=(--rate 1000)
    faulty stall --fault-at 20000 --stall-ms 300
    "$bin/netbench" --port "$p" "${args[@]}" --conns 4 --size 64 --duration 1 --no-progress \
      --json "$raw/faulty-stall-$mode.json" 2>/dev/null || failures+=("stall control: netbench failed in $mode mode")
    stop_server
    p99=$(record get "$raw/faulty-stall-$mode.json" rtt_p99_us)
    if [[ $mode == open ]]; then
      if awk -v v="${p99:-0}" 'BEGIN {exit !(v >= 100000)}'; then
        echo "  stall/open: caught (p99 $p99 us)" >&2
      else
        echo "  stall/open: NOT caught (p99 ${p99:-none} us)" >&2
        failures+=("negative control: open loop p99 ${p99:-none} us hides a 300 ms stall")
      fi
    else
      echo "  stall/pingpong: p99 $p99 us (closed loop: one slow frame per connection)" >&2
    fi
  done
fi

# --- report ------------------------------------------------------------------
label_args=()
for p in $peers; do label_args+=(--label="$p=${label[$p]}"); done
skipped_args=()
for s in "${skipped[@]}"; do skipped_args+=(--skipped="$s"); done
base_args=()
if [[ -n $baseline ]]; then
  base_args=(--baseline "$base_short" --baseline-rev="$baseline"
    --baseline-subject="$(git -C "$repo" log -1 --format=%s "$base_commit")")
fi
record machine "$results/machine.json" --date "$run_date" --cores "$(nproc)" --mem-kb "$mem_kb" --kernel "$(uname -r)" \
  --arch "$(uname -m)" --compiler "gcc $(gcc -dumpfullversion 2>/dev/null)" --libuv "$(pkgver libuv1-dev)" \
  --libevent "$(pkgver libevent-dev)" --asio "$(pkgver libasio-dev)" --commit "$commit$dirty" --duration "$duration" \
  --warmup "$warmup" --smoke "$smoke" --machine-text="$machine_text" --fd-limit "$fd_limit" --peers "$peers" \
  "${label_args[@]}" "${skipped_args[@]}" "${base_args[@]}" || failures+=("machine.json: bench/record.py failed")
# cases.json: every case with its netbench result, in the order run.
case_names=()
for c in "${cases[@]}"; do case_names+=("$(case_name "$c")"); done
record collect "$results" "$raw" "$res_json" --cases "${case_names[*]}" --peers "$peers" ||
  failures+=("cases.json, resources.json: bench/record.py failed")
plot=()
((smoke)) || plot=(--plot)
python3 "$repo/bench/report.py" "$results" "${plot[@]}" || failures+=("report.py failed")

cat "$results/summary.md"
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
