// Where the test programs and the helpers they start are, and how this
// system names programs and modules (Paths_posix.cpp, Paths_win32.cpp).
#pragma once

#include <string>

namespace testing_support {

// The endings of programs and loadable modules, and the path separator:
// "" / ".so" / "/" on POSIX systems, ".exe" / ".dll" / "\" on Windows.
extern const char* const kExeSuffix;
extern const char* const kPluginSuffix;
extern const char* const kSeparator;

// The folder of the running program (UTF-8), without a trailing
// separator; empty when it cannot be found. Any thread.
std::string ExeDir();

// The program `name` (no ending) next to the running one. Any thread.
std::string HelperPath(const std::string& name);

// The loadable module `name` (no ending) next to the running program. Any
// thread.
std::string PluginPath(const std::string& name);

}  // namespace testing_support
