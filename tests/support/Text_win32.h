// UTF-8 and UTF-16 text for the Windows calls of the support library.
#pragma once

#include <string>

namespace testing_support {

// `text` (UTF-8) as UTF-16. Any thread.
std::wstring Widen(const std::string& text);

// `text` (UTF-16) as UTF-8. Any thread.
std::string Narrow(const std::wstring& text);

}  // namespace testing_support
