/*
 * Answers from the clock alone between checks, so a write within the period costs no file system
 * call.
 */
#include "NetServer/log/FileCheck.h"

namespace NetServer {

constexpr std::chrono::seconds FileCheck::kEvery;

platform::AppendFile::Place FileCheck::BeforeWrite(const platform::AppendFile& file, const platform::NativePath& path,
                                                   Clock::time_point now) {
  if (now >= checkedAt && now - checkedAt < kEvery) return platform::AppendFile::Place::kAtPath;
  checkedAt = now;
  const platform::AppendFile::Place place = file.PlaceAgainst(path);
  // Any other result keeps the count, so LinesSinceCheck can still report it after this call.
  if (place == platform::AppendFile::Place::kAtPath) linesSinceCheck = 0;
  return place;
}

}  // namespace NetServer
