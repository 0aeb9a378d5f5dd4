# Third-party dependencies, all from the distribution's packages.
#
# Native builds use the packaged CMake configs (asio is header-only, spdlog
# is the shared library built against the external fmt). A cross build to
# Windows uses the same headers header-only, reached through a private
# include tree that holds only those three header trees, so the cross
# compiler never sees the host's /usr/include.
find_package(Threads REQUIRED)

add_library(netserver_deps INTERFACE)

if(CMAKE_CROSSCOMPILING)
  set(_hdr_root "${CMAKE_BINARY_DIR}/third_party_include")
  file(MAKE_DIRECTORY "${_hdr_root}")
  foreach(_entry asio asio.hpp spdlog fmt)
    if(NOT EXISTS "${NETSERVER_HOST_INCLUDE_DIR}/${_entry}")
      message(FATAL_ERROR "Missing ${NETSERVER_HOST_INCLUDE_DIR}/${_entry}; install libasio-dev, libspdlog-dev and libfmt-dev")
    endif()
    if(NOT EXISTS "${_hdr_root}/${_entry}")
      file(CREATE_LINK "${NETSERVER_HOST_INCLUDE_DIR}/${_entry}" "${_hdr_root}/${_entry}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(netserver_deps SYSTEM INTERFACE "${_hdr_root}")
  target_compile_definitions(netserver_deps INTERFACE
    ASIO_STANDALONE ASIO_NO_DEPRECATED FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL
    _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(netserver_deps INTERFACE ws2_32 mswsock Threads::Threads)
else()
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  target_include_directories(netserver_deps SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
  target_compile_definitions(netserver_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(netserver_deps INTERFACE spdlog::spdlog fmt::fmt Threads::Threads)
endif()
