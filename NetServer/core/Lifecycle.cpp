#include "NetServer/core/Lifecycle.h"

#include "NetServer/platform/ModuleState.h"

namespace NetServer {

namespace {

// The core whose thread this is; null on every other thread. Set by the
// thread itself before it can call the host.
thread_local const Lifecycle* tlsOwner = nullptr;

}  // namespace

void Lifecycle::AdoptThread() {
  tlsOwner = this;
  MutexLock lock(mutex_);
  while (!started_) lock.Wait(changed_);
}

void Lifecycle::Started(std::thread::id loaderFinisher) {
  MutexLock lock(mutex_);
  started_ = true;
  loaderFinisher_ = loaderFinisher;
  changed_.notify_all();
}

bool Lifecycle::OnOwnThread() const { return tlsOwner == this; }

// The count goes up before the flag is read, and Stop sets the flag before
// it reads the count (both sequentially consistent): either this call sees
// the flag and backs out, or Stop sees the callback and waits for it. The
// count by kind goes up once the gate is passed and down before the
// callback is counted out, so a stop that waits for a callback finds its
// kind too.
bool Lifecycle::EnterCallback(Callback kind) {
  callbacks_.fetch_add(1);
  if (!stopping_.load()) {
    byKind_[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  CountOut();
  return false;
}

void Lifecycle::LeaveCallback(Callback kind) {
  byKind_[static_cast<int>(kind)].fetch_sub(1, std::memory_order_relaxed);
  CountOut();
}

bool Lifecycle::InCallback(Callback kind) const {
  return byKind_[static_cast<int>(kind)].load(std::memory_order_relaxed) > 0;
}

void Lifecycle::CountOut() {
  // Down to none, or to the one of a thread waiting for the others.
  if (callbacks_.fetch_sub(1) <= 2 && stopping_.load()) {
    // Under the mutex: a waiter tests the count under it before it sleeps.
    MutexLock lock(mutex_);
    changed_.notify_all();
  }
}

Lifecycle::StopTurn Lifecycle::EnterStop() {
  const bool own = OnOwnThread();
  const bool loader = ModuleState::InsideLoader();
  const bool exiting = ModuleState::Current() == ModuleState::Phase::kProcessExit;
  MutexLock lock(mutex_);
  if (stopping_.exchange(true)) return own || loader || exiting ? StopTurn::kReturn : StopTurn::kWait;
  if (exiting) return StopTurn::kReturn;  // nothing is left to end; nothing may be waited for
  if (own) {
    finisher_ = std::this_thread::get_id();
    return StopTurn::kDefer;
  }
  if (loader && loaderFinisher_ != std::thread::id()) {
    finisher_ = loaderFinisher_;
    deferredByLoader_ = true;
    return StopTurn::kDefer;
  }
  return StopTurn::kComplete;
}

bool Lifecycle::WaitForCallbacks(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mutex_);
  while (callbacks_.load() != 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    lock.WaitFor(changed_, until - now);
  }
  return true;
}

bool Lifecycle::WaitForOtherCallbacks() {
  if (!stopping_.load()) return false;
  if (ModuleState::Current() == ModuleState::Phase::kProcessExit) return false;
  const int own = OnOwnThread() ? 1 : 0;
  MutexLock lock(mutex_);
  while (callbacks_.load() > own) lock.Wait(changed_);
  return true;
}

bool Lifecycle::IsFinisher() const {
  MutexLock lock(mutex_);
  return finisher_ == std::this_thread::get_id();
}

bool Lifecycle::DeferredByLoader() const {
  MutexLock lock(mutex_);
  return deferredByLoader_;
}

void Lifecycle::AwaitEnd() {
  MutexLock lock(mutex_);
  while (!endAllowed_) lock.Wait(changed_);
}

void Lifecycle::AllowEnd() {
  MutexLock lock(mutex_);
  endAllowed_ = true;
  changed_.notify_all();
}

bool Lifecycle::Completed() {
  MutexLock lock(mutex_);
  completed_ = true;
  changed_.notify_all();
  return released_;
}

void Lifecycle::WaitCompleted() {
  MutexLock lock(mutex_);
  while (!completed_) lock.Wait(changed_);
}

bool Lifecycle::HandOverRelease() {
  MutexLock lock(mutex_);
  if (completed_) return false;
  released_ = true;
  return true;
}

}  // namespace NetServer
