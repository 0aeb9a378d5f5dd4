# GoogleTest and the helper that declares one test executable.
#
# Native builds use the packaged GoogleTest. Cross builds compile it from
# the distribution's GoogleTest sources for the target. Test executables of
# a cross build run through CMAKE_CROSSCOMPILING_EMULATOR (Wine).
if(CMAKE_CROSSCOMPILING)
  set(NETSERVER_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${NETSERVER_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# netserver_add_test(name [INTERNAL] SOURCES src... [LIBS lib...])
function(netserver_add_test name)
  cmake_parse_arguments(ARG "INTERNAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_INTERNAL)
    target_link_libraries(${name} PRIVATE NetServerInternal)
  else()
    target_link_libraries(${name} PRIVATE NetServer::NetServer)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest_main Threads::Threads ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
