#include "NetServer/platform/Platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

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

std::string NamedErrorText(const NamedError* begin, const NamedError* end, int error, const char* unknown) {
  for (const NamedError* e = begin; e != end; ++e) {
    if (e->number == error) return std::string(e->text) + " (" + e->name + " " + std::to_string(error) + ")";
  }
  return unknown + std::to_string(error);
}

std::uint64_t Ticks100ns() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(duration_cast<nanoseconds>(since_epoch).count() / 100);
}

bool MakeDirs(const std::string& path) {
  std::string ignored;
  return MakeDirs(path, ignored);
}

bool MakeDirs(const std::string& path, std::string& reason) {
  if (path.empty()) {
    reason = "no folder named";
    return false;
  }
  std::vector<std::string> made;
  const auto fail = [&](const std::string& level, const std::string& why) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDir(*it);
    reason = "cannot create the folder " + level + ": " + why;
    return false;
  };
  // Each prefix that ends just before a separator, then the whole path. A
  // level that exists already (also one the system refuses to create
  // again for another reason) is gone through.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && !(IsSeparator(path[i]) && !IsSeparator(path[i - 1]))) continue;
    const std::string level = path.substr(0, i);
    // "C:" names a drive, not a directory to create.
    if (level.size() == 2 && level[1] == ':') continue;
    if (i == path.size() && IsSeparator(path[i - 1])) break;
    const int error = MakeDirError(level);
    if (error == 0) {
      made.push_back(level);
    } else if (!AlreadyExists(error) && !IsDirectory(level)) {
      return fail(level, FileErrorText(error));
    }
  }
  if (!IsDirectory(path)) return fail(path, "something else than a folder is there");
  return true;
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
