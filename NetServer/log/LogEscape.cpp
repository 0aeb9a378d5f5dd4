#include "NetServer/log/LogEscape.h"

namespace NetServer {

namespace {

bool Changed(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

}  // namespace

bool LogEscape::Needed(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (Changed(static_cast<unsigned char>(text[i]))) return true;
  }
  return false;
}

void LogEscape::Append(std::string& out, const char* text, std::size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t plain = 0;  // start of the run of unchanged bytes not yet copied
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!Changed(c)) continue;
    out.append(text + plain, i - plain);
    plain = i + 1;
    if (c == '\\') {
      out.append("\\\\", 2);
    } else {
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escaped, sizeof escaped);
    }
  }
  out.append(text + plain, size - plain);
}

}  // namespace NetServer
