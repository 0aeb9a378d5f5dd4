#!/bin/bash
# Runs a Windows console program of the cross build under Wine and exits
# with the program's own exit code. The toolchain file makes this the
# CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs every Windows test through it.
#
#   cmake/wine-run.sh PROGRAM.exe [ARGS...]
#   cmake/wine-run.sh --init           # only create the Wine prefix
#
# Wine prefix: one per build directory, <build>/wine-prefix, where <build>
# is the nearest directory above PROGRAM that holds CMakeCache.txt (or the
# working directory, for --init). NETSERVER_WINEPREFIX overrides it. The
# prefix is created once (wineboot), under a lock so that parallel tests
# never race; a half-made prefix is thrown away and made again.
#
# Runtime DLLs: the MinGW C++ runtime (libstdc++-6.dll, libgcc_s_dw2-1.dll,
# libwinpthread-1.dll) is found through WINEPATH, straight from the
# compiler's directories; NETSERVER_WINE_OWN_DLLS=1 leaves them out, so a
# program finds only the DLLs beside it (the install-tree test).
#
# Private network namespace (NETSERVER_NETNS=1, set by netns-run.sh): Wine
# creates sockets inside wineserver, so the program's sockets live in the
# namespace of its wineserver, not in its own. Inside a private namespace
# the program therefore gets a private copy of the prefix (hard links, plus
# real copies of the files Wine rewrites), whose wineserver is started from
# inside the namespace and is stopped again before this script exits.
#
# Works as root, without a display and without standard input. Set
# NETSERVER_WINEDEBUG (default -all) to see Wine's own diagnostics.
set -uo pipefail

readonly INIT_LOCK_WAIT=900   # seconds a test may wait for another one's initialisation
readonly INIT_TIME_LIMIT=600  # seconds wineboot may take

die() {
  echo "wine-run.sh: $*" >&2
  exit 125
}

command -v wine >/dev/null 2>&1 || die "wine is not installed (apt-get install wine wine32:i386)"

init_only=0
if [[ ${1:-} == --init ]]; then
  init_only=1
  shift
