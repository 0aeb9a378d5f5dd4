#!/bin/bash
# Builds the library, the echo host and the command-line client (Linux),
# starts the host on a free loopback port, sends a few messages with the
# client, prints what came back, and stops the host.
#
#   bash scripts/demo.sh
#
# Set NETSERVER_SKIP_INSTALL=1 to skip installing the Debian packages.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build/demo

# --- the packages a native build needs -----------------------------------------
packages=(cmake g++ make libasio-dev libspdlog-dev libfmt-dev libcli11-dev)
if [[ ${NETSERVER_SKIP_INSTALL:-0} != 1 ]]; then
  missing=()
  for pkg in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null) == "install ok installed" ]] || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    sudo=()
    [[ $(id -u) == 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# --- build ---------------------------------------------------------------------
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNETSERVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target echo_host netclient >/dev/null
bin=$build/bin

# --- run -----------------------------------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 20000)))
echo "--- echo host (127.0.0.1:$port), stops by itself after 20 s"
"$bin/echo_host" "$port" --seconds 20 &
host=$!
trap 'kill "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true' EXIT
sleep 0.5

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
log=$(find "$bin/Trade/log" -name netcommlog.log 2>/dev/null | sort | tail -n 1)
echo "--- last lines of the library's log file $log"
tail -n 6 "$log"
