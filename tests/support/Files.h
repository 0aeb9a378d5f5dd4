// Reading the files the tests check (logs, a child's output).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// The file's bytes from `offset` on; empty when it cannot be read or is
// not longer than `offset`. Any thread.
std::string ReadFile(const std::filesystem::path& file, std::size_t offset = 0);

// The file's size in bytes, 0 when it cannot be read. Any thread.
std::size_t FileSize(const std::filesystem::path& file);

// The lines of `text` without their ends (LF or CRLF); a last line without
// an end counts too. Any thread.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace testing_support
