// Export and calling-convention macros of the NetServer library.
// Standard C++ only: a host includes this through NetServer.h without any
// of the library's dependencies on its include path.
#pragma once

#if defined(_WIN32)
#if defined(NETSERVER_BUILDING)
#define NETSERVER_API __declspec(dllexport)
#else
#define NETSERVER_API __declspec(dllimport)
#endif
#else
#define NETSERVER_API __attribute__((visibility("default")))
#endif

// Host callbacks use stdcall on 32-bit Windows (the callee pops its
// arguments); other targets have no such convention and use the default.
#if defined(_WIN32) && !defined(_WIN64)
#define NETSERVER_STDCALL __stdcall
#else
#define NETSERVER_STDCALL
#endif
