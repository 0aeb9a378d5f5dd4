// Export and calling-convention macros of the NetServer library.
// Plain C and standard C++ only: a host includes this through NetServer.h
// or NetServerC.h without any of the library's dependencies on its include
// path.
#pragma once

#include "NetServer/NetServerVersion.h"

// NETSERVER_API marks each exported member of CNetServer, one by one, so
// that nothing else of the class (its private members) is exported. The
// library is compiled with hidden visibility and linked with a version
// script on Linux; on Windows NetServer.def alone names its exports. Only
// the marked members and the C functions of NetServerC.h leave it. A host
// of the static library (BUILD_SHARED_LIBS=OFF) is compiled with
// NETSERVER_STATIC, which the CMake target and the pkg-config file give it:
// nothing is imported from a DLL then.
#if defined(_WIN32)
#if defined(NETSERVER_BUILDING) || defined(NETSERVER_STATIC)
#define NETSERVER_API
#else
#define NETSERVER_API __declspec(dllimport)
#endif
#else
#define NETSERVER_API __attribute__((visibility("default")))
#endif

// Host callbacks and the C functions use stdcall on 32-bit Windows (the
// callee pops its arguments); other targets have no such convention and use
// the default.
#if defined(_WIN32) && !defined(_WIN64)
#define NETSERVER_STDCALL __stdcall
#else
#define NETSERVER_STDCALL
#endif
