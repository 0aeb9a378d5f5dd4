/*
 * Converts text between UTF-8 and UTF-16 with two Windows calls each way, one to measure and one
 * to fill.
 */
#include "support/Text_win32.h"

#include <windows.h>

namespace testing_support {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  // The explicit length leaves out a terminator: "é" goes in as 2 bytes and n is 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  // A failed measurement returns 0, which yields an empty string.
  std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &narrow[0], n, nullptr, nullptr);
  return narrow;
}

}  // namespace testing_support
