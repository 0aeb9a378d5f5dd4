# Toolchain for the 32-bit Windows build with Debian's MinGW-w64 (POSIX
# threading variant, package g++-mingw-w64-i686-posix).
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
#
# Test executables run under Wine through cmake/wine-run.sh, which keeps one
# Wine prefix per build directory and returns the program's exit code.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_mingw_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw_triple}-windres)
set(CMAKE_DLLTOOL ${_mingw_triple}-dlltool)
set(CMAKE_OBJCOPY ${_mingw_triple}-objcopy)

# Libraries, headers and packages come from the MinGW sysroot only; build
# tools (programs) come from the host. Prefixes that hold other Windows
# builds (for example an installed NetServer, found by a host project with
# -DCMAKE_PREFIX_PATH=<prefix>) become further roots: every CMAKE_PREFIX_PATH
# entry given to a cross build, and any -DCMAKE_FIND_ROOT_PATH=<prefix>.
# A search path that lies inside a root is searched as it is.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH} /usr/${_mingw_triple})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only dependencies (asio, spdlog, fmt) are taken from the host's
# include tree through a private directory that holds only them (see
# NetServerDependencies.cmake), never the whole host /usr/include.
set(NETSERVER_HOST_INCLUDE_DIR /usr/include CACHE PATH "Host include directory holding asio, spdlog and fmt")

# The programs, the tests and NetServerCxx.dll share one C++ runtime:
# libstdc++-6.dll, libgcc_s_dw2-1.dll and libwinpthread-1.dll are linked
# dynamically (the compiler's default), because standard library objects
# cross that DLL's boundary. Do not add -static or -static-libstdc++ here;
# the option NETSERVER_STATIC_RUNTIME (ON by default) links the runtime
# into NetServer.dll, which has the C interface only, and netclient.exe
# alone.

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
