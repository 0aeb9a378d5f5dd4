// The entry points of the log_module test library (log_module.cpp).
#pragma once

#if defined(_WIN32)
#if defined(LOG_MODULE_BUILDING)
// For compiling the module itself, which must define LOG_MODULE_BUILDING. The C linkage keeps the
// names unmangled, so a host can look them up at run time.
#define LOG_MODULE_API extern "C" __declspec(dllexport)
#else
#define LOG_MODULE_API extern "C" __declspec(dllimport)
#endif
#else
#define LOG_MODULE_API extern "C" __attribute__((visibility("default")))
#endif

LOG_MODULE_API void LogModuleRun(const char* name, const char* prefix, const char* token, int count);
LOG_MODULE_API bool LogModuleDrain();

using LogModuleRunFunction = void (*)(const char* name, const char* prefix, const char* token, int count);
