#include <windows.h>

#include <vector>

#include "support/Paths.h"
#include "support/Text_win32.h"

namespace testing_support {

const char* const kExeSuffix = ".exe";
const char* const kPluginSuffix = ".dll";
const char* const kSeparator = "\\";

std::string ExeDir() {
  // A result that fills the buffer may have been cut: try a larger one.
  for (DWORD size = 1024; size <= 32768; size *= 2) {
    std::vector<wchar_t> buffer(size, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return {};
    if (n < size) {
      const std::string path = Narrow(std::wstring(buffer.data(), n));
      const std::size_t cut = path.find_last_of("\\/");
      return cut == std::string::npos ? std::string() : path.substr(0, cut);
    }
  }
  return {};
}

}  // namespace testing_support
