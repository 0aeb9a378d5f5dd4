#include "NetServer/platform/Platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace NetServer {
namespace platform {

namespace {

class SystemErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "netserver.system"; }
  std::string message(int error) const override { return ErrorText(error); }
};

}  // namespace

// Never destroyed: an error may still be reported while statics end.
const std::error_category& ErrorCategory() {
  static const SystemErrorCategory* const category = new SystemErrorCategory();
  return *category;
}

std::uint64_t Ticks100ns() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(duration_cast<nanoseconds>(since_epoch).count() / 100);
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  // Create each prefix that ends just before a separator, then the whole path.
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (IsSeparator(path[i]) && !IsSeparator(path[i - 1])) {
      const std::string prefix = path.substr(0, i);
      // "C:" names a drive, not a directory to create.
      if (!(prefix.size() == 2 && prefix[1] == ':')) MakeDir(prefix);
    }
  }
  MakeDir(path);
  return IsDirectory(path);
}

bool GetModuleDir(std::string& dir) {
  std::string path;
  if (!ExecutablePath(path)) {
    std::printf("GetModuleFileName fail, %d\n", errno);
    return false;
  }
  std::size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0) return false;
  dir = path.substr(0, cut - 1);
  return true;
}

}  // namespace platform
}  // namespace NetServer
