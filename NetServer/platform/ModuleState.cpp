#include "NetServer/platform/ModuleState.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace NetServer {

namespace {

// Constant-initialised, so it is valid before and after every dynamic
// initialiser and destructor of the library.
std::atomic<int> g_phase{static_cast<int>(ModuleState::Phase::kLoaded)};

constexpr int kExitLockTries = 100;  // 1 ms apart

}  // namespace

ModuleState::Phase ModuleState::Current() {
  const auto phase = static_cast<Phase>(g_phase.load());
  if (phase == Phase::kLoaded && LoaderShutsDown()) return Phase::kProcessExit;
  return phase;
}

void ModuleState::Enter(Phase phase) { g_phase.store(static_cast<int>(phase)); }

bool ModuleState::LockForTeardown(Mutex& mutex) {
  if (Current() != Phase::kProcessExit) {
    mutex.lock();
    return true;
  }
  for (int i = 0; i < kExitLockTries; ++i) {
    if (mutex.try_lock()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace NetServer
