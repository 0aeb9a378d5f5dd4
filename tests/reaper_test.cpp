// The keeping of closed sessions: released in close order and never before
// their time, sessions still sending kept until they close, and the stop
// with sessions still kept. Times are given to ReleaseDue by the test,
// counted from the sessions' own close times; the last two tests run the
// reaper's thread on the real clock.
#include "NetServer/core/Reaper.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "support/TestClient.h"
#include "support/TestOwner.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using NetServer::Reaper;
using testing_support::TestClient;
using testing_support::WaitUntil;
using Clock = Reaper::Clock;

namespace {

constexpr auto kTick = 1us;  // a time just after another

class ReaperTest : public ::testing::Test {
 protected:
  // A session on the server side of a loopback connection from `source`;
  // its I/O context never runs, so the test thread is its I/O thread.
  std::shared_ptr<CNet_Session> Open(const std::string& source) {
    clients_.push_back(std::make_unique<TestClient>(source, acceptor_.local_endpoint().port()));
    return std::make_shared<CNet_Session>(acceptor_.accept(), ++lastId_, owner_);
  }

  // Closes `session` and returns its close time, once the clock is a
  // millisecond past it, so that the next close is later by more than kTick.
  static Clock::time_point Close(CNet_Session& session) {
    session.Close();
    const Clock::time_point at = session.ClosedAt();
    while (Clock::now() <= at + 1ms) std::this_thread::yield();
    return at;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  TestOwner owner_{io_};
  std::vector<std::unique_ptr<TestClient>> clients_;
  NetServer::SessionId lastId_ = 0;
  Reaper reaper_;  // last: its sessions go before the owner they refer to
};

TEST_F(ReaperTest, ReleasesClosedSessionsFromTheFrontInCloseOrder) {
  std::vector<std::weak_ptr<CNet_Session>> kept;
  std::vector<Clock::time_point> closedAt;
  for (const char* source : {"127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
    std::shared_ptr<CNet_Session> session = Open(source);
    closedAt.push_back(Close(*session));
    kept.push_back(session);
    reaper_.Retire(std::move(session));  // the reaper holds the only reference
  }
  const Clock::time_point a = closedAt[0], b = closedAt[1], c = closedAt[2];
  const Clock::time_point never = Clock::time_point::max();
  struct Step {
    Clock::time_point now;
    std::vector<bool> alive;
    Clock::time_point next;  // what ReleaseDue answers: when to come back
  };
  const std::vector<Step> steps = {
      {a, {true, true, true}, a + Reaper::kRetireDelay},
      {a + Reaper::kRetireDelay, {true, true, true}, a + Reaper::kRetireDelay},  // more than the delay, not equal
      {a + Reaper::kRetireDelay + kTick, {false, true, true}, b + Reaper::kRetireDelay},
      {c + Reaper::kRetireDelay, {false, false, true}, c + Reaper::kRetireDelay},
      {c + Reaper::kRetireDelay + kTick, {false, false, false}, never},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(reaper_.ReleaseDue(steps[i].now), steps[i].next);
    std::size_t alive = 0;
    for (std::size_t s = 0; s < kept.size(); ++s) {
      EXPECT_EQ(!kept[s].expired(), steps[i].alive[s]) << "session " << s;
      alive += steps[i].alive[s] ? 1 : 0;
    }
    EXPECT_EQ(reaper_.Count(), alive);
  }
}

// Each session lives until more than the delay has passed since its last
// close, however the retirements and closes interleave; and it is released
// once that is true of every session retired before it.
TEST_F(ReaperTest, NoSessionIsReleasedBeforeItsTime) {
  {
    SCOPED_TRACE("retired out of close order");
    std::shared_ptr<CNet_Session> first = Open("127.0.0.31");
    std::shared_ptr<CNet_Session> second = Open("127.0.0.32");
    const Clock::time_point a = Close(*first);
    const Clock::time_point b = Close(*second);
    const std::weak_ptr<CNet_Session> firstKept = first, secondKept = second;
    reaper_.Retire(std::move(second));
    reaper_.Retire(std::move(first));
    reaper_.ReleaseDue(a + Reaper::kRetireDelay);
    EXPECT_FALSE(firstKept.expired());
    EXPECT_FALSE(secondKept.expired());
    reaper_.ReleaseDue(b + Reaper::kRetireDelay);
    EXPECT_FALSE(secondKept.expired());
    reaper_.ReleaseDue(b + Reaper::kRetireDelay + kTick);
    EXPECT_TRUE(firstKept.expired());
    EXPECT_TRUE(secondKept.expired());
    EXPECT_EQ(reaper_.Count(), 0u);
  }
  {
    SCOPED_TRACE("closed again after it was retired");
    std::shared_ptr<CNet_Session> session = Open("127.0.0.33");
    const Clock::time_point first = Close(*session);
    const std::weak_ptr<CNet_Session> kept = session;
    reaper_.Retire(session);
    const Clock::time_point again = Close(*session);
    session.reset();
    EXPECT_EQ(reaper_.ReleaseDue(first + Reaper::kRetireDelay + kTick), again + Reaper::kRetireDelay);
    EXPECT_FALSE(kept.expired());
    reaper_.ReleaseDue(again + Reaper::kRetireDelay + kTick);
    EXPECT_TRUE(kept.expired());
  }
  {
    SCOPED_TRACE("still sending when retired");
    std::shared_ptr<CNet_Session> session = Open("127.0.0.34");
    const std::weak_ptr<CNet_Session> kept = session;
    const Clock::time_point retiredAt = Clock::now();
    reaper_.Retire(session, retiredAt);
    // Open, so the delay does not count yet, and it is looked at again.
    EXPECT_EQ(reaper_.ReleaseDue(retiredAt + 2s), retiredAt + 2s + Reaper::kOpenRecheck);
    EXPECT_FALSE(kept.expired());
    ASSERT_EQ(reaper_.Open().size(), 1u);
    EXPECT_EQ(reaper_.Open()[0], session);
    const Clock::time_point closedAt = Close(*session);
    session.reset();
    EXPECT_TRUE(reaper_.Open().empty());
    EXPECT_EQ(reaper_.Count(), 1u);
    // Seen closed at the next look, then kept from its close.
    reaper_.ReleaseDue(closedAt + Reaper::kRetireDelay);
    EXPECT_FALSE(kept.expired());
    reaper_.ReleaseDue(closedAt + Reaper::kRetireDelay + kTick);
    EXPECT_TRUE(kept.expired());
    EXPECT_EQ(reaper_.Count(), 0u);
  }
}

// A burst larger than one hold of the lock releases it all, the reaper
// coming back at once for the rest.
TEST_F(ReaperTest, ReleasesABurstInFullAcrossHolds) {
  std::vector<std::weak_ptr<CNet_Session>> kept;
  Clock::time_point last;
  for (int i = 1; i <= 300; ++i) {
    std::shared_ptr<CNet_Session> session =
        Open("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
    session->Close();
    last = session->ClosedAt();
    kept.push_back(session);
    reaper_.Retire(std::move(session));
  }
  const Clock::time_point now = last + Reaper::kRetireDelay + kTick;
  int calls = 0;
  while (reaper_.ReleaseDue(now) == now && ++calls < 100) {
  }
  EXPECT_GT(calls, 0);
  EXPECT_EQ(reaper_.Count(), 0u);
  for (const auto& session : kept) EXPECT_TRUE(session.expired());
  clients_.clear();
}

TEST_F(ReaperTest, StopWithSessionsStillKept) {
  std::shared_ptr<CNet_Session> closed = Open("127.0.0.41");
  std::shared_ptr<CNet_Session> sending = Open("127.0.0.42");
  closed->Close();
  const std::weak_ptr<CNet_Session> closedKept = closed;
  reaper_.Retire(std::move(closed));
  reaper_.Retire(sending);
  auto run = std::async(std::launch::async, [this] { reaper_.Run(); });
  reaper_.Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "Run did not end at Close";
  run.get();
  // Closed for good: a second Run ends at once.
  auto again = std::async(std::launch::async, [this] { reaper_.Run(); });
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  // The one still sending is never released by the loop; the other one only
  // after its delay.
  EXPECT_GE(reaper_.Count(), 1u);
  EXPECT_FALSE(sending->IsClosed());
  reaper_.Clear();
  EXPECT_EQ(reaper_.Count(), 0u);
  EXPECT_TRUE(reaper_.Open().empty());
  EXPECT_TRUE(sending->IsClosed()) << "Clear closes what it releases";
  EXPECT_TRUE(closedKept.expired());
  const std::weak_ptr<CNet_Session> sendingKept = sending;
  sending.reset();
  EXPECT_TRUE(sendingKept.expired());
}

// The reaper's thread on the real clock while sessions are retired from two
// other threads: every one is released, none before its time (looked at
// from outside as it happens).
TEST_F(ReaperTest, RunReleasesWhileOthersRetire) {
  constexpr int kEach = 100;
  std::vector<std::shared_ptr<CNet_Session>> sessions[2];
  std::vector<std::weak_ptr<CNet_Session>> kept;
  std::vector<Clock::time_point> closedAt;
  for (int t = 0; t < 2; ++t) {
    for (int i = 1; i <= kEach; ++i) {
      std::shared_ptr<CNet_Session> session = Open("127.0." + std::to_string(4 + t) + "." + std::to_string(i));
      session->Close();
      closedAt.push_back(session->ClosedAt());
      kept.push_back(session);
      sessions[t].push_back(std::move(session));
    }
  }
  clients_.clear();
  std::thread reaperThread([this] { reaper_.Run(); });
  std::vector<std::thread> retirers;
  for (auto& list : sessions) {
    retirers.emplace_back([this, &list] {
      for (auto& session : list) {
        reaper_.Retire(std::move(session));
        std::this_thread::sleep_for(100us);
      }
    });
  }
  std::atomic<int> early{0};
  const bool all = WaitUntil(
      [&] {
        int released = 0;
        for (std::size_t i = 0; i < kept.size(); ++i) {
          if (!kept[i].expired()) continue;
          ++released;
          // Read after the release was seen, so it is no earlier than the
          // release.
          if (Clock::now() <= closedAt[i] + Reaper::kRetireDelay) early.fetch_add(1);
        }
        return released == static_cast<int>(kept.size());
      },
      60s, 20ms);
  for (auto& t : retirers) t.join();
  reaper_.Close();
  reaperThread.join();
  EXPECT_TRUE(all) << reaper_.Count() << " still kept";
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(reaper_.Count(), 0u);
}

}  // namespace
