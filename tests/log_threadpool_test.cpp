// The logging thread pool: order, draining versus immediate shutdown, waiting
// for queued tasks, and the shutdown used at process exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "NetServer/log/ThreadPool.h"
#include "NetServer/platform/ModuleState.h"
#include "support/Wait.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using namespace std::chrono_literals;
using NetServer::ThreadPool;
using Clock = std::chrono::steady_clock;

// Holds the worker inside one task until Open(); tells when it got there.
class Gate {
 public:
  Gate() : opened(promise.get_future().share()) {}
  // With `waitUntilInside` false it returns once the task is queued.
  void Block(ThreadPool& pool, bool waitUntilInside = true) {
    pool.Enqueue([this] {
      entered.set_value();
      opened.wait();
    });
    if (waitUntilInside) entered.get_future().wait();
  }
  void Open() { promise.set_value(); }

 private:
  std::promise<void> promise;
  std::shared_future<void> opened;
  std::promise<void> entered;
};

TEST(ThreadPool, DestructionRunsEveryQueuedTaskInOrder) {
  std::vector<int> order;  // touched by the worker only until the pool is gone
  Gate gate;
  {
    ThreadPool pool;
    gate.Block(pool);
    for (int i = 0; i < 1000; ++i) pool.Enqueue([&order](int n) { order.push_back(n); }, i);
    gate.Open();
  }
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST(ThreadPool, ArgumentsAreCopiedWhenQueued) {
  std::string seen;
  {
    ThreadPool pool;
    std::string text = "original";
    pool.Enqueue([&seen](const std::string& s) { seen = s; }, text);
    text = "changed";
  }
  EXPECT_EQ(seen, "original");
}

TEST(ThreadPool, TasksOfSeveralThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::pair<int, int>> runs;
  {
    ThreadPool pool;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&pool, &runs, t] {
        for (int i = 0; i < kPerThread; ++i) pool.Enqueue([&runs](int p, int n) { runs.emplace_back(p, n); }, t, i);
      });
    }
    for (std::thread& p : producers) p.join();
  }
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& run : runs) {
    ASSERT_EQ(run.second, next[run.first]) << "producer " << run.first;
    ++next[run.first];
  }
}

TEST(ThreadPool, TaskMayQueueATaskWhichRunsAfterThoseAlreadyQueued) {
  std::vector<char> order;
  std::promise<void> last;
  Gate gate;
  ThreadPool pool;
  gate.Block(pool);
  pool.Enqueue([&] {
    order.push_back('A');
    pool.Enqueue([&] {
      order.push_back('B');
      last.set_value();
    });
  });
  pool.Enqueue([&] { order.push_back('C'); });
  gate.Open();
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready) << "the nested enqueue blocked";
  EXPECT_EQ(order, (std::vector<char>{'A', 'C', 'B'}));
}

TEST(ThreadPool, AfterShutdownTasksAreDroppedSilently) {
  std::atomic<int> ran{0};
  ThreadPool pool;
  pool.Enqueue([&ran] { ++ran; });
  pool.Shutdown(true);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NO_THROW(pool.Enqueue([&ran] { ++ran; }));
  EXPECT_NO_THROW(pool.Shutdown(true));  // second call: nothing queued, nothing joined
  EXPECT_NO_THROW(pool.Shutdown(false));
  EXPECT_EQ(ran.load(), 1);
}

// A task or the batch hook that throws (out of memory, a file error) loses
// only itself: the worker runs the tasks behind it.
TEST(ThreadPool, ATaskThatThrowsDoesNotEndTheWorker) {
  std::atomic<int> hooks{0};
  std::vector<int> ran;
  ThreadPool pool;  // ends first: its last batch hook still counts
  pool.SetAfterBatch([&hooks] {
    if (hooks.fetch_add(1) == 0) throw std::bad_alloc();
  });
  pool.Enqueue([] { throw std::bad_alloc(); });
  pool.Enqueue([&ran] { ran.push_back(1); });
  ASSERT_TRUE(pool.WaitForQueued(10s));
  pool.Enqueue([] { throw std::runtime_error("a task's own error"); });
  pool.Enqueue([&ran] { ran.push_back(2); });
  ASSERT_TRUE(pool.WaitForQueued(10s));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_GE(hooks.load(), 2);
}

