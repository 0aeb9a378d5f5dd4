#!/bin/bash
# Runs a command inside a private network namespace of its own, for tests
# that send UDP broadcasts: the namespace has only the loopback interface,
# up, with a default route through it (source 127.0.0.1), so a datagram to
# 255.255.255.255 loops back to the sender's own host and never reaches a
# real network.
#
#   cmake/netns-run.sh COMMAND [ARGS...]
#
# The command sees NETSERVER_NETNS=1 (cmake/wine-run.sh uses it to start a
# wineserver inside the namespace; a test may use it to refuse to broadcast
# outside one). Without namespaces (no privilege, no unshare or ip) the
# command is not run: the script prints a SKIPPED line and exits with 77,
# which netserver_add_test(... NETNS) declares as the test's skip code.
set -uo pipefail

readonly SKIP_CODE=77

skip() {
  echo "SKIPPED (no private network namespace): $1; '${command_name}' was not run"
  exit "$SKIP_CODE"
}

[[ $# -ge 1 ]] || { echo "usage: netns-run.sh COMMAND [ARGS...]" >&2; exit 2; }
command_name=$*

if [[ ${NETSERVER_NETNS_INSIDE:-} != 1 ]]; then
  command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (util-linux)"
  command -v ip >/dev/null 2>&1 || skip "ip is not installed (iproute2)"
  # A new network namespace; where that needs privilege we lack, one owned
  # by a new user namespace in which we are root.
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      NETSERVER_NETNS_INSIDE=1 exec unshare "$flags" "$0" "$@"
    fi
  done
  skip "unshare -n and unshare -rn are both refused here"
fi
unset NETSERVER_NETNS_INSIDE

# Now inside the new namespace: nothing but a loopback interface, down.
links=$(ip -o link show | wc -l)
[[ $links == 1 ]] || skip "the new namespace unexpectedly has $links interfaces"
ip link set lo up || skip "cannot bring up lo"
ip route add default dev lo src 127.0.0.1 || skip "cannot add a default route through lo"

export NETSERVER_NETNS=1
exec "$@"
