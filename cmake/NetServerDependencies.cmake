# Third-party dependencies, all from the distribution's packages.
#
# asio is header-only. spdlog and fmt are compiled into the library from
# their headers (NETSERVER_SPDLOG_HEADER_ONLY, the default), so the
# library needs no shared library of theirs at run time and its copies stay
# inside it (hidden); OFF links the distribution's shared libspdlog and
# libfmt instead. A cross build to Windows always uses the headers, reached
# through a private include tree that holds only those three header trees
# (and CLI11's, for the command-line tools), so the cross compiler never
# sees the host's /usr/include.
#
# NETSERVER_DEPENDENCY_LIBRARIES: what the library's objects link, which a
# host of the static library links too; NETSERVER_CONFIG_DEPENDENCIES: the
# find_dependency() calls the installed CMake package makes for them.
#
# CLI11 is optional: without it the programs that parse command lines
# (netclient, echo_host, netbench) and the tests that run them are skipped.
option(NETSERVER_SPDLOG_HEADER_ONLY "Native builds: compile spdlog and fmt from their headers instead of linking the shared libraries" ON)

find_package(Threads REQUIRED)
set(NETSERVER_CONFIG_DEPENDENCIES "")

add_library(netserver_deps INTERFACE)

# asio decides between aligned_alloc/free and operator new/delete for its
# handler memory by testing a standard library macro that is defined only
# once some standard header has been included; so a file that includes
# asio first and one that includes it after a standard header compile the
# same inline functions differently, and memory allocated by one is
# released by the other (operator new vs free: AddressSanitizer reports
# it). One fixed choice for every file removes the mismatch.
target_compile_definitions(netserver_deps INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(CMAKE_CROSSCOMPILING)
  set(_hdr_root "${CMAKE_BINARY_DIR}/third_party_include")
  file(MAKE_DIRECTORY "${_hdr_root}")
  foreach(_entry asio asio.hpp spdlog fmt CLI)
    if(_entry STREQUAL "CLI" AND NOT EXISTS "${NETSERVER_HOST_INCLUDE_DIR}/${_entry}")
      continue()  # optional, see below
    endif()
    if(NOT EXISTS "${NETSERVER_HOST_INCLUDE_DIR}/${_entry}")
      message(FATAL_ERROR "Missing ${NETSERVER_HOST_INCLUDE_DIR}/${_entry}; install libasio-dev, libspdlog-dev, libfmt-dev and libcli11-dev")
    endif()
    if(NOT EXISTS "${_hdr_root}/${_entry}")
      file(CREATE_LINK "${NETSERVER_HOST_INCLUDE_DIR}/${_entry}" "${_hdr_root}/${_entry}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(netserver_deps SYSTEM INTERFACE "${_hdr_root}")
  # SPDLOG_WCHAR_FILENAMES: the log file is opened by its UTF-16 name, so
  # that any folder name and long paths work.
  # ASIO_HAS_PTHREADS: asio takes POSIX threads when a standard threading
  # header came first in a source file and Win32 ones otherwise, so two
  # files of one binary could disagree on its classes (a timer thread made
  # as one kind was then never joined as the other). Fixed for every file.
  target_compile_definitions(netserver_deps INTERFACE
    ASIO_STANDALONE ASIO_NO_DEPRECATED FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL SPDLOG_WCHAR_FILENAMES
    ASIO_HAS_PTHREADS _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  set(NETSERVER_DEPENDENCY_LIBRARIES ws2_32 mswsock Threads::Threads)
elseif(NETSERVER_SPDLOG_HEADER_ONLY)
  # spdlog and fmt compiled into the library from their headers, as in the
  # cross build; this also lets ThreadSanitizer instrument their
  # synchronisation.
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  find_path(SPDLOG_INCLUDE_DIR spdlog/spdlog.h REQUIRED)
  find_path(FMT_INCLUDE_DIR fmt/format.h REQUIRED)
  target_include_directories(netserver_deps SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}" "${SPDLOG_INCLUDE_DIR}" "${FMT_INCLUDE_DIR}")
  target_compile_definitions(netserver_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
  set(NETSERVER_DEPENDENCY_LIBRARIES Threads::Threads)
else()
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  target_include_directories(netserver_deps SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
  target_compile_definitions(netserver_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  set(NETSERVER_DEPENDENCY_LIBRARIES spdlog::spdlog fmt::fmt Threads::Threads)
  string(APPEND NETSERVER_CONFIG_DEPENDENCIES "find_dependency(fmt)\nfind_dependency(spdlog)\n")
endif()
string(APPEND NETSERVER_CONFIG_DEPENDENCIES "find_dependency(Threads)\n")
target_link_libraries(netserver_deps INTERFACE ${NETSERVER_DEPENDENCY_LIBRARIES})

# netserver_static_runtime(<target>): with NETSERVER_STATIC_RUNTIME, links
# the C++ runtime (libstdc++, libgcc, winpthread) into the Windows DLL or
# program, which then imports system DLLs only.
function(netserver_static_runtime target)
  if(NETSERVER_STATIC_RUNTIME)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

add_library(netserver_cli11 INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(NETSERVER_HAVE_CLI11 FALSE)
  if(EXISTS "${NETSERVER_HOST_INCLUDE_DIR}/CLI")
    set(NETSERVER_HAVE_CLI11 TRUE)  # in the private header tree above
    target_include_directories(netserver_cli11 SYSTEM INTERFACE "${_hdr_root}")
  endif()
else()
  find_package(CLI11 CONFIG QUIET)
  set(NETSERVER_HAVE_CLI11 ${CLI11_FOUND})
  if(CLI11_FOUND)
    target_link_libraries(netserver_cli11 INTERFACE CLI11::CLI11)
  endif()
endif()
if(NOT NETSERVER_HAVE_CLI11 AND (NETSERVER_BUILD_EXAMPLES OR NETSERVER_BUILD_BENCH))
  message(STATUS "NetServer: CLI11 not found (libcli11-dev): netclient, echo_host, netbench and their tests are skipped")
endif()
