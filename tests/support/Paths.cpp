/*
 * Full paths are joined from the running program's folder, a name and the system's ending.
 */
#include "support/Paths.h"

namespace testing_support {

std::string HelperPath(const std::string& name) { return ExeDir() + kSeparator + name + kExeSuffix; }

std::string PluginPath(const std::string& name) { return ExeDir() + kSeparator + name + kPluginSuffix; }

}  // namespace testing_support
