// The lines that tell of a stop inside the system loader that waits for
// host callbacks in progress (a module unloaded without Stop): one small
// decision, testable alone.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace NetServer {

class LoaderWaitLine {
 public:
  // How long such a stop waits before it says so: a callback that needs the
  // loader lock (it loads a library, starts or ends a thread, or waits for
  // one that does) never returns, and the unload hangs.
  static constexpr std::chrono::milliseconds kReportAfter{1000};

  // "Unload wait:[::]:34071, stopped inside the system loader ..., waits
  // 1.0 s for its received callback ...": the server by its listening
  // address and port (`server`), the callbacks in progress by their names
  // ("connected", "disconnected", "received"), the loader lock, and what to
  // do. Any thread; throws std::bad_alloc.
  static std::string Waiting(const std::string& server, const std::vector<const char*>& callbacks,
                             std::chrono::milliseconds waited);

  // "Unload wait:[::]:34071, the callbacks returned after 10.3 s; the
  // unload goes on". Any thread; throws std::bad_alloc.
  static std::string Returned(const std::string& server, std::chrono::milliseconds waited);

  // "1.0 s", "10.3 s": a wait to a tenth of a second. Any thread.
  static std::string Seconds(std::chrono::milliseconds waited);
};

}  // namespace NetServer
