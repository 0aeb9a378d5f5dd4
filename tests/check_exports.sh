#!/bin/bash
# Checks that the library exports its interface and nothing else: the
# members of CNetServer that NetServer.h marks NETSERVER_API and the
# functions of NetServerC.h. On Windows the exports must also be exactly
# the names of the DLL's .def (default: NetServer.def of HEADER_DIR), the C
# functions without a stdcall suffix; a .def without C++ names is that of a
# DLL of the C interface alone, which must export no member of CNetServer.
#
#   check_exports.sh libNetServer.so HEADER_DIR
#   check_exports.sh NetServer.dll HEADER_DIR OBJDUMP [DEF]
set -euo pipefail
lib=$1
dir=$2
objdump=${3:-}
def_file=${4:-$dir/NetServer.def}

# The interface, from the headers.
members=$(grep -E '^ +NETSERVER_API ' "$dir/NetServer.h" | sed -E 's/\(.*//; s/.*[ *&]//' | sort -u)
functions=$(grep -oE 'NETSERVER_CALL (NetServer_[A-Za-z]+)\(' "$dir/NetServerC.h" | sed -E 's/.* //; s/\($//' | sort -u)
[[ -n $members && -n $functions ]] || { echo "no interface found in $dir"; exit 1; }
members_required=$members

if [[ -z $objdump ]]; then
  raw=$(nm -D --defined-only "$lib" | awk 'NF == 3 {print $3}')
else
  raw=$("$objdump" -p "$lib" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[ \t]*\[ *[0-9]+\]/ {print $NF}')
  def=$(sed -n '/^EXPORTS/,$p' "$def_file" | awk 'NF && $1 !~ /^;/ && $1 != "EXPORTS" {sub(/@[0-9]+$/, "", $1); print $1}' | sort)
  if [[ $(sort <<<"$raw") != "$def" ]]; then
    echo "the exports of $lib differ from NetServer.def:"
    diff <(sort <<<"$raw") <(echo "$def") || true
    exit 1
  fi
  if ! grep -q '^[[:space:]]*_Z' <<<"$def"; then
    echo "C interface only (no C++ name in $(basename "$def_file"))"
    members_required=
  fi
fi
exported=$(c++filt <<<"$raw" | sort -u)
echo "$(wc -l <<<"$raw") exported symbols"

status=0
while IFS= read -r symbol; do
  name=${symbol%%(*}
  name=${name%%\[abi:*}  # the tag of a member that returns std::string
  if [[ $name == CNetServer::* && -n $members_required ]]; then
    member=${name#CNetServer::}
    member=${member##*::}  # constructors and destructors name the class twice
    grep -qxF -- "$member" <<<"$members" && continue
  elif grep -qxF -- "$name" <<<"$functions"; then
    continue
  fi
  echo "NOT INTERFACE: $symbol"
  status=1
done <<<"$exported"

for member in $members_required; do
  grep -qE "^CNetServer::(CNetServer::)?$(sed 's/[]~[]/\\&/g' <<<"$member")(\[abi:[^]]*\])?\(" <<<"$exported" ||
    { echo "MISSING: CNetServer::$member"; status=1; }
done
for function in $functions; do
  grep -qxF -- "$function" <<<"$exported" || { echo "MISSING: $function"; status=1; }
done
((status == 0)) && echo "exports are the interface: $(wc -w <<<"$members_required") members of CNetServer, $(wc -w <<<"$functions") C functions"
exit $status
