// The life of one server core, alone: what each call of Stop is to do by
// the thread that makes it, the callback gate, who frees the core, and the
// waits that hold threads until their turn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/core/Lifecycle.h"
#include "NetServer/platform/ModuleState.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using NetServer::CallbackScope;
using NetServer::Lifecycle;
using NetServer::ModuleState;
using StopTurn = Lifecycle::StopTurn;
using testing_support::WaitUntil;

// Long enough for a wait that should not return to show that it did.
constexpr auto kStillWaiting = 50ms;

// Runs `f` on a new thread of the core (adopted first) and waits for it.
void OnCoreThread(Lifecycle& life, const std::function<void()>& f) {
  std::thread([&] {
    life.AdoptThread();
    f();
  }).join();
}

// A thread that runs `f` and says when it has returned.
class Waiter {
 public:
  explicit Waiter(std::function<void()> f)
      : thread_([this, f] {
          f();
          done_ = true;
        }) {}
  ~Waiter() { thread_.join(); }
  bool Done() const { return done_.load(); }
  bool DoneWithin(std::chrono::milliseconds limit) const {
    return WaitUntil([this] { return Done(); }, limit);
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

enum class Caller { kHost, kCore };

struct StopCase {
  const char* what;
  std::vector<Caller> callers;  // in the order they enter Stop
  std::vector<StopTurn> turns;
  bool coreFinishes;  // the first caller, a core thread, is the finisher
};

TEST(CoreLifecycle, EachCallOfStopIsToldItsTurnByItsThread) {
  const StopCase cases[] = {
      {"a host thread first completes it; later host calls wait, core calls return",
       {Caller::kHost, Caller::kHost, Caller::kCore},
       {StopTurn::kComplete, StopTurn::kWait, StopTurn::kReturn},
       false},
      {"a core thread first defers it to itself; later host calls wait",
       {Caller::kCore, Caller::kHost, Caller::kCore},
       {StopTurn::kDefer, StopTurn::kWait, StopTurn::kReturn},
       true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    Lifecycle life;
    life.Started(std::thread::id());
    EXPECT_FALSE(life.Stopping());
    std::vector<StopTurn> turns;
    bool firstIsFinisher = false;
    for (const Caller caller : c.callers) {
      const auto enter = [&] {
        turns.push_back(life.EnterStop());
        if (turns.size() == 1) firstIsFinisher = life.IsFinisher();
      };
      if (caller == Caller::kHost) {
        enter();
      } else {
        OnCoreThread(life, enter);
      }
      EXPECT_TRUE(life.Stopping());
    }
    EXPECT_EQ(turns, c.turns);
    EXPECT_EQ(firstIsFinisher, c.coreFinishes);
    EXPECT_FALSE(life.IsFinisher()) << "the host thread finishes nothing";
    EXPECT_FALSE(life.DeferredByLoader());
  }
}

// At process exit the system has ended the core's threads: no call of Stop
// may wait or end anything.
TEST(CoreLifecycle, AtProcessExitEveryCallReturns) {
  Lifecycle life;
  life.Started(std::thread::id());
  ModuleState::Enter(ModuleState::Phase::kProcessExit);
  const StopTurn first = life.EnterStop();
  const StopTurn second = life.EnterStop();
  const bool gateOpen = life.EnterCallback();
  ModuleState::Enter(ModuleState::Phase::kLoaded);
  EXPECT_EQ(first, StopTurn::kReturn);
  EXPECT_EQ(second, StopTurn::kReturn);
  EXPECT_FALSE(gateOpen) << "the gate closes all the same";
}

// The gate closes when Stop is entered; a callback already inside goes on,
// and WaitForCallbacks returns once it has left.
TEST(CoreLifecycle, StopClosesTheGateAndWaitsForTheCallbackInside) {
  Lifecycle life;
  life.Started(std::thread::id());
  ASSERT_TRUE(life.EnterCallback());
  {
    CallbackScope before(life);
    EXPECT_TRUE(before.Open());
  }
  ASSERT_EQ(life.EnterStop(), StopTurn::kComplete);
  const bool lateOpen = life.EnterCallback();
  EXPECT_FALSE(lateOpen);
  if (lateOpen) life.LeaveCallback();
  EXPECT_FALSE(CallbackScope(life).Open());
  Waiter waiter([&] { life.WaitForCallbacks(); });
  std::this_thread::sleep_for(kStillWaiting);
  EXPECT_FALSE(waiter.Done()) << "returned while a callback was still inside";
  life.LeaveCallback();
  EXPECT_TRUE(waiter.DoneWithin(5000ms));
}

struct ReleaseCase {
  const char* what;
  bool releasedFirst;   // the last public object lets go before the stop completes
  bool handOver;        // HandOverRelease's answer
  bool completerFrees;  // Completed's answer
};

// Exactly one side frees the core: the finisher when the last public
// object let go during a deferred stop, else that object's thread.
TEST(CoreLifecycle, ExactlyOneSideFreesTheCore) {
  const ReleaseCase cases[] = {
      {"released after the stop completed", false, false, false},
      {"released while a deferred stop runs", true, true, true},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.what);
    Lifecycle life;
    life.Started(std::thread::id());
    OnCoreThread(life, [&] { ASSERT_EQ(life.EnterStop(), StopTurn::kDefer); });
    bool handOver = false;
    bool completerFrees = false;
    if (c.releasedFirst) handOver = life.HandOverRelease();
    completerFrees = life.Completed();
    if (!c.releasedFirst) handOver = life.HandOverRelease();
    EXPECT_EQ(handOver, c.handOver);
    EXPECT_EQ(completerFrees, c.completerFrees);
  }
}

// Each wait holds its thread until the step it waits for: a core thread
// until the core has stored its threads, a later Stop until the stop has
// completed, a core thread that left its loop until it may end.
TEST(CoreLifecycle, WaitsReturnOnlyAfterTheirStep) {
  struct Step {
    const char* what;
    std::function<void(Lifecycle&)> wait;
    std::function<void(Lifecycle&)> step;
  };
  const Step steps[] = {
      {"AdoptThread until Started",
       [](Lifecycle& life) {
         life.AdoptThread();
         EXPECT_TRUE(life.OnOwnThread());
       },
       [](Lifecycle& life) { life.Started(std::thread::id()); }},
      {"WaitCompleted until Completed", [](Lifecycle& life) { life.WaitCompleted(); },
       [](Lifecycle& life) { life.Completed(); }},
      {"AwaitEnd until AllowEnd", [](Lifecycle& life) { life.AwaitEnd(); }, [](Lifecycle& life) { life.AllowEnd(); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Lifecycle life;
    Waiter waiter([&] { s.wait(life); });
    std::this_thread::sleep_for(kStillWaiting);
    EXPECT_FALSE(waiter.Done()) << "returned before its step";
    s.step(life);
    EXPECT_TRUE(waiter.DoneWithin(5000ms));
    EXPECT_FALSE(life.OnOwnThread()) << "the test's thread is not the core's";
  }
}

}  // namespace
