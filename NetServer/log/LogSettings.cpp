/*
 * Turns the text of the NETSERVER_LOG environment variables into a LogSettings. FromEnvironment
 * fetches the values and hands them to Parse, which starts from default settings, and then to
 * ParseDiskUse, which changes those same settings in place. Both trim a value before reading it,
 * except the folder, and treat a null or blank one as not given. An unreadable value does not stop
 * the reading: a line about it is appended to the caller's problems string and a fallback applies.
 * The small readers ahead of them write their result only on success, which the fallbacks rely on.
 */
#include "NetServer/log/LogSettings.h"

#include <cctype>

#include "NetServer/platform/Platform.h"

namespace NetServer {

// Before C++17 a static constexpr member needs this definition outside the class once it is bound
// to a reference; from C++17 on these lines are redundant but allowed.
constexpr std::size_t LogSettings::kWholeBody;
constexpr std::size_t LogSettings::kMinFileSize;
constexpr std::size_t LogSettings::kMaxFileSize;
constexpr std::size_t LogSettings::kDefaultFileSize;
constexpr std::size_t LogSettings::kMaxFiles;

namespace {

// `text` without the spaces and tabs around it.
std::string Trimmed(const char* text) {
  std::string value(text);
  // Line ends count as blank too, so "all\r\n" reads as "all".
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // The text kept is [from, to); for an all-blank value the two meet and the result is empty.
  std::size_t from = 0, to = value.size();
  while (from < to && blank(value[from])) ++from;
  while (to > from && blank(value[to - 1])) --to;
  return value.substr(from, to - from);
}

// Only `text` is lowered, so `word` must be given in lower case: "ALL" matches "all".
bool SameWord(const std::string& text, const char* word) {
  std::size_t i = 0;
  for (; i < text.size() && word[i] != '\0'; ++i) {
    // The cast matters because tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  // Both must end together; "al" and "allx" each fail against "all".
  return i == text.size() && word[i] == '\0';
}

// Decimal digits only; a count too large for size_t means the whole body.
bool ReadCount(const std::string& text, std::size_t& count) {
  if (text.empty()) return false;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Testing before multiplying keeps the sum from wrapping. If the limit were 255, 25 followed
    // by 5 gives 255, while 25 followed by 6 exceeds (255 - 6) / 10 = 24 and saturates. Once
    // saturated the value stays there, but a later non-digit still fails the whole text.
    value = value > (LogSettings::kWholeBody - digit) / 10 ? LogSettings::kWholeBody : value * 10 + digit;
  }
  count = value;
  return true;
}

// Decimal digits only, within [least, most].
bool ReadBounded(const std::string& text, std::uint64_t least, std::uint64_t most, std::uint64_t& number) {
  // Leading zeros count towards the 19 characters.
  if (text.empty() || text.size() > 19) return false;  // 19 digits never overflow
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < least || value > most) return false;
  number = value;
  return true;
}

// "N%" (N below 100) or a byte count; 0 either way is no floor.
bool ReadKeepFree(const std::string& text, DiskFloor::Rule& rule) {
  std::uint64_t amount = 0;
  if (!text.empty() && text.back() == '%') {
    // Trimmed again without the sign, so "10 %" reads as 10; a lone "%" leaves nothing and fails.
    if (!ReadBounded(Trimmed(text.substr(0, text.size() - 1).c_str()), 0, 99, amount)) return false;
    rule = DiskFloor::Rule::Percent(amount);
    return true;
  }
  if (!ReadBounded(text, 0, UINT64_MAX / 10, amount)) return false;
  rule = DiskFloor::Rule::Bytes(amount);
  return true;
}

}  // namespace

