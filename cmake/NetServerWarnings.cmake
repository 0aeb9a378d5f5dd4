# The compiler warnings of every target the project builds, in one place.
#
#   target_link_libraries(<target> PRIVATE NetServer::warnings)            -Wall -Wextra
#   target_link_libraries(<target> PRIVATE NetServer::warnings_pedantic)   the same and -pedantic
#
# With Clang, C++ sources also get the thread-safety analysis, and a breach
# of a lock rule (NETSERVER_GUARDED_BY, NETSERVER_REQUIRES, ... from
# NetServer/platform/Mutex.h) is an error, so the clang presets (asan,
# tsan, fuzz) fail on one. The targets are build-time settings only and
# are never installed or exported: the library's objects get them through
# its object libraries, which the installed package does not name.
add_library(netserver_warnings INTERFACE)
add_library(NetServer::warnings ALIAS netserver_warnings)
target_compile_options(netserver_warnings INTERFACE
  -Wall -Wextra
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wthread-safety -Werror=thread-safety>)

add_library(netserver_warnings_pedantic INTERFACE)
add_library(NetServer::warnings_pedantic ALIAS netserver_warnings_pedantic)
target_link_libraries(netserver_warnings_pedantic INTERFACE netserver_warnings)
target_compile_options(netserver_warnings_pedantic INTERFACE -pedantic)
