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
#include "NetServer/core/LoaderWaitLine.h"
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
  const bool gateOpen = life.EnterCallback(Lifecycle::Callback::kReceived);
  ModuleState::Enter(ModuleState::Phase::kLoaded);
  EXPECT_EQ(first, StopTurn::kReturn);
  EXPECT_EQ(second, StopTurn::kReturn);
  EXPECT_FALSE(gateOpen) << "the gate closes all the same";
}

// The gate closes when Stop is entered; a callback already inside goes on,
// known by its kind, and WaitForCallbacks returns true once it has left
// (false at its limit while it is inside).
TEST(CoreLifecycle, StopClosesTheGateAndWaitsForTheCallbackInside) {
  using Kind = Lifecycle::Callback;
  const Kind kinds[] = {Kind::kConnected, Kind::kDisconnected, Kind::kReceived};
  for (const Kind inside : kinds) {
    SCOPED_TRACE(static_cast<int>(inside));
    Lifecycle life;
    life.Started(std::thread::id());
    ASSERT_TRUE(life.EnterCallback(inside));
    {
      CallbackScope before(life, Kind::kConnected);
      EXPECT_TRUE(before.Open());
    }
    for (const Kind kind : kinds) EXPECT_EQ(life.InCallback(kind), kind == inside);
    ASSERT_EQ(life.EnterStop(), StopTurn::kComplete);
    const bool lateOpen = life.EnterCallback(Kind::kReceived);
    EXPECT_FALSE(lateOpen);
    if (lateOpen) life.LeaveCallback(Kind::kReceived);
    EXPECT_FALSE(CallbackScope(life, Kind::kDisconnected).Open());
    for (const Kind kind : kinds) EXPECT_EQ(life.InCallback(kind), kind == inside) << "a refused one is not counted";
    EXPECT_FALSE(life.WaitForCallbacks(std::chrono::milliseconds(kStillWaiting)));
    bool none = false;
    Waiter waiter([&] { none = life.WaitForCallbacks(std::chrono::hours(1)); });
    std::this_thread::sleep_for(kStillWaiting);
    EXPECT_FALSE(waiter.Done()) << "returned while a callback was still inside";
    life.LeaveCallback(inside);
    EXPECT_TRUE(waiter.DoneWithin(5000ms));
    EXPECT_TRUE(none);
    EXPECT_FALSE(life.InCallback(inside));
  }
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

// The report of a stop inside the loader names the server, each callback in
// progress, the loader lock and how long it has waited; the line at its end
// how long it took.
TEST(LoaderWaitLine, NamesTheServerTheCallbacksAndTheLoaderLock) {
  using NetServer::LoaderWaitLine;
  const struct {
    std::vector<const char*> callbacks;
    const char* named;
  } cases[] = {
      {{"received"}, "for its received callback in progress"},
      {{"connected", "received"}, "for its connected and received callbacks in progress"},
      {{"connected", "disconnected", "received"}, "for its connected, disconnected and received callbacks in progress"},
      {{}, "for a callback in progress"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string line = LoaderWaitLine::Waiting("[::]:34071", c.callbacks, std::chrono::milliseconds(1000));
    EXPECT_EQ(line.rfind("Unload wait:[::]:34071, stopped inside the system loader, which holds the loader lock, "
                         "has waited 1.0 s ",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find(c.named), std::string::npos) << line;
    EXPECT_NE(line.find("stop the server before its module is unloaded"), std::string::npos) << line;
  }
  EXPECT_EQ(LoaderWaitLine::Returned("127.0.0.1:80", std::chrono::milliseconds(10249)),
            "Unload wait:127.0.0.1:80, the callbacks returned after 10.2 s; the unload goes on");
  EXPECT_EQ(LoaderWaitLine::Seconds(std::chrono::milliseconds(950)), "1.0 s");
  EXPECT_EQ(LoaderWaitLine::Seconds(std::chrono::milliseconds(49)), "0.0 s");
}

}  // namespace
