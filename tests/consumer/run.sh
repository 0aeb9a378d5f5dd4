#!/bin/bash
# Installs the built library into a temporary prefix and builds hosts
# against it: the C++ host with find_package and with pkg-config, and the C
# echo example (C99) with pkg-config. Native builds run the C++ hosts. Cross
# builds check the Windows deployment: the runtime DLLs beside NetServer.dll,
# the DLL stripped with its debug information beside it, and the C++ host
# running under Wine from the installed bin directory with nothing else on
# its DLL search path.
#
#   run.sh BUILD_DIR [TOOLCHAIN_FILE]
set -euo pipefail
build=$1
toolchain=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/netserver-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for header in NetServer.h NetServerC.h NetServerApi.h NetServerOptions.h; do
  test -f "$prefix/include/NetServer/$header" || { echo "not installed: include/NetServer/$header"; exit 1; }
done

# 1. find_package
args=(-S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release)
[[ -n $toolchain ]] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >/dev/null
cmake --build "$work/cmake" >/dev/null

# 2. pkg-config, with only the installed prefix on the include path
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs NetServer)
c_flags=(-std=c99 -Wall -Wextra -pedantic -Werror)
if [[ -z $toolchain ]]; then
  g++ -std=c++17 "$here/host.cpp" $flags -Wl,-rpath,"$prefix/lib" -o "$work/host_pc"
  gcc "${c_flags[@]}" "$source_dir/examples/c_echo.c" $flags -o "$work/c_echo"
  LD_LIBRARY_PATH="$prefix/lib" "$work/cmake/consumer_host"
  "$work/host_pc"
  exit 0
fi

export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
i686-w64-mingw32-g++-posix -std=c++17 "$here/host.cpp" $flags -o "$work/host_pc.exe"
i686-w64-mingw32-gcc-posix "${c_flags[@]}" "$source_dir/examples/c_echo.c" $flags -o "$work/c_echo.exe"

# 3. Windows deployment
bin=$prefix/bin
for dll in NetServer.dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll NetServer.dll.debug; do
  test -f "$bin/$dll" || { echo "not installed: bin/$dll"; exit 1; }
done
sections=$(i686-w64-mingw32-objdump -h "$bin/NetServer.dll")
if grep -q '\.debug_' <<<"$sections"; then
  echo "bin/NetServer.dll still holds debug information"
  exit 1
fi
grep -q '\.gnu_debuglink' <<<"$sections" || { echo "bin/NetServer.dll has no link to NetServer.dll.debug"; exit 1; }
grep -q '\.debug_info' < <(i686-w64-mingw32-objdump -h "$bin/NetServer.dll.debug") ||
  { echo "bin/NetServer.dll.debug holds no debug information"; exit 1; }

# The host goes into the installed bin directory and runs from there; the
# compiler's DLL directories are kept off Wine's search path.
cp "$work/cmake/consumer_host.exe" "$bin/"
(cd "$work" && env -u WINEPATH NETSERVER_WINE_OWN_DLLS=1 NETSERVER_WINEPREFIX="$build/wine-prefix" \
  "$source_dir/cmake/wine-run.sh" "$bin/consumer_host.exe")
echo "consumer ok (Windows: hosts built, installed DLL $(stat -c %s "$bin/NetServer.dll") bytes, host ran from the install tree)"
