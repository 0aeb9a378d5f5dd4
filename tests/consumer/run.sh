#!/bin/bash
# Hosts built against NetServer as users get it, and run.
#
#   run.sh package       BUILD_DIR [TOOLCHAIN_FILE]
#   run.sh variants      BUILD_DIR [TOOLCHAIN_FILE]
#   run.sh msvc          BUILD_DIR TOOLCHAIN_FILE
#   run.sh other-runtime BUILD_DIR TOOLCHAIN_FILE
#
# package: the build's package, made by cpack in BUILD_DIR: on Linux the
#   .deb, unpacked into a scratch root (dpkg-deb -x); in a cross build the
#   Windows ZIP, unpacked. Checks its files, builds the C++ echo host
#   (host.cpp) with find_package and with pkg-config and the C echo example
#   (C99) against it, and checks each with tests/echo_check.py; on Linux
#   also the packaged Python example. On Windows every host runs with
#   nothing else on its DLL search path: the hosts of the C interface from
#   the package's bin directory (NetServer.dll alone), those of CNetServer
#   from cxx/bin (NetServerCxx.dll with its runtime DLLs).
# variants: a sub-build of the library alone (Release) in
#   BUILD_DIR/variants, installed and used the same way. Linux: the static
#   library (BUILD_SHARED_LIBS=OFF). Windows: first without
#   NETSERVER_STATIC_RUNTIME, whose one NetServer.dll has both interfaces
#   and its runtime DLLs beside it; then the same tree as a static library
#   (the objects stay, only the library is made again).
# msvc (Windows): a C host (msvc_host.c) built as an MSVC-ABI program by
#   clang --target=i686-pc-windows-msvc and lld-link, against the ZIP by
#   the commands of README's block after "<!-- msvc-host -->", run from a
#   directory with NetServer.dll alone. It links no C runtime: the commands
#   get -ffreestanding, and /nodefaultlib with its own entry point and a
#   kernel32 import library made here. Skipped (77) without clang, lld-link
#   or llvm-dlltool.
# other-runtime (Windows): NetServer.dll of the ZIP beside the other
#   libstdc++-6.dll and libgcc_s_dw2-1.dll of the same names (mingw-w64's
#   win32 thread model), with a C host, a Server.hpp host with a runtime of
#   its own and one built by that other compiler on that runtime: all must
#   echo. Skipped (77) without that compiler.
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

