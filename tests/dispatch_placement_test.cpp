// The dispatch thread's placement: kept beside its waker only while the load
// is light, and given back every processor it had once busy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "NetServer/core/DispatchPlacement.h"
#include "NetServer/platform/ThreadPlacement.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

using NetServer::DispatchPlacement;
namespace platform = NetServer::platform;

namespace {

struct Take {
  bool slept;
  std::size_t messages;
  std::chrono::nanoseconds perMessage;
};

// How many processors the calling thread may run on; 0 where the system
// does not tell.
int AllowedProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
#else
  return 0;
#endif
}

// Runs `takes` through a fresh placement on a thread of its own (the test's
// thread keeps its processors), with the thread's current processor as the
// waker; returns where it ended placed and how many processors the thread
// was left with.
void RunTakes(const std::vector<Take>& takes, int& placedOn, int& allowed, int& waker) {
  std::thread t([&] {
    DispatchPlacement placement;
    waker = platform::CurrentProcessor();
    for (const Take& take : takes) placement.AfterTake(take.slept, take.messages, take.perMessage, waker);
    placedOn = placement.PlacedOn();
    allowed = AllowedProcessors();
  });
  t.join();
}

}  // namespace

TEST(DispatchPlacementTest, PlacedOnlyAfterARunOfLightBatchesAndSpreadWhenBusy) {
  const std::chrono::nanoseconds quick = std::chrono::microseconds(2);
  const Take light{true, 1, quick};
  const Take unslept{false, 1, quick};
  const Take large{true, DispatchPlacement::kLightBatch + 1, quick};
  const Take slowHost{true, 1, DispatchPlacement::kLightHostTime + std::chrono::microseconds(1)};
  const int before = AllowedProcessors();
  struct Case {
    const char* name;
    std::vector<Take> takes;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"three light batches are not enough", {light, light, light}, false},
      {"four light batches place it", {light, light, light, light}, true},
      {"a busy batch in the run starts it again", {light, light, light, unslept, light, light, light}, false},
      {"one busy batch after placing keeps it", {light, light, light, light, unslept}, true},
      {"two busy batches spread it", {light, light, light, light, unslept, unslept}, false},
      {"large batches, even slept for, count as busy", {light, light, light, light, large, large}, false},
      {"a slow host is never placed beside the waker", {slowHost, slowHost, slowHost, slowHost, slowHost}, false},
      {"a host that turns slow is let go", {light, light, light, light, slowHost, slowHost}, false},
      {"light again after spreading places it again",
       {light, light, light, light, unslept, unslept, light, light, light, light},
       true},
  };
  for (const Case& c : cases) {
    int placedOn = -2, allowed = -2, waker = -2;
    RunTakes(c.takes, placedOn, allowed, waker);
    if (waker < 0) {
      // The system places the threads itself (Windows): nothing is changed.
      EXPECT_EQ(placedOn, -1) << c.name;
      continue;
    }
    if (c.placed) {
      EXPECT_EQ(placedOn, waker) << c.name;
      EXPECT_EQ(allowed, 1) << c.name;
    } else {
      EXPECT_EQ(placedOn, -1) << c.name;
      EXPECT_EQ(allowed, before) << c.name << ": not given back every processor it had";
    }
  }
}

TEST(DispatchPlacementTest, UnknownWakerOrAProcessorOutsideTheThreadsSetPlacesNothing) {
  std::thread t([] {
    DispatchPlacement placement;
    for (int i = 0; i < 8; ++i) placement.AfterTake(true, 1, std::chrono::microseconds(2), -1);
    EXPECT_EQ(placement.PlacedOn(), -1);
    // A processor the thread may not run on is refused, not forced.
    EXPECT_FALSE(platform::KeepOnProcessor(1 << 20));
  });
  t.join();
}
