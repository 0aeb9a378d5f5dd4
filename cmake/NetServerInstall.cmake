# Install rules: the public headers, the library, a CMake package
# (find_package(NetServer CONFIG) giving NetServer::NetServer, with a version
# file), a pkg-config file, netclient (tools/) and the example sources. On
# Windows also NetServer.def and NetServer.lib (for MSVC-ABI hosts), the
# debug information under debug/ and, with NETSERVER_STATIC_RUNTIME, the DLL
# with CNetServer (NetServer::NetServerCxx, NetServerCxx.pc) under cxx/bin
# with the C++ runtime DLLs it needs; without it those runtime DLLs go
# beside NetServer.dll. bin/ holds only what a host ships. CPack packs the
# same files: a .deb on Linux, a ZIP for Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NETSERVER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NetServer)

install(TARGETS NetServer EXPORT NetServerTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(NETSERVER_CXX_BINDIR cxx/${CMAKE_INSTALL_BINDIR})
if(TARGET NetServerCxx)
  install(TARGETS NetServerCxx EXPORT NetServerTargets
    RUNTIME DESTINATION ${NETSERVER_CXX_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/NetServer/NetServer.h
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerC.h
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerApi.h
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerOptions.h
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerStats.h
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerVersion.h
  ${PROJECT_SOURCE_DIR}/NetServer/Server.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/NetServer)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/NetServer)
# The example hosts as sources: the C one, the C++ one on Server.hpp and the
# Python (ctypes) one.
set(NETSERVER_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/NetServer/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/c_echo.c ${PROJECT_SOURCE_DIR}/examples/cpp_echo_host.cpp
  DESTINATION ${NETSERVER_EXAMPLES_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/python DESTINATION ${NETSERVER_EXAMPLES_DIR}
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# netserver_install_stripped(<path below the prefix>): on Windows, strips a
# program installed by an earlier rule. Linux packages are stripped by
# CPack (CPACK_STRIP_FILES); a plain install keeps the symbols there.
function(netserver_install_stripped path)
  if(WIN32)
    install(CODE "
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\"
                      COMMAND_ERROR_IS_FATAL ANY)
      message(STATUS \"Stripped: ${path}\")
    ")
  endif()
endfunction()

if(WIN32)
  if(NOT CMAKE_OBJCOPY)
    find_program(CMAKE_OBJCOPY NAMES objcopy REQUIRED)
  endif()
  if(NOT CMAKE_OBJDUMP)
    find_program(CMAKE_OBJDUMP NAMES objdump REQUIRED)
  endif()

  # netserver_install_debug_split(<target> <dir>): the installed DLL is the
  # stripped copy the build made (NetServer/CMakeLists.txt), which links to
  # its debug information; the component Debug installs that as
  # debug/<name>.debug (cpack: an archive of its own). A debugger finds it
  # through the link once it lies beside the DLL.
  function(netserver_install_debug_split target dir)
    get_target_property(_stripped ${target} NETSERVER_STRIPPED_FILE)
    get_target_property(_debug ${target} NETSERVER_DEBUG_FILE)
    install(CODE "
      set(_dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\")
      file(COPY_FILE \"${_stripped}\" \"\${_dll}\")
      message(STATUS \"Stripped: \${_dll} (debug information: debug/$<TARGET_FILE_NAME:${target}>.debug)\")
    ")
    install(FILES ${_debug} DESTINATION debug COMPONENT Debug)
  endfunction()
  if(NETSERVER_LIBRARY_TYPE STREQUAL "SHARED")
    netserver_install_debug_split(NetServer ${CMAKE_INSTALL_BINDIR})
    if(TARGET NetServerCxx)
      netserver_install_debug_split(NetServerCxx ${NETSERVER_CXX_BINDIR})
    endif()
    # For MSVC-ABI hosts: the .def of NetServer.dll and the import library
    # made from it.
    install(FILES ${NETSERVER_DEF_NetServer} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(NETSERVER_MSVC_IMPORT_LIBRARY)
      install(FILES ${NETSERVER_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endif()

  # The DLLs that the DLLs and programs on the shared runtime import from
  # the compiler's directories (its library search path) go beside them,
  # stripped. Imports found there are the C++ runtime; the others are the
  # system's. Those with the runtime inside import none.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-search-dirs OUTPUT_VARIABLE _search OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "libraries: =([^\n]*)" _libraries "${_search}")
  string(REPLACE ":" ";" _libraries "${CMAKE_MATCH_1}")
  set(NETSERVER_RUNTIME_DIRS)
  foreach(_dir IN LISTS _libraries)
    if(IS_DIRECTORY "${_dir}")
      file(REAL_PATH "${_dir}" _dir)
      list(APPEND NETSERVER_RUNTIME_DIRS "${_dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES NETSERVER_RUNTIME_DIRS)
  if(NOT NETSERVER_RUNTIME_DIRS)
    message(FATAL_ERROR "NetServer: ${CMAKE_CXX_COMPILER} -print-search-dirs names no library directory")
  endif()
  # netserver_install_runtime(<dir> DLLS <file>... PROGRAMS <file>...): the
  # runtime DLLs those files import, into <dir> below the prefix.
  function(netserver_install_runtime dir)
    cmake_parse_arguments(ARG "" "" "DLLS;PROGRAMS" ${ARGN})
    install(CODE "
      set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
      set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
      set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${CMAKE_OBJDUMP}\")
      set(_runtime)
      if(NOT \"${ARG_DLLS}${ARG_PROGRAMS}\" STREQUAL \"\")
        file(GET_RUNTIME_DEPENDENCIES LIBRARIES ${ARG_DLLS} EXECUTABLES ${ARG_PROGRAMS}
          DIRECTORIES ${NETSERVER_RUNTIME_DIRS}
          RESOLVED_DEPENDENCIES_VAR _runtime UNRESOLVED_DEPENDENCIES_VAR _system)
      endif()
      set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
      foreach(_dll IN LISTS _runtime)
        file(INSTALL \"\${_dll}\" DESTINATION \"\${_bin}\")
        get_filename_component(_name \"\${_dll}\" NAME)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded \"\${_bin}/\${_name}\" COMMAND_ERROR_IS_FATAL ANY)
        message(STATUS \"Runtime DLL (stripped): \${_bin}/\${_name}\")
      endforeach()
    ")
  endfunction()
  # netclient is declared later (tools/), when the examples are built.
  set(_programs "$<$<TARGET_EXISTS:netclient>:$<TARGET_FILE:netclient>>")
  if(NETSERVER_STATIC_RUNTIME)
    if(TARGET NetServerCxx)
      netserver_install_runtime(${NETSERVER_CXX_BINDIR} DLLS "$<TARGET_FILE:NetServerCxx>")
    endif()
  elseif(NETSERVER_LIBRARY_TYPE STREQUAL "SHARED")
    netserver_install_runtime(${CMAKE_INSTALL_BINDIR} DLLS "$<TARGET_FILE:NetServer>" PROGRAMS "${_programs}")
  else()
    netserver_install_runtime(${CMAKE_INSTALL_BINDIR} PROGRAMS "${_programs}")
  endif()
endif()

install(EXPORT NetServerTargets NAMESPACE NetServer:: DESTINATION ${NETSERVER_CMAKE_DIR})
set(NETSERVER_PACKAGE_DEPENDENCIES "")
if(NETSERVER_LIBRARY_TYPE STREQUAL "STATIC")
  set(NETSERVER_PACKAGE_DEPENDENCIES "${NETSERVER_CONFIG_DEPENDENCIES}")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NetServerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NetServerConfig.cmake
  INSTALL_DESTINATION ${NETSERVER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NetServerConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/NetServerConfig.cmake
  ${PROJECT_BINARY_DIR}/NetServerConfigVersion.cmake
  DESTINATION ${NETSERVER_CMAKE_DIR})

# pkg-config: relocatable, every path from where the file lies. A host of
# the static library gets NETSERVER_STATIC and, with --static, what the
# library's objects link.
file(RELATIVE_PATH NETSERVER_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" NETSERVER_PC_TO_PREFIX "${NETSERVER_PC_TO_PREFIX}")
set(NETSERVER_PC_CFLAGS "")
set(NETSERVER_PC_LIBS_PRIVATE "")
if(NETSERVER_LIBRARY_TYPE STREQUAL "STATIC")
  set(NETSERVER_PC_CFLAGS " -DNETSERVER_STATIC")
  set(NETSERVER_PC_LIBS_PRIVATE "-lstdc++ -pthread")
  if(WIN32)
    string(APPEND NETSERVER_PC_LIBS_PRIVATE " -lws2_32 -lmswsock")
  elseif(NOT NETSERVER_SPDLOG_HEADER_ONLY)
    string(APPEND NETSERVER_PC_LIBS_PRIVATE " -lspdlog -lfmt")
  endif()
endif()
set(NETSERVER_PC_NAME NetServer)
configure_file(${PROJECT_SOURCE_DIR}/cmake/NetServer.pc.in ${PROJECT_BINARY_DIR}/NetServer.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/NetServer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET NetServerCxx)
  set(NETSERVER_PC_NAME NetServerCxx)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/NetServer.pc.in ${PROJECT_BINARY_DIR}/NetServerCxx.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/NetServerCxx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# --- packages ------------------------------------------------------------------
#   cpack -G DEB  (Linux)   netserver_<version>_<arch>.deb, installing below /usr
#   cpack -G ZIP  (Windows) NetServer-<version>-win32.zip, the install tree
#                 but debug/, which is NetServer-<version>-win32-debug.zip
# run in the build directory; both hold what cmake --install puts down. A
# parent project packs for itself.
if(NOT NETSERVER_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME NetServer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP server library for length-prefixed messages")
set(CPACK_PACKAGE_VENDOR "NetServer maintainers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  # One archive per component: the files to build and ship hosts with, and
  # the debug information apart.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_UNSPECIFIED_FILE_NAME NetServer-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME NetServer-${PROJECT_VERSION}-win32-debug)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME netserver)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "NetServer maintainers <maintainers@users.noreply.c-seed-e49d139b.example>")
  set(CPACK_PACKAGE_DESCRIPTION "libNetServer and its C and C++ headers, the CMake package and the pkg-config file, the command-line client netclient and the example hosts in C and Python.")
  # The package's dependencies from the libraries its files link
  # (dpkg-shlibdeps, package dpkg-dev).
  find_program(NETSERVER_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NETSERVER_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()
include(CPack)
