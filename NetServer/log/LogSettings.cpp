#include "NetServer/log/LogSettings.h"

#include <cctype>
#include <cstdio>

#include "NetServer/platform/Platform.h"

namespace NetServer {

constexpr std::size_t LogSettings::kWholeBody;

namespace {

bool SameWord(const char* text, const char* word) {
  for (; *text != '\0' && *word != '\0'; ++text, ++word) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *word) return false;
  }
  return *text == '\0' && *word == '\0';
}

// Decimal digits only; a count too large for size_t means the whole body.
bool ReadCount(const char* text, std::size_t& count) {
  if (*text == '\0') return false;
  std::size_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    const std::size_t digit = static_cast<std::size_t>(*text - '0');
    value = value > (LogSettings::kWholeBody - digit) / 10 ? LogSettings::kWholeBody : value * 10 + digit;
  }
  count = value;
  return true;
}

}  // namespace

LogSettings LogSettings::Parse(const char* dir, const char* lines, const char* body, std::string& problems) {
  LogSettings settings;
  if (dir != nullptr) settings.dir = dir;
  if (lines != nullptr && *lines != '\0') {
    if (SameWord(lines, "all")) {
      settings.lines = Lines::kAll;
    } else if (SameWord(lines, "events")) {
      settings.lines = Lines::kEvents;
    } else if (SameWord(lines, "off")) {
      settings.lines = Lines::kOff;
    } else {
      problems +=
          std::string("NetServer: NETSERVER_LOG=") + lines + " is not all, events or off; all lines are logged\n";
    }
  }
  if (body != nullptr && *body != '\0' && !ReadCount(body, settings.bodyLimit)) {
    problems +=
        std::string("NetServer: NETSERVER_LOG_BODY=") + body + " is not a byte count; whole messages are logged\n";
  }
  return settings;
}

LogSettings LogSettings::FromEnvironment() {
  std::string dir, lines, body;
  const bool hasDir = platform::GetEnv("NETSERVER_LOG_DIR", dir);
  const bool hasLines = platform::GetEnv("NETSERVER_LOG", lines);
  const bool hasBody = platform::GetEnv("NETSERVER_LOG_BODY", body);
  std::string problems;
  LogSettings settings = Parse(hasDir ? dir.c_str() : nullptr, hasLines ? lines.c_str() : nullptr,
                               hasBody ? body.c_str() : nullptr, problems);
  if (!problems.empty()) std::fputs(problems.c_str(), stderr);
  return settings;
}

}  // namespace NetServer
