#include "NetServer/core/CoreThreads.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "NetServer/core/FinishedThreads.h"
#include "NetServer/core/LoaderWaitLine.h"
#include "NetServer/platform/ModuleState.h"

namespace NetServer {

CoreThreads::CoreThreads(Lifecycle& life, Owner& owner, const Callbacks& callbacks, std::string listenText)
    : life_(life), owner_(owner), callbacks_(callbacks), listenText_(std::move(listenText)) {}

// Each thread waits in AdoptThread until every holder is filled, so no
// thread calls the host, or Stop, before the core knows all of them.
void CoreThreads::Create() {
  ioThread_ = std::make_shared<std::thread>([this] { Run(&Owner::RunIo); });
  reaperThread_ = std::make_shared<std::thread>([this] { Run(&Owner::RunReaper); });
  dispatchThread_ = std::make_shared<std::thread>([this] { Run(&Owner::RunDispatch); });
}

void CoreThreads::Run(void (Owner::*loop)()) {
  life_.AdoptThread();
  (owner_.*loop)();
  Exit();
}

void CoreThreads::LetGo(const std::function<void()>& started) {
  // The threads wait in AdoptThread until Started: nothing of theirs can
  // come before this.
  if (started) {
    try {
      started();
    } catch (...) {
    }
  }
  life_.Started(ioThread_->get_id());
}

void CoreThreads::Abort() {
  const Lifecycle::StopTurn turn = life_.EnterStop();
  life_.Started(std::thread::id());
  if (turn == Lifecycle::StopTurn::kComplete) Complete(nullptr);
}

void CoreThreads::Stop(DrainCounts* left) {
  switch (life_.EnterStop()) {
    case Lifecycle::StopTurn::kReturn:
      return;
    case Lifecycle::StopTurn::kWait:
      life_.WaitCompleted();
      JoinFinisher();  // a finisher has fully ended when Stop returns
      return;
    case Lifecycle::StopTurn::kDefer:
      owner_.SignalEnd();
      // Inside the loader the host's code may be unloaded next: a callback
      // in progress must have returned. A core thread cannot wait for its
      // own callback; its thread completes the stop when the callback returns.
      if (!life_.OnOwnThread()) WaitForCallbacksInLoader();
      return;
    case Lifecycle::StopTurn::kComplete:
      Complete(left);
      return;
  }
}

void CoreThreads::Release() {
  Stop(nullptr);
  // At process exit the system has ended the threads, perhaps holding the
  // core's locks: nothing is destroyed.
  if (ModuleState::Current() == ModuleState::Phase::kProcessExit) return;
  if (life_.HandOverRelease()) return;  // the thread that completes the stop frees the core
  owner_.Free();
}

// A stop deferred inside the system loader waits for the callbacks in
// progress, whose code may be in the module that unloads, without limit.
// One that needs the loader lock never returns: past
// LoaderWaitLine::kReportAfter the wait is told on stderr and in the log,
// and again when it ends. Host thread, inside the loader.
void CoreThreads::WaitForCallbacksInLoader() {
  if (life_.WaitForCallbacks(LoaderWaitLine::kReportAfter)) return;
  const auto reportedAt = std::chrono::steady_clock::now();
  const std::pair<Lifecycle::Callback, const char*> kinds[] = {{Lifecycle::Callback::kConnected, "connected"},
                                                               {Lifecycle::Callback::kDisconnected, "disconnected"},
                                                               {Lifecycle::Callback::kReceived, "received"}};
  try {
    std::vector<const char*> inProgress;
    for (const auto& kind : kinds) {
      if (life_.InCallback(kind.first)) inProgress.push_back(kind.second);
    }
    const std::string line = LoaderWaitLine::Waiting(listenText_, inProgress, LoaderWaitLine::kReportAfter);
    std::fprintf(stderr, "NetServer: %s\n", line.c_str());
    std::fflush(stderr);
    Note(line);
  } catch (...) {
    // Out of memory: the wait goes on untold.
  }
  while (!life_.WaitForCallbacks(std::chrono::hours(1))) {
  }
  const auto waited = LoaderWaitLine::kReportAfter + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - reportedAt);
  try {
    const std::string line = LoaderWaitLine::Returned(listenText_, waited);
    std::fprintf(stderr, "NetServer: %s\n", line.c_str());
    std::fflush(stderr);
    Note(line);
  } catch (...) {
  }
}

// The stop of a caller that can wait: ends the threads and winds down.
void CoreThreads::Complete(DrainCounts* left) {
  owner_.SignalEnd();
  JoinAll();
  owner_.ThreadsEnded(left);
  life_.Completed();
}

// Joins the three threads, from a thread that is none of them.
void CoreThreads::JoinAll() {
  life_.AllowEnd();
  for (const auto& t : {reaperThread_, dispatchThread_, ioThread_}) {
    if (t && t->joinable()) t->join();
  }
}

void CoreThreads::JoinFinisher() {
  std::call_once(finisherJoined_, [this] { JoinAll(); });
}

// Runs last on a core thread: the finisher completes a deferred stop; the
// others wait until the thread that completes the stop joins them.
void CoreThreads::Exit() {
  if (life_.IsFinisher()) {
    Finish();
  } else {
    life_.AwaitEnd();
  }
}

// On the finisher, once its loop has ended: joins the other threads, winds
// down, and frees the core when its last public object let go meanwhile.
// Its own thread then ends at once when the stop came from the loader (a
// plugin unloaded without Stop: no host call follows that could join it),
// and otherwise waits in FinishedThreads to be joined; when the core is
// still held, a later Stop or the destructor joins it.
void CoreThreads::Finish() {
  const auto self = std::this_thread::get_id();
  std::shared_ptr<std::thread> own;
  life_.AllowEnd();
  for (const auto& t : {reaperThread_, dispatchThread_, ioThread_}) {
    if (!t || !t->joinable()) continue;
    if (t->get_id() == self) {
      own = t;
    } else {
      t->join();
    }
  }
  owner_.ThreadsEnded(nullptr);
  const bool byLoader = life_.DeferredByLoader();
  if (!life_.Completed()) return;
  owner_.Free();  // nothing of the core, this object with it, is touched after this
  if (!own) return;
  if (byLoader) {
    FinishedThreads::EndNow(std::move(own));
  } else {
    FinishedThreads::Wait(std::move(own));
  }
}

void CoreThreads::Note(const std::string& line) const {
  if (callbacks_.note) callbacks_.note(line);
}

}  // namespace NetServer
