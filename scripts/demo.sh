#!/bin/bash
# Builds the library, the echo host and the command-line client (Linux),
# starts the host on a free loopback port, sends a few messages with the
# client, prints what came back, and stops the host.
#
#   bash scripts/demo.sh
#
# Set NETSERVER_SKIP_INSTALL=1 to skip installing the Debian packages.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build/demo

if [[ ${NETSERVER_SKIP_INSTALL:-0} != 1 ]]; then
  bash "$repo/scripts/install-deps.sh" build
fi

# --- build ---------------------------------------------------------------------
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNETSERVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target echo_host netclient >/dev/null
bin=$build/bin

# --- run -----------------------------------------------------------------------
echo "--- echo host on a free port of 127.0.0.1, stops by itself after 20 s"
"$bin/echo_host" 0 --seconds 20 >"$build/echo_host.out" &
host=$!
trap 'kill "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true' EXIT
port=
for _ in $(seq 50); do
  port=$(sed -n 's/^echo_host listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$build/echo_host.out")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { cat "$build/echo_host.out" >&2; echo "the echo host did not start" >&2; exit 1; }
echo "--- echo host listening on 127.0.0.1:$port"

echo "--- client 127.0.0.5 sends three messages and prints the echoes"
"$bin/netclient" --bind 127.0.0.5 --length --count 3 --wait 3000 127.0.0.1 "$port" \
  --send "hello" --send "length-prefixed world" --send "from the demo" | sed 's/^/client received  /'

echo "--- a second client sends lines from standard input, shown as hex"
printf 'ping\npong\n' | "$bin/netclient" --bind 127.0.0.6 --hex --count 2 --wait 3000 127.0.0.1 "$port" |
  sed 's/^/client received  /'

sleep 0.3
kill -INT "$host"
wait "$host" || true
trap - EXIT
echo "--- what the echo host printed"
sed 's/^/echo host  /' "$build/echo_host.out"
log=$(find "$bin/Trade/log" -name netcommlog.log 2>/dev/null | sort | tail -n 1)
echo "--- last lines of the library's log file $log"
tail -n 6 "$log"
