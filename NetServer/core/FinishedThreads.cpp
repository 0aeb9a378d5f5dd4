#include "NetServer/core/FinishedThreads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "NetServer/platform/ModuleState.h"

namespace NetServer {

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable released;
  std::vector<std::shared_ptr<std::thread>> waiting;  // under mutex
  std::vector<std::thread::id> free;                  // under mutex: may end now
  std::atomic<int> count{0};                          // waiting.size(), read without the lock
};

// Made on first use (a host's static server may come first) and never
// destroyed: threads may wait in it until the process ends. It is built in
// the library's static storage, not on the heap, so it goes with the
// library when that is unloaded (no thread waits then) and is no leak.
State& TheState() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* const state = new (storage) State;
  return *state;
}

}  // namespace

void FinishedThreads::Wait(std::shared_ptr<std::thread> self) {
  State& s = TheState();
  const std::thread::id id = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.waiting.push_back(std::move(self));
  s.count = static_cast<int>(s.waiting.size());
  s.released.wait(lock, [&] {
    for (const std::thread::id& f : s.free) {
      if (f == id) return true;
    }
    return false;
  });
  for (auto it = s.free.begin(); it != s.free.end(); ++it) {
    if (*it == id) {
      s.free.erase(it);
      break;
    }
  }
}

void FinishedThreads::EndNow(std::shared_ptr<std::thread> self) {
  try {
    if (self->joinable()) self->detach();
  } catch (...) {
    // Not detached: the thread object keeps its handle until the process
    // ends.
    new std::shared_ptr<std::thread>(std::move(self));
  }
}

void FinishedThreads::Collect() {
  State& s = TheState();
  if (s.count.load() == 0) return;
  if (ModuleState::InsideLoader() || ModuleState::Current() == ModuleState::Phase::kProcessExit) return;
  std::vector<std::shared_ptr<std::thread>> taken;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    taken.swap(s.waiting);
    s.count = 0;
    for (const auto& t : taken) s.free.push_back(t->get_id());
    s.released.notify_all();
  }
  for (const auto& t : taken) t->join();
}

}  // namespace NetServer
