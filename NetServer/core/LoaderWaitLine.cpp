/*
 * Builds the two log lines about a stop held up inside the system loader, one for while it waits
 * and one for when the callbacks have returned. Both write the wait through Seconds; nothing here
 * waits or keeps state.
 */
#include "NetServer/core/LoaderWaitLine.h"

namespace NetServer {

// Before C++17 a static constexpr member needs this definition once it is bound to a reference, as
// chrono comparisons do.
constexpr std::chrono::milliseconds LoaderWaitLine::kReportAfter;

std::string LoaderWaitLine::Seconds(std::chrono::milliseconds waited) {
  // Adding 50 rounds to the nearest tenth: 1049 ms gives 10, "1.0 s", and 1050 ms gives 11, "1.1
  // s".
  const long long tenths = (waited.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string LoaderWaitLine::Waiting(const std::string& server, const std::vector<const char*>& callbacks,
                                    std::chrono::milliseconds waited) {
  std::string names;
  for (std::size_t i = 0; i < callbacks.size(); ++i) {
    // Three names read "a, b and c", two "a and b".
    if (i > 0) names += i + 1 == callbacks.size() ? " and " : ", ";
    names += callbacks[i];
  }
  // A callback counted out while the line was made leaves no name.
  const std::string what = names.empty()           ? "a callback"
                           : callbacks.size() == 1 ? "its " + names + " callback"
                                                   : "its " + names + " callbacks";
  return "Unload wait:" + server + ", stopped inside the system loader, which holds the loader lock, has waited " +
         Seconds(waited) + " for " + what +
         " in progress to return; a callback that loads a library or starts a thread, or waits for one that does, "
         "never returns there: stop the server before its module is unloaded";
}

std::string LoaderWaitLine::Returned(const std::string& server, std::chrono::milliseconds waited) {
  return "Unload wait:" + server + ", the callbacks returned after " + Seconds(waited) + "; the unload goes on";
}

}  // namespace NetServer
