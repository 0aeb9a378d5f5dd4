/* NetServer's version, the one source of it: CMakeLists.txt reads these
 * three numbers for the project, the package files and the DLL's version
 * resource. Valid C and C++.
 *
 * NETSERVER_VERSION is the header's version as one number, major * 10000 +
 * minor * 100 + patch; NetServer_Version() (NetServerC.h) returns the same
 * number for the library a host runs with, so a host can compare the two. */
#ifndef NETSERVER_NETSERVERVERSION_H
#define NETSERVER_NETSERVERVERSION_H

#define NETSERVER_VERSION_MAJOR 0
#define NETSERVER_VERSION_MINOR 4
#define NETSERVER_VERSION_PATCH 0

#define NETSERVER_VERSION (NETSERVER_VERSION_MAJOR * 10000 + NETSERVER_VERSION_MINOR * 100 + NETSERVER_VERSION_PATCH)

#define NETSERVER_VERSION_TEXT_(x) #x
#define NETSERVER_VERSION_TEXT(x) NETSERVER_VERSION_TEXT_(x)
/* "MAJOR.MINOR.PATCH" */
#define NETSERVER_VERSION_STRING                  \
  NETSERVER_VERSION_TEXT(NETSERVER_VERSION_MAJOR) \
  "." NETSERVER_VERSION_TEXT(NETSERVER_VERSION_MINOR) "." NETSERVER_VERSION_TEXT(NETSERVER_VERSION_PATCH)

#endif
