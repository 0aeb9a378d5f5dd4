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
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return started_; });
}

void Lifecycle::Started(std::thread::id loaderFinisher) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  loaderFinisher_ = loaderFinisher;
  changed_.notify_all();
}

bool Lifecycle::OnOwnThread() const { return tlsOwner == this; }

// The count goes up before the flag is read, and Stop sets the flag before
// it reads the count (both sequentially consistent): either this call sees
// the flag and backs out, or Stop sees the callback and waits for it.
bool Lifecycle::EnterCallback() {
  callbacks_.fetch_add(1);
  if (!stopping_.load()) return true;
  LeaveCallback();
  return false;
}

void Lifecycle::LeaveCallback() {
  if (callbacks_.fetch_sub(1) == 1 && stopping_.load()) {
    // Under the mutex: a waiter tests the count under it before it sleeps.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
}

Lifecycle::StopTurn Lifecycle::EnterStop() {
  const bool own = OnOwnThread();
  const bool loader = ModuleState::InsideLoader();
  const bool exiting = ModuleState::Current() == ModuleState::Phase::kProcessExit;
  std::lock_guard<std::mutex> lock(mutex_);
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

void Lifecycle::WaitForCallbacks() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return callbacks_.load() == 0; });
}

bool Lifecycle::IsFinisher() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finisher_ == std::this_thread::get_id();
}

bool Lifecycle::DeferredByLoader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deferredByLoader_;
}

void Lifecycle::AwaitEnd() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return endAllowed_; });
}

void Lifecycle::AllowEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  endAllowed_ = true;
  changed_.notify_all();
}

bool Lifecycle::Completed() {
  std::lock_guard<std::mutex> lock(mutex_);
  completed_ = true;
  changed_.notify_all();
  return released_;
}

void Lifecycle::WaitCompleted() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return completed_; });
}

bool Lifecycle::HandOverRelease() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (completed_) return false;
  released_ = true;
  return true;
}

}  // namespace NetServer
