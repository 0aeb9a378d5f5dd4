#!/bin/bash
# Checks the binary interface of the built libNetServer.so against the one
# released (abi/NetServer-<version>.abi, made by abidw from that release's
# library): additions pass, a removed or changed function or type fails.
#
#   check_abi.sh LIBRARY HEADER_DIR BASELINE.abi SUPPRESSIONS
#
# Both descriptions are made alike: the exported interface only, its types
# as the public headers of HEADER_DIR declare them, without the types the
# suppression file drops (abigail-tools: abidw, abidiff). To describe a new
# release: the same abidw command on that release's library.
set -euo pipefail
lib=$1
headers=$2
baseline=$3
suppressions=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/netserver-abi.XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "SKIPPED: $lib has no debug information (build type RelWithDebInfo or Debug is needed)"
  exit 77
fi

abidw --exported-interfaces-only --headers-dir "$headers" --drop-private-types --no-corpus-path \
  --no-comp-dir-path --no-show-locs --no-elf-needed --suppressions "$suppressions" --out-file "$work/built.abi" "$lib"

# Additions are reported, and allowed.
abidiff --suppressions "$suppressions" "$baseline" "$work/built.abi" >"$work/all.txt" || true
rc=0
abidiff --no-added-syms --suppressions "$suppressions" "$baseline" "$work/built.abi" >"$work/diff.txt" || rc=$?
if ((rc != 0)); then
  echo "FAILED: the interface of $(basename "$lib") differs from $(basename "$baseline") by more than additions (abidiff $rc):"
  cat "$work/diff.txt"
  exit 1
fi
added=$(grep -c '^  \[A\]' "$work/all.txt" || true)
echo "ABI of $(basename "$lib") keeps $(basename "$baseline"): nothing removed or changed, $added added:"
grep '^  \[A\]' "$work/all.txt" || true

# The comparison sees the built library: seen from the other side, its
# additions are removals and must fail.
if ((added > 0)) && abidiff --no-added-syms --suppressions "$suppressions" "$work/built.abi" "$baseline" >/dev/null; then
  echo "FAILED: abidiff does not see the additions of the built library as removals the other way round"
  exit 1
fi
