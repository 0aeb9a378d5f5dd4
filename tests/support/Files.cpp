/*
 * Files are opened in binary and sized by seeking to their end; every failure shows as an empty or
 * zero result.
 */
#include "support/Files.h"

#include <fstream>
#include <sstream>

namespace testing_support {

std::string ReadFile(const std::filesystem::path& file, std::size_t offset) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on a stream that failed to open, so this test covers a missing file as well as
  // an empty one.
  if (size <= 0 || static_cast<std::size_t>(size) <= offset) return {};
  std::string out(static_cast<std::size_t>(size) - offset, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(&out[0], static_cast<std::streamsize>(out.size()));
  // A file that shrank since its size was taken fills less of the string; the rest is cut off.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::size_t FileSize(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace testing_support