// A value that cannot be read takes the reading that shows less of the
// messages: no per-message lines, no message text.
LogSettings LogSettings::Parse(const char* dir, const char* lines, const char* body, std::string& problems,
                               const char* utc) {
  LogSettings settings;
  // Taken untrimmed, since blanks can be part of a folder's name.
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
  // ReadCount stores the limit itself when it succeeds; text such as "4k" or "-1" gets the
  // fallback below.
  if (!bodyValue.empty() && !ReadCount(bodyValue, settings.bodyLimit)) {
    settings.bodyLimit = 0;
    problems += std::string("NetServer: NETSERVER_LOG_BODY=\"") + body +
                "\" is not a byte count; taken as 0 (no message text)\n";
  }
  const std::string utcValue = utc != nullptr ? Trimmed(utc) : std::string();
  // "0" and unreadable text both leave the field at its default.
  if (utcValue == "1") {
    settings.utc = true;
  } else if (!utcValue.empty() && utcValue != "0") {
    problems += std::string("NetServer: NETSERVER_LOG_UTC=\"") + utc + "\" is not 0 or 1; taken as 0 (local time)\n";
  }
  return settings;
}

// A value that cannot be read keeps the default: the bounds of the
// footprint are the operator's, and no reading is safer than another.
void LogSettings::ParseDiskUse(const char* maxSize, const char* files, const char* keepFreeText,
                               std::string& problems) {
  const std::string sizeValue = maxSize != nullptr ? Trimmed(maxSize) : std::string();
  std::uint64_t number = 0;
  if (!sizeValue.empty()) {
    if (ReadBounded(sizeValue, kMinFileSize, kMaxFileSize, number)) {
      maxFileSize = static_cast<std::size_t>(number);
    } else {
      // The failed read left maxFileSize alone, so the message names the value that stays in
      // force.
      problems += std::string("NetServer: NETSERVER_LOG_MAX_SIZE=\"") + maxSize + "\" is not a byte count from " +
                  std::to_string(kMinFileSize) + " to " + std::to_string(kMaxFileSize) + "; taken as " +
                  std::to_string(maxFileSize) + "\n";
    }
  }
  const std::string filesValue = files != nullptr ? Trimmed(files) : std::string();
  if (!filesValue.empty()) {
    if (ReadBounded(filesValue, 1, kMaxFiles, number)) {
      maxFiles = static_cast<std::size_t>(number);
    } else {
      problems += std::string("NetServer: NETSERVER_LOG_MAX_FILES=\"") + files + "\" is not a count from 1 to " +
                  std::to_string(kMaxFiles) + "; taken as " + std::to_string(maxFiles) + "\n";
    }
  }
  const std::string keepValue = keepFreeText != nullptr ? Trimmed(keepFreeText) : std::string();
  if (!keepValue.empty() && !ReadKeepFree(keepValue, keepFree)) {
    problems += std::string("NetServer: NETSERVER_LOG_KEEP_FREE=\"") + keepFreeText +
                "\" is neither a percentage below 100 (like 10%) nor a byte count; the floor stays as it was\n";
  }
}

LogSettings LogSettings::FromEnvironment(std::string& problems) {
  std::string dir, lines, body, maxSize, files, keepFree;
  const bool hasDir = platform::GetEnv("NETSERVER_LOG_DIR", dir);
  const bool hasLines = platform::GetEnv("NETSERVER_LOG", lines);
  const bool hasBody = platform::GetEnv("NETSERVER_LOG_BODY", body);
  std::string utc;
  const bool hasUtc = platform::GetEnv("NETSERVER_LOG_UTC", utc);
  const bool hasSize = platform::GetEnv("NETSERVER_LOG_MAX_SIZE", maxSize);
  const bool hasFiles = platform::GetEnv("NETSERVER_LOG_MAX_FILES", files);
  const bool hasKeep = platform::GetEnv("NETSERVER_LOG_KEEP_FREE", keepFree);
  // An unset variable is passed as null. The pointers borrow from the local strings, which must
  // outlive both calls.
  LogSettings settings = Parse(hasDir ? dir.c_str() : nullptr, hasLines ? lines.c_str() : nullptr,
                               hasBody ? body.c_str() : nullptr, problems, hasUtc ? utc.c_str() : nullptr);
  settings.ParseDiskUse(hasSize ? maxSize.c_str() : nullptr, hasFiles ? files.c_str() : nullptr,
                        hasKeep ? keepFree.c_str() : nullptr, problems);
  return settings;
}

}  // namespace NetServer
