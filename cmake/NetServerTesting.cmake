# GoogleTest and the helper that declares one test executable.
#
# Native builds use the packaged GoogleTest. Cross builds compile it from
# the distribution's GoogleTest sources for the target. Test executables of
# a cross build run through CMAKE_CROSSCOMPILING_EMULATOR (Wine). Without
# GoogleTest (NETSERVER_HAVE_GTEST false) only the tests that do not use it
# are declared.
if(CMAKE_CROSSCOMPILING)
  set(NETSERVER_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
  if(EXISTS "${NETSERVER_GTEST_SOURCE_DIR}/CMakeLists.txt")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(${NETSERVER_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  endif()
else()
  find_package(GTest QUIET)
endif()
if(TARGET GTest::gtest_main)
  set(NETSERVER_HAVE_GTEST TRUE)
else()
  set(NETSERVER_HAVE_GTEST FALSE)
  message(STATUS "NetServer: GoogleTest not found (libgtest-dev, googletest): the unit tests are skipped")
endif()

# Wrapper that runs a command in a private network namespace (loopback only,
# default route through it); exits 77 with a SKIPPED line where namespaces
# are not available.
set(NETSERVER_NETNS_RUN "${PROJECT_SOURCE_DIR}/cmake/netns-run.sh")
set(NETSERVER_NETNS_SKIP_CODE 77)

# netserver_add_test(name [INTERNAL | C_INTERFACE] [NETNS] SOURCES src... [LIBS lib...] [ARGS arg...])
#
# INTERNAL links the library's objects statically (white-box tests);
# otherwise the test links the shared library like a host does: the one
# with CNetServer (NetServer::NetServerCxx), or with C_INTERFACE, for a test
# of the C interface alone, NetServer::NetServer (on Windows the DLL with
# the runtime inside, as shipped). Every test links the test support
# library (tests/support).
# NETNS runs the test inside a private network namespace (needed by every
# test that sends UDP broadcasts); where none can be made the test is
# reported as skipped. In a cross build the namespace wrapper wraps the
# emulator (Wine), so the program and its wineserver both run inside it.
# ARGS are passed to the program.
function(netserver_add_test name)
  cmake_parse_arguments(ARG "INTERNAL;C_INTERFACE;NETNS" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_INTERNAL)
    target_link_libraries(${name} PRIVATE NetServerInternal)
  elseif(ARG_C_INTERFACE)
    target_link_libraries(${name} PRIVATE NetServer::NetServer)
  else()
    target_link_libraries(${name} PRIVATE NetServer::NetServerCxx)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest_main Threads::Threads netserver_test_support ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE NetServer::warnings)
  if(ARG_NETNS)
    # A command that is not a bare target name gets no emulator added by
    # CMake, so the emulator is named here, inside the wrapper.
    set(_runner "${NETSERVER_NETNS_RUN}")
    if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
      list(APPEND _runner ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    add_test(NAME ${name} COMMAND ${_runner} $<TARGET_FILE:${name}> ${ARG_ARGS})
    set_tests_properties(${name} PROPERTIES
      SKIP_RETURN_CODE ${NETSERVER_NETNS_SKIP_CODE}
      LABELS netns)
  else()
    add_test(NAME ${name} COMMAND ${name} ${ARG_ARGS})
  endif()
  _netserver_test_properties(${name})
endfunction()

# netserver_add_test_run(<name> <program> <gtest filter>)
# Runs the cases of an existing test program that match the filter as a
# test of its own, in a process of its own.
function(netserver_add_test_run name program filter)
  add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
  _netserver_test_properties(${name})
endfunction()

function(_netserver_test_properties name)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  # Sanitizer builds: the runtime options that make a report fail the test
  # (NetServerSanitizers.cmake).
  if(NETSERVER_SANITIZER_ENV)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${NETSERVER_SANITIZER_ENV})
  endif()
endfunction()
