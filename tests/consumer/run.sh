#!/bin/bash
# Hosts built against NetServer as users get it, and run.
#
#   run.sh package  BUILD_DIR [TOOLCHAIN_FILE]
#   run.sh variants BUILD_DIR [TOOLCHAIN_FILE]
#
# package: the build's package, made by cpack in BUILD_DIR: on Linux the
#   .deb, unpacked into a scratch root (dpkg-deb -x); in a cross build the
#   Windows ZIP, unpacked. Checks its files, builds the C++ echo host
#   (host.cpp) with find_package and with pkg-config and the C echo example
#   (C99) against it, and checks each with tests/echo_check.py; on Linux
#   also the packaged Python example. On Windows every host runs from the
#   package's bin directory with nothing else on its DLL search path.
# variants: a sub-build of the library alone (Release) in
#   BUILD_DIR/variants, installed and used the same way. Linux: the static
#   library (BUILD_SHARED_LIBS=OFF). Windows: first NETSERVER_STATIC_RUNTIME,
#   whose NetServer.dll must import system DLLs only and whose C host runs
#   from the bin directory alone; then the same tree as a static library
#   (the objects stay, only the library is made again).
#
# Environment: PYTHON runs echo_check.py (default python3); JOBS is the
# sub-build's parallelism (default 4).
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
toolchain=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
python=${PYTHON:-python3}
echo_check=$source_dir/tests/echo_check.py
work=$(mktemp -d "${TMPDIR:-/tmp}/netserver-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

fail() {
  echo "FAILED: $*"
  exit 1
}

cross_args=()
if [[ -n $toolchain ]]; then
  cross_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  cc=i686-w64-mingw32-gcc-posix cxx=i686-w64-mingw32-g++-posix exe=.exe objdump=i686-w64-mingw32-objdump
else
  cc=gcc cxx=g++ exe=
fi

# --- checks of files -----------------------------------------------------------
need_files() { # ROOT FILE...
  local root=$1 file
  shift
  for file in "$@"; do
    [[ -e $root/$file ]] || fail "not in the package: $file"
  done
}

# Windows DLLs every Windows system has.
system_dll() {
  [[ ${1,,} =~ ^(kernel32|msvcrt|ws2_32|mswsock|advapi32|user32|ntdll|shell32|ole32|bcrypt|api-ms-win-.*)\.dll$ ]]
}

# Every DLL that FILE imports is a system DLL or lies in DIR, and so on for
# those (Windows). ONLY_SYSTEM=1: system DLLs only.
check_imports() { # FILE DIR
  local file=$1 dir=$2 dll
  for dll in $("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    system_dll "$dll" && continue
    [[ ${ONLY_SYSTEM:-0} == 1 ]] && fail "$(basename "$file") imports $dll, not a system DLL"
    [[ -f $dir/$dll ]] || fail "$(basename "$file") imports $dll, which is not beside it"
    check_imports "$dir/$dll" "$dir"
  done
}

# No debug information left in a stripped Windows binary.
check_stripped_pe() { # FILE
  ! "$objdump" -h "$1" | grep -q '\.debug_' || fail "$(basename "$1") is not stripped"
}

# --- hosts -------------------------------------------------------------------------
# Builds the hosts against PREFIX into DIR: with find_package (DIR/cmake)
# and with pkg-config (DIR/host_pc, DIR/c_echo_pc). CMAKE_ARGS may follow.
build_hosts() { # PREFIX DIR [CMAKE_ARGS...]
  local prefix=$1 dir=$2
  shift 2
  local c_only=0 arg
  for arg in "$@"; do [[ $arg == -DCONSUMER_C_ONLY=ON ]] && c_only=1; done
  cmake -S "$here" -B "$dir/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release "${cross_args[@]}" "$@" \
    >"$dir.configure.log" || { cat "$dir.configure.log"; fail "configuring the hosts against $prefix"; }
  cmake --build "$dir/cmake" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; fail "building the hosts"; }

  # pkg-config, with only the installed prefix on the include path; a
  # static library's hosts ask for what it links (--static).
  local pc=(env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config)
  local static=() rpath=()
  [[ -f $prefix/lib/libNetServer.a ]] && static=(--static)
  [[ -z $toolchain && -z ${static[*]} ]] && rpath=(-Wl,-rpath,"$prefix/lib")
  local flags
  flags=$("${pc[@]}" "${static[@]}" --cflags --libs NetServer) || fail "pkg-config finds no NetServer in $prefix"
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$source_dir/examples/c_echo.c" $flags "${rpath[@]}" -o "$dir/c_echo_pc$exe"
  # Server.hpp uses only the C interface: built in every form, also C_ONLY.
  # On Windows with a C++ runtime of its own (-static), so it runs beside a
  # DLL that has its own too; the DLL's import library is then named by
  # its file, which -static would not look for.
  local cpp_flags=$flags cpp_static=()
  if [[ -n $toolchain ]]; then
    cpp_static=(-static)
    [[ -f $prefix/lib/libNetServer.dll.a ]] && cpp_flags=${flags/-lNetServer/-l:libNetServer.dll.a}
  fi
  "$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror "$source_dir/examples/cpp_echo_host.cpp" $cpp_flags \
    "${cpp_static[@]}" "${rpath[@]}" -o "$dir/cpp_echo_pc$exe"
  ((c_only)) || "$cxx" -std=c++17 "$here/host.cpp" $flags "${rpath[@]}" -o "$dir/host_pc$exe"
}

# Checks an echo host from the outside. Windows: OWN_DLLS=1 runs it with
# only the DLLs beside it.
echo_run() { # PROGRAM [ARGS...]
  if [[ -n $toolchain ]]; then
    (cd "$work" && env -u WINEPATH NETSERVER_WINE_OWN_DLLS="${OWN_DLLS:-0}" NETSERVER_WINEPREFIX="$build/wine-prefix" \
      "$python" "$echo_check" "$source_dir/cmake/wine-run.sh" "$@") || fail "echo check of $(basename "$1")"
  else
    (cd "$work" && "$python" "$echo_check" "$@") || fail "echo check of $(basename "$1")"
  fi
}

# Builds the hosts against PREFIX and checks them. Windows: the hosts that
# use the DLL run from BIN (OWN_DLLS=1 there), those of a static library
# where they were built.
hosts_echo() { # PREFIX NAME [CMAKE_ARGS...]
  local prefix=$1 dir=$work/$2 host
  shift 2
  mkdir -p "$dir"
  build_hosts "$prefix" "$dir" "$@"
  local hosts=("$dir/cmake/consumer_c_echo$exe" "$dir/c_echo_pc$exe" "$dir/cmake/consumer_cpp_echo$exe"
    "$dir/cpp_echo_pc$exe")
  [[ -f $dir/cmake/consumer_host$exe ]] && hosts+=("$dir/cmake/consumer_host$exe" "$dir/host_pc$exe")
  for host in "${hosts[@]}"; do
    if [[ -n $toolchain && -f $prefix/bin/NetServer.dll ]]; then
      cp "$host" "$prefix/bin/"
      host=$prefix/bin/$(basename "$host")
    fi
    if [[ -z $toolchain && ! -f $prefix/lib/libNetServer.a ]]; then
      LD_LIBRARY_PATH="$prefix/lib" echo_run "$host"
    else
      echo_run "$host"
    fi
  done
  echo "hosts ok against $prefix: ${hosts[*]##*/}"
}

headers=(NetServer.h NetServerC.h NetServerApi.h NetServerOptions.h NetServerStats.h NetServerVersion.h Server.hpp)

# --- package ----------------------------------------------------------------------
run_package() {
  if [[ -z $toolchain ]]; then
    (cd "$build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
    local deb
    deb=$(ls "$build"/netserver_"$version"_*.deb) || fail "cpack made no .deb"
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "the .deb is not version $version"
    dpkg-deb -x "$deb" "$work/root"
    local usr=$work/root/usr
    need_files "$usr" "${headers[@]/#/include/NetServer/}" lib/libNetServer.so lib/libNetServer.so."$version" \
      lib/cmake/NetServer/NetServerConfig.cmake lib/cmake/NetServer/NetServerConfigVersion.cmake \
      lib/pkgconfig/NetServer.pc bin/netclient share/NetServer/examples/c_echo.c \
      share/NetServer/examples/cpp_echo_host.cpp share/NetServer/examples/python/echo_host.py share/NetServer/examples/python/netserver.py
    grep -q '^prefix=' "$usr/lib/pkgconfig/NetServer.pc" || fail "NetServer.pc has no prefix"
    ! readelf -S "$usr/lib/libNetServer.so.$version" | grep -q '\.debug_info' || fail "the packaged library is not stripped"
    # Its copies of spdlog and fmt are inside it.
    ! readelf -d "$usr/lib/libNetServer.so.$version" | grep -qE 'NEEDED.*lib(spdlog|fmt)' ||
      fail "the packaged library needs libspdlog or libfmt"
    "$usr/bin/netclient" --version | grep -qF "$version" || fail "the packaged netclient does not run"
    hosts_echo "$usr" deb
    echo_run "$python" "$usr/share/NetServer/examples/python/echo_host.py" --library "$usr/lib/libNetServer.so" \
      --log-dir "$work/python-log"
    echo "package ok: $(basename "$deb"), $(stat -c %s "$deb") bytes"
    return
  fi

  (cd "$build" && cpack -G ZIP >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G ZIP"; }
  local zip=$build/NetServer-$version-win32.zip
  [[ -f $zip ]] || fail "cpack made no $(basename "$zip")"
  (cd "$work" && cmake -E tar xf "$zip")
  local top=$work/NetServer-$version-win32 bin
  bin=$top/bin
  need_files "$top" "${headers[@]/#/include/NetServer/}" bin/NetServer.dll bin/NetServer.dll.debug bin/netclient.exe \
    lib/libNetServer.dll.a lib/cmake/NetServer/NetServerConfig.cmake lib/pkgconfig/NetServer.pc \
    share/NetServer/examples/c_echo.c share/NetServer/examples/cpp_echo_host.cpp \
    share/NetServer/examples/python/echo_host.py
  local file
  for file in "$bin"/*.dll "$bin"/*.exe; do
    check_stripped_pe "$file"
  done
  "$objdump" -h "$bin/NetServer.dll" | grep -q '\.gnu_debuglink' || fail "NetServer.dll has no link to NetServer.dll.debug"
  "$objdump" -h "$bin/NetServer.dll.debug" | grep -q '\.debug_info' || fail "NetServer.dll.debug holds no debug information"
  check_imports "$bin/NetServer.dll" "$bin"
  check_imports "$bin/netclient.exe" "$bin"
  OWN_DLLS=1 hosts_echo "$top" zip
  echo "package ok: $(basename "$zip") $(stat -c %s "$zip") bytes; bin/: $(cd "$bin" && stat -c '%n %s' *.dll *.exe | tr '\n' ' ')"
}

# --- variants ---------------------------------------------------------------------
# Configures, builds and installs the library alone from the source tree.
sub_build() { # NAME CMAKE_ARGS...
  local name=$1 dir=$build/variants
  shift
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DNETSERVER_BUILD_TESTS=OFF \
    -DNETSERVER_BUILD_EXAMPLES=OFF "${cross_args[@]}" "$@" >"$work/$name.configure.log" ||
    { cat "$work/$name.configure.log"; fail "configuring the $name build"; }
  cmake --build "$dir" --parallel "${JOBS:-4}" >"$work/$name.build.log" 2>&1 ||
    { cat "$work/$name.build.log"; fail "building the $name library"; }
  cmake --install "$dir" --prefix "$work/$name" >/dev/null
}

run_variants() {
  local started=$SECONDS
  if [[ -n $toolchain ]]; then
    sub_build static-runtime -DBUILD_SHARED_LIBS=ON -DNETSERVER_STATIC_RUNTIME=ON
    local bin=$work/static-runtime/bin
    ls "$bin"/lib*.dll >/dev/null 2>&1 && fail "runtime DLLs installed beside a DLL with its own runtime: $(ls "$bin")"
    ONLY_SYSTEM=1 check_imports "$bin/NetServer.dll" "$bin"
    echo "static runtime: NetServer.dll $(stat -c %s "$bin/NetServer.dll") bytes, imports" \
      $("$objdump" -p "$bin/NetServer.dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
    # Only the C interface is safe with a runtime of the DLL's own. A C
    # host needs no C++ runtime DLL either: the bin directory alone runs it.
    OWN_DLLS=1 hosts_echo "$work/static-runtime" static-runtime -DCONSUMER_C_ONLY=ON
    echo "static runtime: $((SECONDS - started)) s"
  fi
  sub_build static -DBUILD_SHARED_LIBS=OFF -DNETSERVER_STATIC_RUNTIME=OFF
  need_files "$work/static" lib/libNetServer.a "${headers[@]/#/include/NetServer/}"
  [[ -z $(ls "$work/static/bin" 2>/dev/null) ]] || fail "a static build installed programs or DLLs: $(ls "$work/static/bin")"
  hosts_echo "$work/static" static
  echo "variants ok in $((SECONDS - started)) s"
}

case $mode in
  package) run_package ;;
  variants) run_variants ;;
  *) fail "unknown mode $mode (package, variants)" ;;
esac
