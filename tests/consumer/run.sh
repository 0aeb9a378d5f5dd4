#!/bin/bash
# Installs the built library into a temporary prefix and builds a tiny host
# against it twice: with find_package and with pkg-config. Native builds
# also run both hosts.
#
#   run.sh BUILD_DIR [TOOLCHAIN_FILE]
set -euo pipefail
build=$1
toolchain=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/netserver-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/NetServer/NetServer.h"

# 1. find_package
args=(-S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release)
[[ -n $toolchain ]] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >/dev/null
cmake --build "$work/cmake" >/dev/null

# 2. pkg-config, with only the installed prefix on the include path
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs NetServer)
if [[ -n $toolchain ]]; then
  export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
  i686-w64-mingw32-g++-posix -std=c++17 "$here/host.cpp" $flags -o "$work/host_pc.exe"
  echo "consumer ok (cross build: find_package and pkg-config hosts built)"
else
  g++ -std=c++17 "$here/host.cpp" $flags -Wl,-rpath,"$work/prefix/lib" -o "$work/host_pc"
  LD_LIBRARY_PATH="$work/prefix/lib" "$work/cmake/consumer_host"
  "$work/host_pc"
fi
