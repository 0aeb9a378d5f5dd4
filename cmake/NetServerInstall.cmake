# Install rules: the public headers, the library, a CMake package
# (find_package(NetServer CONFIG) giving NetServer::NetServer, with a version
# file) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NETSERVER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NetServer)

install(TARGETS NetServer EXPORT NetServerTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/NetServer/NetServer.h
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerC.h
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerApi.h
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerOptions.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/NetServer)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/NetServer)

if(WIN32)
  # What a Windows host needs at run time: NetServer.dll and, beside it, the
  # C++ runtime of the compiler that built it. The installed DLL is
  # stripped; its debug information goes to NetServer.dll.debug beside it,
  # which debuggers find through the link the stripped DLL keeps.
  set(_runtime_dlls)
  foreach(_dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
      OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
      message(FATAL_ERROR "NetServer: ${CMAKE_CXX_COMPILER} does not know where ${_dll} is")
    endif()
    list(APPEND _runtime_dlls "${_path}")
  endforeach()
  install(FILES ${_runtime_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR})

  if(NOT CMAKE_OBJCOPY)
    find_program(CMAKE_OBJCOPY NAMES objcopy REQUIRED)
  endif()
  install(CODE "
    set(_dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/NetServer.dll\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${_dll}\" \"\${_dll}.debug\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"--add-gnu-debuglink=\${_dll}.debug\" \"\${_dll}\" COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS \"Stripped: \${_dll} (debug information in NetServer.dll.debug)\")
  ")
endif()

install(EXPORT NetServerTargets NAMESPACE NetServer:: DESTINATION ${NETSERVER_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NetServerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NetServerConfig.cmake
  INSTALL_DESTINATION ${NETSERVER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NetServerConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/NetServerConfig.cmake
  ${PROJECT_BINARY_DIR}/NetServerConfigVersion.cmake
  DESTINATION ${NETSERVER_CMAKE_DIR})

file(RELATIVE_PATH NETSERVER_PC_TO_INCLUDE /${CMAKE_INSTALL_LIBDIR}/pkgconfig /${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/NetServer.pc.in ${PROJECT_BINARY_DIR}/NetServer.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/NetServer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