elif [[ $# -lt 1 ]]; then
  die "usage: wine-run.sh PROGRAM.exe [ARGS...] | wine-run.sh --init"
fi

# --- where the prefix lives -------------------------------------------------
find_build_dir() {
  local dir=$1
  while [[ -n $dir && $dir != / ]]; do
    [[ -f $dir/CMakeCache.txt ]] && { printf '%s\n' "$dir"; return 0; }
    dir=$(dirname "$dir")
  done
  return 1
}

if [[ -n ${NETSERVER_WINEPREFIX:-} ]]; then
  prefix=$NETSERVER_WINEPREFIX
else
  if ((init_only)); then
    start=$PWD
  else
    start=$(cd "$(dirname "$1")" 2>/dev/null && pwd) || die "no such program: $1"
  fi
  build_dir=$(find_build_dir "$start") || die "no CMake build directory above $start; set NETSERVER_WINEPREFIX"
  prefix=$build_dir/wine-prefix
fi
[[ $prefix == /* ]] || prefix=$PWD/$prefix

# --- environment ------------------------------------------------------------
export WINEPREFIX=$prefix
export WINEARCH=win32
export WINEDEBUG=${NETSERVER_WINEDEBUG:--all}
# No Mono or Gecko installers, no menu entries written into $HOME.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Console programs only: never try to reach a display.
unset DISPLAY WAYLAND_DISPLAY
export HOME=${HOME:-$(dirname "$prefix")}

# Directories of the compiler's runtime DLLs, as Windows paths on drive Z:.
dll_dirs=()
runtime_dlls=(libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
[[ ${NETSERVER_WINE_OWN_DLLS:-0} == 1 ]] && runtime_dlls=()
for dll in "${runtime_dlls[@]}"; do
  path=$(i686-w64-mingw32-g++-posix -print-file-name="$dll" 2>/dev/null) || path=
  [[ $path == /* && -f $path ]] && dll_dirs+=("$(cd "$(dirname "$path")" && pwd -P)")
done
[[ ${NETSERVER_WINE_OWN_DLLS:-0} == 1 ]] || dll_dirs+=(/usr/lib/gcc/i686-w64-mingw32/12-posix /usr/i686-w64-mingw32/lib)
winepath=
declare -A seen=()
for dir in "${dll_dirs[@]}"; do
  [[ -d $dir && -z ${seen[$dir]:-} ]] || continue
  seen[$dir]=1
  winepath+="${winepath:+;}Z:${dir//\//\\}"
done
export WINEPATH="$winepath${WINEPATH:+;$WINEPATH}"

# Tests never read standard input; give Wine a valid one when there is none.
{ : <&0; } 2>/dev/null || exec </dev/null

# --- one-time prefix creation -------------------------------------------------
readonly READY_MARK=.netserver-prefix-ready
init_prefix() {
  [[ -f $prefix/$READY_MARK ]] && return 0
  mkdir -p "$(dirname "$prefix")" || die "cannot create $(dirname "$prefix")"
  exec 9>"$prefix.lock" || die "cannot open $prefix.lock"
  flock -w "$INIT_LOCK_WAIT" 9 || die "timed out waiting for the Wine prefix lock $prefix.lock"
  if [[ ! -f $prefix/$READY_MARK ]]; then
    local log=$prefix.init.log started=$SECONDS
    echo "wine-run.sh: creating the Wine prefix $prefix (once per build directory)" >&2
    rm -rf "$prefix"
    # wineboot's helper processes get no terminal or pipe of ours.
    if ! timeout "$INIT_TIME_LIMIT" wineboot -i </dev/null >"$log" 2>&1; then
      cat "$log" >&2
      die "wineboot -i failed; see $log"
    fi
    timeout "$INIT_TIME_LIMIT" wineserver -w </dev/null >>"$log" 2>&1
    [[ -d $prefix/drive_c ]] || { cat "$log" >&2; die "wineboot made no prefix in $prefix"; }
    touch "$prefix/$READY_MARK"
    echo "wine-run.sh: Wine prefix ready after $((SECONDS - started)) s" >&2
  fi
  exec 9>&-
}

# The prefix is made from outside any private namespace of ours, or it is
# made inside one and its wineserver has ended by the time init_prefix
# returns (wineserver -w), so the shared prefix never keeps a server that
# lives in a test's namespace.
init_prefix
((init_only)) && exit 0

program=$1
shift

if [[ ${NETSERVER_NETNS:-} != 1 ]]; then
  # exec: the program's exit code is ours, and a signal from ctest (time
  # limit) reaches Wine directly.
  exec wine "$program" "$@"
fi

# --- inside a private network namespace: private prefix and wineserver -------
private=$(mktemp -d "$prefix.netns.XXXXXX") || die "cannot create a private prefix next to $prefix"
cleanup() {
  WINEPREFIX=$private wineserver -k >/dev/null 2>&1
  WINEPREFIX=$private timeout 30 wineserver -w >/dev/null 2>&1
  rm -rf "$private"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
# Hard links for the bulk of the prefix; the top-level files (registry,
# timestamps, the server directory name) are real copies because Wine
# rewrites them.
if ! cp -al "$prefix/." "$private/" 2>/dev/null; then
  rm -rf "$private" && mkdir "$private" && cp -a "$prefix/." "$private/" || die "cannot copy $prefix"
fi
for file in "$prefix"/* "$prefix"/.[!.]*; do
  [[ -f $file && ! -L $file ]] || continue
  rm -f "$private/${file##*/}" && cp -p "$file" "$private/" || die "cannot copy $file"
done
export WINEPREFIX=$private
wine "$program" "$@"
exit $?
