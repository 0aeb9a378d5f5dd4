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
  ${PROJECT_SOURCE_DIR}/NetServer/NetServerApi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/NetServer)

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
