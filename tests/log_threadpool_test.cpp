// The logging thread pool: order, draining versus immediate shutdown, and the
// shutdown used while the library is being unloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "NetServer/log/ModuleState.h"
#include "NetServer/log/ThreadPool.h"

namespace {

using namespace std::chrono_literals;

// Holds the worker inside one task until Open(); tells when it got there.
class Gate {
 public:
  Gate() : opened(promise.get_future().share()) {}
  void Block(ThreadPool& pool) {
    pool.Enqueue([this] {
      entered.set_value();
      opened.wait();
    });
    entered.get_future().wait();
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

#if defined(_WIN32)
// FreeLibrary: the worker drains, parks itself instead of ending, and is left
// detached, so the destructor returns without a join.
TEST(ThreadPool, WhileUnloadingDrainsWithoutJoining) {
  std::vector<int> order;
  const auto start = std::chrono::steady_clock::now();
  {
    Gate gate;  // outlives the pool and so the task waiting on it
    ThreadPool pool;
    gate.Block(pool);
    for (int i = 0; i < 100; ++i) pool.Enqueue([&order](int n) { order.push_back(n); }, i);
    NetServer::ModuleState::Enter(NetServer::ModuleState::Phase::kUnloading);
    gate.Open();
  }
  NetServer::ModuleState::Enter(NetServer::ModuleState::Phase::kLoaded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}
#endif

}  // namespace
