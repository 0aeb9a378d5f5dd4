#include "NetServer/core/FinishedThreads.h"

#include <atomic>
#include <condition_variable>
#include <new>
#include <utility>
#include <vector>

#include "NetServer/platform/ModuleState.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {

namespace {

struct State {
  Mutex mutex;
  std::condition_variable released;
  std::vector<std::shared_ptr<std::thread>> waiting NETSERVER_GUARDED_BY(mutex);
  std::vector<std::thread::id> free NETSERVER_GUARDED_BY(mutex);  // may end now
  std::atomic<int> count{0};                                      // waiting.size(), read without the lock
};

// True when the thread `id` may end now.
bool IsFree(const State& s, std::thread::id id) NETSERVER_REQUIRES(s.mutex) {
  for (const std::thread::id& f : s.free) {
    if (f == id) return true;
  }
  return false;
}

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
  MutexLock lock(s.mutex);
  s.waiting.push_back(std::move(self));
  s.count = static_cast<int>(s.waiting.size());
  while (!IsFree(s, id)) lock.Wait(s.released);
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
    MutexLock lock(s.mutex);
    taken.swap(s.waiting);
    s.count = 0;
    for (const auto& t : taken) s.free.push_back(t->get_id());
    s.released.notify_all();
  }
  for (const auto& t : taken) t->join();
}

}  // namespace NetServer
