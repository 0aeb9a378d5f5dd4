#include "NetServer/log/LogSettings.h"

#include <cctype>

#include "NetServer/platform/Platform.h"

namespace NetServer {

constexpr std::size_t LogSettings::kWholeBody;

namespace {

// `text` without the spaces and tabs around it.
std::string Trimmed(const char* text) {
  std::string value(text);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t from = 0, to = value.size();
  while (from < to && blank(value[from])) ++from;
  while (to > from && blank(value[to - 1])) --to;
  return value.substr(from, to - from);
}

bool SameWord(const std::string& text, const char* word) {
  std::size_t i = 0;
  for (; i < text.size() && word[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return i == text.size() && word[i] == '\0';
}

// Decimal digits only; a count too large for size_t means the whole body.
bool ReadCount(const std::string& text, std::size_t& count) {
  if (text.empty()) return false;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    value = value > (LogSettings::kWholeBody - digit) / 10 ? LogSettings::kWholeBody : value * 10 + digit;
  }
  count = value;
  return true;
}

}  // namespace

// A value that cannot be read takes the reading that shows less of the
// messages: no per-message lines, no message text.
LogSettings LogSettings::Parse(const char* dir, const char* lines, const char* body, std::string& problems,
                               const char* utc) {
  LogSettings settings;
  if (dir != nullptr) settings.dir = dir;
  const std::string linesValue = lines != nullptr ? Trimmed(lines) : std::string();
  if (!linesValue.empty()) {
    if (SameWord(linesValue, "all")) {
      settings.lines = Lines::kAll;
    } else if (SameWord(linesValue, "events")) {
      settings.lines = Lines::kEvents;
    } else if (SameWord(linesValue, "off")) {
      settings.lines = Lines::kOff;
    } else {
      settings.lines = Lines::kEvents;
      problems += std::string("NetServer: NETSERVER_LOG=\"") + lines +
                  "\" is not all, events or off; taken as events (no per-message lines)\n";
    }
  }
  const std::string bodyValue = body != nullptr ? Trimmed(body) : std::string();
  if (!bodyValue.empty() && !ReadCount(bodyValue, settings.bodyLimit)) {
    settings.bodyLimit = 0;
    problems += std::string("NetServer: NETSERVER_LOG_BODY=\"") + body +
                "\" is not a byte count; taken as 0 (no message text)\n";
  }
  const std::string utcValue = utc != nullptr ? Trimmed(utc) : std::string();
  if (utcValue == "1") {
    settings.utc = true;
  } else if (!utcValue.empty() && utcValue != "0") {
    problems += std::string("NetServer: NETSERVER_LOG_UTC=\"") + utc + "\" is not 0 or 1; taken as 0 (local time)\n";
  }
  return settings;
}

LogSettings LogSettings::FromEnvironment(std::string& problems) {
  std::string dir, lines, body;
  const bool hasDir = platform::GetEnv("NETSERVER_LOG_DIR", dir);
  const bool hasLines = platform::GetEnv("NETSERVER_LOG", lines);
  const bool hasBody = platform::GetEnv("NETSERVER_LOG_BODY", body);
  std::string utc;
  const bool hasUtc = platform::GetEnv("NETSERVER_LOG_UTC", utc);
  return Parse(hasDir ? dir.c_str() : nullptr, hasLines ? lines.c_str() : nullptr, hasBody ? body.c_str() : nullptr,
               problems, hasUtc ? utc.c_str() : nullptr);
}

}  // namespace NetServer
