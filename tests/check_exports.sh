#!/bin/bash
# Checks that the DLL exports every public member that NetServer.h
# declares for CNetServer, and LogPrintf.
#
#   check_exports.sh NetServer.dll NetServer.h
set -euo pipefail
dll=$1
header=$2
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}

exports=$("$objdump" -p "$dll" | grep -E '^\s*\[ *[0-9]+\] ' | awk '{print $NF}' | c++filt)

# Member names of the public section of CNetServer, in declaration order.
names=$(awk '/^class NETSERVER_API CNetServer/ {inside=1} inside && /^ private:/ {exit}
  inside && /^ *[A-Za-z~].*\(/ {print}' "$header" |
  sed -E 's/\(.*//; s/.*[ *&]//' | sort -u)
[[ -n $names ]] || { echo "no public members found in $header"; exit 1; }

missing=0
for name in $names LogPrintf; do
  if [[ $name == LogPrintf ]]; then pattern='^LogPrintf\('; else pattern="^CNetServer::${name}\\("; fi
  if grep -qE "$pattern" <<<"$exports"; then
    echo "exported: $name"
  else
    echo "MISSING from $dll: $name"
    missing=1
  fi
done
exit $missing
