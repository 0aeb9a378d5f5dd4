#!/bin/bash
# Runs the commands the README shows, so that they stay true: every fenced
# block that follows a line "<!-- check-readme -->" is run, in the order of
# the README, by bash -euo pipefail in a scratch copy of the working tree
# (the files git knows of, committed or not), with HOME in the scratch
# directory. Also checks that the version the README names is the header's.
#
#   bash scripts/check-readme.sh [README]
#
# Environment:
#   README_BLOCK_SECONDS=N  time limit of one block (default 600)
#   JOBS=N                  what nproc answers inside the blocks (default:
#                           the real nproc), so -j"$(nproc)" is bounded
#   README_CMAKE_ARGS="..." cache options for a first configure of the
#                           copy's build tree (cmake -S . -B build ARGS)
#                           before the blocks run; the blocks' own
#                           configure then re-runs it and keeps them. For
#                           CI, which builds and runs the tests in its own
#                           stages: -DBUILD_TESTING=OFF leaves the test
#                           programs (most of the build) out of this one.
#                           Default: none, the blocks build from nothing.
# Exits non-zero at the first block that fails or runs out of time.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readme=${1:-$repo/README.md}
limit=${README_BLOCK_SECONDS:-600}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/netserver-readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The version line.
header=$repo/NetServer/NetServerVersion.h
version=$(for part in MAJOR MINOR PATCH; do sed -n "s/^#define NETSERVER_VERSION_$part \([0-9]*\)$/\1/p" "$header"; done | paste -sd.)
grep -qF "Version $version " "$readme" || { echo "FAILED: README does not name version $version (NetServerVersion.h)"; exit 1; }

# The marked blocks, one file each: block-N.sh, its README line first.
mkdir -p "$scratch/blocks"
awk -v dir="$scratch/blocks" '
  /^<!-- check-readme -->$/ { marked = 1; next }
  marked && /^```/ { marked = 0; inside = 1; n++; file = sprintf("%s/block-%02d.sh", dir, n); print "# README line " NR > file; next }
  inside && /^```/ { inside = 0; close(file); next }
  inside { print > file; next }
  marked && NF { marked = 0 }
' "$readme"
blocks=("$scratch"/blocks/block-*.sh)
[[ -f ${blocks[0]} ]] || { echo "FAILED: no block of $readme is marked <!-- check-readme -->"; exit 1; }

mkdir -p "$scratch/src" "$scratch/home" "$scratch/bin"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$scratch/src")
if [[ -n ${JOBS:-} ]]; then
  printf '#!/bin/sh\necho %s\n' "$JOBS" >"$scratch/bin/nproc"
  chmod +x "$scratch/bin/nproc"
fi

if [[ -n ${README_CMAKE_ARGS:-} ]]; then
  read -r -a cmake_args <<<"$README_CMAKE_ARGS"
  echo "=== first configure of the copy: cmake -S . -B build ${cmake_args[*]}"
  (cd "$scratch/src" && HOME=$scratch/home PATH=$scratch/bin:$PATH cmake -S . -B build "${cmake_args[@]}" >"$scratch/preconfigure.log" 2>&1) ||
    { cat "$scratch/preconfigure.log"; echo "FAILED: the first configure of the copy"; exit 1; }
fi

started=$SECONDS
for block in "${blocks[@]}"; do
  where=$(head -n 1 "$block")
  echo "=== ${where#\# }"
  sed 1d "$block"
  t0=$SECONDS
  rc=0
  (cd "$scratch/src" && HOME=$scratch/home PATH=$scratch/bin:$PATH timeout --kill-after=10 "$limit" \
    bash -euo pipefail "$block") || rc=$?
  if ((rc != 0)); then
    ((rc == 124)) && echo "FAILED: the block of ${where#\# } ran out of its $limit s" ||
      echo "FAILED: the block of ${where#\# } exited with $rc"
    exit 1
  fi
  echo "--- ok in $((SECONDS - t0)) s"
done
echo "README: ${#blocks[@]} blocks ran in $((SECONDS - started)) s"