skip() {
  echo "SKIPPED: $*"
  exit 77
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
  # The host of CNetServer links the DLL that has it, where there are two.
  local cxx_flags=$flags
  if [[ -f $prefix/lib/pkgconfig/NetServerCxx.pc ]]; then
    cxx_flags=$("${pc[@]}" --cflags --libs NetServerCxx) || fail "pkg-config finds no NetServerCxx in $prefix"
  fi
  ((c_only)) || "$cxx" -std=c++17 "$here/host.cpp" $cxx_flags "${rpath[@]}" -o "$dir/host_pc$exe"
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
      local bin=$prefix/bin
      [[ $host == */*host_pc$exe || $host == */consumer_host$exe ]] && [[ -d $prefix/cxx/bin ]] && bin=$prefix/cxx/bin
      cp "$host" "$bin/"
      host=$bin/$(basename "$host")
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

  [[ $(sed -n 's/^NETSERVER_STATIC_RUNTIME:BOOL=//p' "$build/CMakeCache.txt") == ON ]] ||
    skip "the package test checks the default package (NETSERVER_STATIC_RUNTIME=ON); variants_test builds the other"
  unpack_zip
  local bin=$top/bin cxx_bin=$top/cxx/bin
  need_files "$top" "${headers[@]/#/include/NetServer/}" bin/NetServer.dll bin/netclient.exe \
    cxx/bin/NetServerCxx.dll lib/NetServer.def lib/NetServer.lib lib/libNetServer.dll.a lib/libNetServerCxx.dll.a \
    lib/cmake/NetServer/NetServerConfig.cmake lib/pkgconfig/NetServer.pc lib/pkgconfig/NetServerCxx.pc \
    share/NetServer/examples/c_echo.c share/NetServer/examples/cpp_echo_host.cpp \
    share/NetServer/examples/python/echo_host.py
  # bin/ is what a host ships: the DLL and the client, nothing else.
  [[ $(cd "$bin" && ls | tr '\n' ' ') == "NetServer.dll netclient.exe " ]] ||
    fail "bin/ holds more than NetServer.dll and netclient.exe: $(ls "$bin")"
  local file
  for file in "$bin"/*.dll "$bin"/*.exe "$cxx_bin"/*.dll; do
    check_stripped_pe "$file"
  done
  # The debug information is in an archive of its own, with the same top
  # directory, and each stripped DLL links to its file there by name and
  # checksum.
  [[ ! -e $top/debug ]] || fail "the ZIP holds debug/: $(ls "$top/debug")"
  local debug_zip=${zip%.zip}-debug.zip
  [[ -f $debug_zip ]] || fail "cpack made no $(basename "$debug_zip")"
  mkdir -p "$work/debug-zip"
  (cd "$work/debug-zip" && cmake -E tar xf "$debug_zip")
  local debug=$work/debug-zip/$(basename "$top")/debug
  [[ $(cd "$debug/.." && find . -type f | sort | tr '\n' ' ') == "./debug/NetServer.dll.debug ./debug/NetServerCxx.dll.debug " ]] ||
    fail "the debug archive holds other files: $(cd "$debug/.." && find . -type f)"
  local dll
  for dll in "$bin/NetServer.dll" "$cxx_bin/NetServerCxx.dll"; do
    local name
    name=$(basename "$dll")
    "$objdump" -h "$debug/$name.debug" | grep -q '\.debug_info' || fail "debug/$name.debug holds no debug information"
    i686-w64-mingw32-objcopy --dump-section .gnu_debuglink="$work/$name.link" "$dll" "$work/$name.unused" ||
      fail "$name has no link to its debug file"
    "$python" - "$work/$name.link" "$debug/$name.debug" <<'CHECK' || fail "the link of $name does not name debug/$name.debug"
import os, struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")].decode()
(crc,) = struct.unpack_from("<I", link, (len(name) + 4) & ~3)  # after the name, its NUL and padding to 4
sys.exit(name != os.path.basename(sys.argv[2]) or crc != zlib.crc32(open(sys.argv[2], "rb").read()))
CHECK
  done
  # NetServer.dll has its runtime inside: system DLLs only, and no member
  # of CNetServer, whose std::string would be of another runtime.
  ONLY_SYSTEM=1 check_imports "$bin/NetServer.dll" "$bin"
  ONLY_SYSTEM=1 check_imports "$bin/netclient.exe" "$bin"
  ! exports "$bin/NetServer.dll" | grep -q '^_Z' || fail "NetServer.dll exports C++ names: $(exports "$bin/NetServer.dll" | grep '^_Z' | head -3)"
  exports "$cxx_bin/NetServerCxx.dll" | grep -q '^_ZN10CNetServer5StartEv$' || fail "NetServerCxx.dll does not export CNetServer"
  check_imports "$cxx_bin/NetServerCxx.dll" "$cxx_bin"
  # The shipped .def is NetServer.dll's, and its import library for MSVC
  # names the plain exports.
  [[ $(def_names "$top/lib/NetServer.def") == $(exports "$bin/NetServer.dll" | sort) ]] ||
    fail "lib/NetServer.def is not the export list of bin/NetServer.dll"
  check_readme_sizes "$top" "$work/debug-zip/$(basename "$top")" "$(dirname "$zip")"
  OWN_DLLS=1 hosts_echo "$top" zip
  echo "package ok: $(basename "$zip") $(stat -c %s "$zip") bytes, $(basename "$debug_zip") $(stat -c %s "$debug_zip") bytes;" \
    "bin/: $(cd "$bin" && stat -c '%n %s' * | tr '\n' ' ')" "cxx/bin/: $(cd "$cxx_bin" && stat -c '%n %s' * | tr '\n' ' ')"
}

# Every size that README's "Windows deployment" gives for a file, as
# "`FILE` (N MB" or "(N KB", is that file's in the package within 15%
# (the ZIPs by their names with <version>, other files below the
# package's or the debug archive's top, or by name in bin/ or cxx/bin/).
check_readme_sizes() { # TOP DEBUG_TOP ZIP_DIR
  "$python" - "$source_dir/README.md" "$version" "$@" <<'CHECK' || fail "README's sizes of the Windows package are stale"
import os, re, sys
readme, version, top, debug_top, zip_dir = sys.argv[1:]
text = open(readme, encoding="utf-8").read()
section = text[text.index("## Windows deployment\n"):]
section = section[:section.index("\n## ", 1)]
sizes = re.findall(r"`([^`]+)` \((\d+(?:\.\d+)?) (MB|KB)\b", section)
if not sizes:
    sys.exit("README's Windows deployment gives no size")
bad = False
for name, number, unit in sizes:
    name = name.replace("<version>", version)
    candidates = [os.path.join(zip_dir, name), os.path.join(top, name), os.path.join(debug_top, name),
                  os.path.join(top, "bin", name), os.path.join(top, "cxx", "bin", name)]
    path = next((c for c in candidates if os.path.isfile(c)), None)
    if path is None:
        print("README gives a size for %s, which is not in the package" % name)
        bad = True
        continue
    stated = float(number) * (1e6 if unit == "MB" else 1e3)
    actual = os.path.getsize(path)
    ok = 0.85 * stated <= actual <= 1.15 * stated
    bad |= not ok
    print("%s %s: README %s %s, package %.2f MB" % ("ok  " if ok else "DIFF", name, number, unit, actual / 1e6))
sys.exit(1 if bad else 0)
CHECK
}

# The names a DLL exports (Windows).
exports() { # DLL
  "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[ \t]*\[ *[0-9]+\]/ {print $NF}'
}

# The export names of a .def, without their stdcall suffix, sorted.
def_names() { # DEF
  sed -n '/^EXPORTS/,$p' "$1" | awk 'NF && $1 !~ /^;/ && $1 != "EXPORTS" {sub(/@[0-9]+$/, "", $1); print $1}' | sort
}

# Makes the Windows ZIP with cpack into a directory of this run (so that
# tests that make it at the same time do not meet) and unpacks it into
# $work. Sets zip (the ZIP) and top (its top directory).
zip=
top=
unpack_zip() {
  (cd "$build" && cpack -G ZIP -B "$work/cpack" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack -G ZIP"; }
  zip=$work/cpack/NetServer-$version-win32.zip
  [[ -f $zip ]] || fail "cpack made no $(basename "$zip")"
  (cd "$work" && cmake -E tar xf "$zip")
  top=$work/NetServer-$version-win32
}

# --- MSVC-ABI host ------------------------------------------------------------------
run_msvc() {
  [[ -n $toolchain ]] || fail "the msvc mode is for the Windows build"
  local clang lld_link llvm_dlltool
  clang=$(command -v clang-14 || command -v clang) || skip "no clang (install-deps.sh windows: clang-14)"
  lld_link=$(command -v lld-link || command -v lld-link-14) || skip "no lld-link (install-deps.sh windows: lld)"
  llvm_dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14) || skip "no llvm-dlltool (llvm-14)"
  unpack_zip
  local dir=$work/msvc
  mkdir -p "$dir"
  cp "$here/msvc_host.c" "$dir/host.c"
  # The host's own runtime instead of a C runtime: kernel32 alone.
  printf 'LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle@4\n  WriteFile@20\n  ReadFile@20\n  ExitProcess@4\n' >"$dir/kernel32.def"
  "$llvm_dlltool" -m i386 -k -d "$dir/kernel32.def" -l "$dir/kernel32.lib"
  # README's commands, each run as written with what this host adds.
  local recipe
  recipe=$(awk '/^<!-- msvc-host -->$/ { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside' "$source_dir/README.md")
  [[ -n $recipe ]] || fail "README has no block after <!-- msvc-host -->"
  local line ran=0
  while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] && continue
    line=${line%%  #*}
    case $line in
      "clang "*) line="${line/#clang /\"$clang\" } -ffreestanding -Wall -Wextra -Werror" ;;
      "lld-link "*) line="${line/#lld-link /\"$lld_link\" } /nodefaultlib /entry:host_start /subsystem:console kernel32.lib" ;;
    esac
    echo "+ $line"
    (cd "$dir" && NETSERVER=$top eval "$line") || fail "README's command failed: $line"
    ((++ran))
  done <<<"$recipe"
  ((ran >= 3)) || fail "README's MSVC block has $ran commands, not the compile, link and copy"
  [[ -f $dir/host.exe && -f $dir/NetServer.dll ]] || fail "README's commands made no host.exe beside NetServer.dll"
  # An MSVC-ABI program: no mingw runtime, no C runtime at all.
  local imports
  imports=$("$objdump" -p "$dir/host.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
  [[ $imports == "NetServer.dll kernel32.dll " ]] || fail "host.exe imports $imports, not NetServer.dll and kernel32.dll alone"
  rm "$dir/host.c"
  OWN_DLLS=1 echo_run "$dir/host.exe"
  echo "msvc ok: host.exe linked by $(basename "$lld_link") against lib/NetServer.lib, echoed beside NetServer.dll alone"
}

# --- the other runtime of the same file names ------------------------------------------
run_other_runtime() {
  [[ -n $toolchain ]] || fail "the other-runtime mode is for the Windows build"
  local other_cxx=i686-w64-mingw32-g++-win32
  command -v "$other_cxx" >/dev/null || skip "no $other_cxx (install-deps.sh windows: g++-mingw-w64-i686-win32)"
  local other_dir
  other_dir=$(dirname "$("$other_cxx" -print-file-name=libstdc++-6.dll)")
  [[ -f $other_dir/libstdc++-6.dll && -f $other_dir/libgcc_s_dw2-1.dll ]] || skip "$other_cxx has no libstdc++-6.dll"
  # That runtime lacks what the shared-runtime DLL imports (its threads),
  # else this would show nothing.
  ! exports "$other_dir/libstdc++-6.dll" | grep -qx '_ZNSt18condition_variableC1Ev' ||
    fail "$other_dir/libstdc++-6.dll has std::condition_variable: not the other runtime"
  unpack_zip
  local dir=$work/other-runtime
  mkdir -p "$dir"
  build_hosts "$top" "$dir" -DCONSUMER_C_ONLY=ON
  local flags
  flags=$(PKG_CONFIG_PATH="$top/lib/pkgconfig" PKG_CONFIG_LIBDIR="$top/lib/pkgconfig" pkg-config --cflags --libs NetServer)
  "$other_cxx" -std=c++17 -Wall -Wextra -pedantic -Werror "$here/runtime_host.cpp" $flags -o "$dir/runtime_host.exe"
  "$objdump" -p "$dir/runtime_host.exe" | grep -q 'DLL Name: libstdc++-6.dll' ||
    fail "runtime_host.exe does not use the other compiler's libstdc++-6.dll"
  local beside=$dir/beside
  mkdir -p "$beside"
  cp "$top/bin/NetServer.dll" "$other_dir/libstdc++-6.dll" "$other_dir/libgcc_s_dw2-1.dll" "$dir/c_echo_pc.exe" \
    "$dir/cpp_echo_pc.exe" "$dir/runtime_host.exe" "$beside/"
  local host
  for host in c_echo_pc.exe cpp_echo_pc.exe runtime_host.exe; do
    OWN_DLLS=1 echo_run "$beside/$host"
  done
  echo "other runtime ok: $(cd "$beside" && ls | tr '\n' ' ')"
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
    # One NetServer.dll on the shared runtime, with both interfaces, and
    # the runtime DLLs beside it.
    sub_build shared-runtime -DBUILD_SHARED_LIBS=ON -DNETSERVER_STATIC_RUNTIME=OFF
    local bin=$work/shared-runtime/bin
    [[ ! -e $work/shared-runtime/cxx ]] || fail "a DLL with CNetServer besides NetServer.dll without NETSERVER_STATIC_RUNTIME"
    check_imports "$bin/NetServer.dll" "$bin"
    ls "$bin"/libstdc++-6.dll >/dev/null || fail "no runtime DLL beside the shared-runtime NetServer.dll: $(ls "$bin")"
    OWN_DLLS=1 hosts_echo "$work/shared-runtime" shared-runtime
    echo "shared runtime: $((SECONDS - started)) s"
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
  msvc) run_msvc ;;
  other-runtime) run_other_runtime ;;
  *) fail "unknown mode $mode (package, variants, msvc, other-runtime)" ;;
esac
