# Fails when a file of one of the library's rooms includes a header of a
# room it may not depend on. Run as a build step:
#   cmake -DSOURCE_DIR=<project> -DSTAMP=<file> -P CheckIncludes.cmake
#
#   platform/  includes nothing of the others
#   log/       platform/ only
#   conn/      platform/ only
#   core/      conn/ and platform/ (not log/)
# Every room may include the public NetServerApi.h, NetServerOptions.h and
# NetServerStats.h (plain C); none includes
# NetServer.h, which only the public interface implements.
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)

set(_may_platform platform)
set(_may_log log platform)
set(_may_conn conn platform)
set(_may_core core conn platform)

set(_faults "")
foreach(_room platform log conn core)
  file(GLOB _files "${SOURCE_DIR}/NetServer/${_room}/*.h" "${SOURCE_DIR}/NetServer/${_room}/*.cpp")
  foreach(_file ${_files})
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"NetServer/")
    foreach(_line ${_lines})
      string(REGEX MATCH "\"NetServer/([^\"]+)\"" _ "${_line}")
      set(_path "${CMAKE_MATCH_1}")
      if(_path STREQUAL "NetServerApi.h" OR _path STREQUAL "NetServerOptions.h" OR _path STREQUAL "NetServerStats.h")
        continue()
      endif()
      string(REGEX MATCH "^([^/]+)/" _ "${_path}")
      set(_to "${CMAKE_MATCH_1}")
      if(NOT _to OR NOT _to IN_LIST _may_${_room})
        file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
        string(APPEND _faults "  ${_rel}: NetServer/${_path}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_faults)
  message(FATAL_ERROR "Includes against the direction of the library's rooms:\n${_faults}")
endif()
file(TOUCH "${STAMP}")