TEST(ThreadPool, DrainRunsTasksBeforeTheStopTaskButNotAfter) {
  std::atomic<int> before{0}, after{0};
  Gate gate;
  ThreadPool pool;
  gate.Block(pool);
  pool.Enqueue([&before] { ++before; });
  auto shutdown = std::async(std::launch::async, [&pool] { pool.Shutdown(true); });
  std::this_thread::sleep_for(200ms);  // lets Shutdown queue its stop task
  pool.Enqueue([&after] { ++after; });
  gate.Open();
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  shutdown.get();
  EXPECT_EQ(before.load(), 1);
  EXPECT_EQ(after.load(), 0);
}

TEST(ThreadPool, ImmediateShutdownFinishesTheCurrentTaskOnly) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::atomic<bool> currentFinished{false};
  {
    ThreadPool pool;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    pool.Enqueue([&entered, released, &currentFinished] {
      entered.set_value();
      released.wait();
      std::this_thread::sleep_for(50ms);
      currentFinished = true;
    });
    entered.get_future().wait();
    for (int i = 0; i < 10; ++i) pool.Enqueue([&ran, token] { ++ran; });
    EXPECT_EQ(token.use_count(), 11);
    auto shutdown = std::async(std::launch::async, [&pool] { pool.Shutdown(false); });
    std::this_thread::sleep_for(200ms);  // lets Shutdown set the stop flag
    release.set_value();
    ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
    shutdown.get();
    EXPECT_TRUE(currentFinished.load()) << "Shutdown returned before the running task ended";
    EXPECT_EQ(ran.load(), 0);
  }
  EXPECT_EQ(token.use_count(), 1) << "queued tasks are freed with the pool";
}

