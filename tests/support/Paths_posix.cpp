/*
 * The program's folder comes from Linux's /proc/self/exe link.
 */
#include <unistd.h>

#include <vector>

#include "support/Paths.h"

namespace testing_support {

const char* const kExeSuffix = "";
const char* const kPluginSuffix = ".so";
const char* const kSeparator = "/";

std::string ExeDir() {
  std::vector<char> buffer(4096, '\0');
  // readlink writes no terminating zero and returns the length, or -1 on failure, so the string is
  // built from n.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  const std::string path(buffer.data(), static_cast<std::size_t>(n));
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace testing_support
