/*
 * Log text is split into lines, and each line is reduced to what follows the tag. LogLines applies
 * this to the rotated file and then to the current one, whose path is built from the running
 * program's folder and the local date.
 */
#include "support/LogFile.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "support/Files.h"
#include "support/Paths.h"

namespace testing_support {

const char* const kMessageTag = "[netcommlog] [debug] ";

bool MessageOf(const std::string& line, std::string& message) {
  const std::string tag = kMessageTag;
  // The first tag counts, so a message that contains the tag itself is kept whole.
  const std::size_t at = line.find(tag);
  if (at == std::string::npos) return false;
  message = line.substr(at + tag.size());
  return true;
}

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  std::string message;
  for (const std::string& line : SplitLines(text)) {
    if (MessageOf(line, message)) messages.push_back(message);
  }
  return messages;
}

std::string Today() {
  // std::localtime shares one result between threads: one at a time.
  static std::mutex mutex;
  const std::time_t now = std::time(nullptr);
  char date[16] = {};
  std::lock_guard<std::mutex> lock(mutex);
  std::strftime(date, sizeof(date), "%Y%m%d", std::localtime(&now));
  return date;
}

std::string LogFilePath() { return ExeDir() + "/Trade/log/vexmora_agent/agent_" + Today() + "/netcommlog.log"; }

std::vector<std::string> LogLines() {
  const std::string current = LogFilePath();
  // Drops the 4 characters of ".log", which turns netcommlog.log into netcommlog.1.log in the same
  // dated folder.
  const std::string rotated = current.substr(0, current.size() - 4) + ".1.log";
  std::vector<std::string> lines;
  for (const std::string& path : {rotated, current}) {
    // A file that does not exist reads as empty text and adds no lines.
    const std::vector<std::string> messages = Messages(ReadFile(path));
    lines.insert(lines.end(), messages.begin(), messages.end());
  }
  return lines;
}

std::string UniqueToken() {
  static std::atomic<int> n{0};
  const auto ticks =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The counter tells apart tokens made within the same microsecond.
  return std::to_string(ticks % 100000000) + "x" + std::to_string(++n);
}

}  // namespace testing_support