TEST(ThreadPool, ShutdownFromTheWorkerThrowsAndThePoolStillEnds) {
  bool threw = false;
  {
    ThreadPool pool;
    std::promise<void> done;
    pool.Enqueue([&] {
      try {
        pool.Shutdown(true);
      } catch (const std::system_error&) {
        threw = true;
      }
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(threw);
}

TEST(ThreadPool, WaitForQueuedWaitsForTasksQueuedBeforeItOnly) {
  std::atomic<int> earlier{0};
  Gate first, later;  // outlive the pool: its last task waits on `later`
  ThreadPool pool;
  first.Block(pool);
  for (int i = 0; i < 10; ++i) pool.Enqueue([&earlier] { ++earlier; });
  auto waited = std::async(std::launch::async, [&pool] { return pool.WaitForQueued(10s); });
  std::this_thread::sleep_for(300ms);  // lets the wait start before the next task is queued
  later.Block(pool, false);            // stuck until the checks are done
  const bool returnedEarly = waited.wait_for(0s) == std::future_status::ready;
  first.Open();
  const bool returned = waited.wait_for(5s) == std::future_status::ready;
  const int ranBefore = earlier.load();
  later.Open();  // on every path, or the pool's destructor would wait for ever
  EXPECT_FALSE(returnedEarly) << "returned before the earlier tasks ran";
  ASSERT_TRUE(returned) << "waited for a task queued after the call";
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(ranBefore, 10);
}

TEST(ThreadPool, WaitForQueuedAnswersFalseAtOnceWhenQueuedTasksWillNeverRun) {
  std::atomic<int> ran{0};
  ThreadPool pool;
  {
    Gate gate;
    gate.Block(pool);
    for (int i = 0; i < 5; ++i) pool.Enqueue([&ran] { ++ran; });
    auto shutdown = std::async(std::launch::async, [&pool] { pool.Shutdown(false); });
    std::this_thread::sleep_for(200ms);  // lets Shutdown set the stop flag
    gate.Open();
    ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.WaitForQueued(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ran.load(), 0);
}

// A delayed task waits for its time, and everything that needs it sooner
// gets it at once: a task queued behind it, a wait for the queued tasks, a
// hurry, a shutdown. Its delay is far longer than any wait here, so only
// the early run can pass.
TEST(ThreadPool, ADelayedTaskRunsAtItsTimeOrAtOnceWhenSomethingNeedsIt) {
  {
    // On its own it runs once its time has come, not sooner.
    ThreadPool pool;
    std::atomic<bool> ran{false};
    Clock::time_point ranAt{};
    const Clock::time_point queuedAt = Clock::now();
    pool.EnqueueAfter(200ms, [&] {
      ranAt = Clock::now();
      ran = true;
    });
    ASSERT_TRUE(testing_support::WaitUntil([&] { return ran.load(); }, 30s));
    EXPECT_GE(ranAt - queuedAt, 200ms);
  }
  // The delayed task adds 1, a task behind it 2, each after what ran before.
  struct Case {
    const char* what;
    void (*ask)(ThreadPool&, std::atomic<int>&);
    int order;
  };
  const Case cases[] = {
      {"a task queued behind it",
       [](ThreadPool& p, std::atomic<int>& order) { p.Enqueue([&order] { order = order * 10 + 2; }); }, 12},
      {"WaitForQueued", [](ThreadPool& p, std::atomic<int>&) { EXPECT_TRUE(p.WaitForQueued(30s)); }, 1},
      {"Hurry", [](ThreadPool& p, std::atomic<int>&) { p.Hurry(); }, 1},
      {"Shutdown", [](ThreadPool& p, std::atomic<int>&) { p.Shutdown(true); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> order{0};
    ThreadPool pool;
    pool.EnqueueAfter(std::chrono::hours(1), [&order] { order = order * 10 + 1; });
    c.ask(pool, order);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return order.load() == c.order; }, 30s)) << order.load();
  }
  {
    // A hurry while nothing waits applies to the next delayed task.
    std::atomic<bool> ran{false};
    ThreadPool pool;
    pool.Hurry();
    pool.EnqueueAfter(std::chrono::hours(1), [&ran] { ran = true; });
    EXPECT_TRUE(testing_support::WaitUntil([&] { return ran.load(); }, 30s));
  }
}

#if defined(_WIN32)
// Process exit: the system has terminated the worker, here inside a task, as
// it does before the library's static destructors run. Nothing waits for it
// and the tasks queued behind it are freed unrun (the killed task may have
// left locks held that they need).
TEST(ThreadPool, AtProcessExitAWorkerKilledInsideATaskIsNeitherAwaitedNorTakenOver) {
  // Win32 objects only: the killed thread leaves no thread-library state behind.
  const HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE neverSet = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(entered, nullptr);
  ASSERT_NE(neverSet, nullptr);
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  HANDLE worker = nullptr;
  {
    ThreadPool pool;
    pool.Enqueue([&worker, entered, neverSet] {
      worker = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, GetCurrentThreadId());
      SetEvent(entered);
      WaitForSingleObject(neverSet, INFINITE);
    });
    ASSERT_EQ(WaitForSingleObject(entered, 5000), WAIT_OBJECT_0);
    ASSERT_NE(worker, nullptr);
    for (int i = 0; i < 10; ++i) pool.Enqueue([&ran, token] { ++ran; });
    ASSERT_TRUE(TerminateThread(worker, 1));
    ASSERT_EQ(WaitForSingleObject(worker, 5000), WAIT_OBJECT_0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.WaitForQueued(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited for a worker that no longer exists";
    NetServer::ModuleState::Enter(NetServer::ModuleState::Phase::kProcessExit);
  }
  NetServer::ModuleState::Enter(NetServer::ModuleState::Phase::kLoaded);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(token.use_count(), 1) << "the queued tasks were not freed";
  CloseHandle(worker);
  CloseHandle(neverSet);
  CloseHandle(entered);
}
#endif

}  // namespace
