// Outbound memory, white-box: what the send queue counts against what it
// really allocates, the budget's answers at its marks (a server's inside
// the process's), the choice of the slow clients to close across servers,
// and a session's own bounds over a loopback connection.
// The counting operator new below calls malloc; once it is inlined the
// compiler takes every operator delete of a pointer it returned for a
// mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/conn/FrameQueue.h"
#include "NetServer/conn/OutboundBudget.h"
#include "NetServer/core/OutboundWatches.h"
#include "NetServer/core/SlowClients.h"
#include "support/TestOwner.h"
#include "support/Wait.h"

// ---- what this program allocates ---------------------------------------

// The program's operator new counts the bytes asked for and the sized
// operator delete (which the standard containers use) the bytes given back,
// so a test can compare what a queue counts with what it holds (the build
// turns on sized deallocation for this program). An unsized delete is not
// counted: it comes from code that did not count its new.
// ThreadSanitizer's runtime defines these functions itself; there the
// comparison with the heap is skipped.
#if defined(__SANITIZE_THREAD__)
#define OUTBOUND_TEST_COUNTS_HEAP 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OUTBOUND_TEST_COUNTS_HEAP 0
#endif
#endif
#if !defined(OUTBOUND_TEST_COUNTS_HEAP)
#define OUTBOUND_TEST_COUNTS_HEAP 1
#endif

namespace {
std::atomic<long long> g_liveBytes{0};
}  // namespace

#if OUTBOUND_TEST_COUNTS_HEAP

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_liveBytes += static_cast<long long>(n);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) g_liveBytes += static_cast<long long>(n);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
  if (p != nullptr) g_liveBytes -= static_cast<long long>(n);
  std::free(p);
}
void operator delete[](void* p, std::size_t n) noexcept { operator delete(p, n); }
#endif

namespace {

using NetServer::FrameQueue;
using NetServer::OutboundBudget;
using NetServer::OutboundWatches;
using NetServer::SlowClients;
using namespace std::chrono_literals;

constexpr std::size_t kBlock = FrameQueue::kBlockBytes;
constexpr std::size_t kBook = FrameQueue::kFrameBookkeeping;

// Waits until `done()` holds, at most `limit`; returns `done()`.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  return testing_support::WaitUntil(done, limit);
}

// ---- the queue's cost model --------------------------------------------

struct CostCase {
  std::size_t body;
  std::size_t frames;
  std::size_t bytes;  // Bytes() afterwards
};

class QueueCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(QueueCost, FramesOfOneSizeCostWhatTheModelSays) {
  const CostCase c = GetParam();
  FrameQueue queue;
  const std::string body(c.body, 'b');
  for (std::size_t i = 0; i < c.frames; ++i)
    ASSERT_TRUE(queue.Push(static_cast<std::uint32_t>(c.body), body.data(), c.body));
  EXPECT_EQ(queue.Bytes(), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Outbound, QueueCost,
                         ::testing::Values(
                             // The first block grows with its frames (doubling), up to eight of
                             // the largest; every further block is reserved whole.
                             CostCase{8192, 1, 8196 + kBook}, CostCase{8192, 3, 32784 + 3 * kBook},
                             CostCase{8192, 8, kBlock + 8 * kBook}, CostCase{8192, 9, 2 * kBlock + 9 * kBook},
                             CostCase{8192, 1024, 128 * kBlock + 1024 * kBook},
                             // Small frames pack one block: 1024 empty ones are 4 KiB of headers.
                             CostCase{0, 1024, 4096 + 1024 * kBook}, CostCase{100, 3, 416 + 3 * kBook},
                             // 630 of 104 bytes fill the first block; a second one is reserved whole.
                             CostCase{100, 1024, 2 * kBlock + 1024 * kBook}));

// Pushes, drops and takes in a random order, with bodies from empty to the
// largest: Bytes() grows by GrowthFor on every push and stays what the
// queue's buffers really hold (within the containers' own nodes, which it
// does not count).
TEST(QueueAccounting, BytesMatchesTheHeapThroughARandomCourse) {
  if (!OUTBOUND_TEST_COUNTS_HEAP) GTEST_SKIP() << "ThreadSanitizer's operator new cannot be replaced to count";
  constexpr long long kNodeSlack = 16 * 1024;
  std::mt19937 random(2024);
  const std::string body(8192, 'r');
  long long worst = 0;
  std::size_t peak = 0;
  for (int round = 0; round < 20; ++round) {
    const long long before = g_liveBytes.load();
    {
      FrameQueue queue;
      std::vector<char> out;
      // Rounds that mostly grow the queue and rounds that mostly drain it.
      const unsigned pushes = round % 2 == 0 ? 90 : 45;
      for (int step = 0; step < 4000; ++step) {
        const unsigned roll = random() % 100;
        if (roll < pushes || queue.Empty()) {
          const std::size_t size = roll % 3 == 0 ? random() % 64 : roll % 3 == 1 ? 8192 : random() % 8193;
          const std::size_t growth = queue.GrowthFor(size);
          const std::size_t was = queue.Bytes();
          ASSERT_TRUE(queue.Push(static_cast<std::uint32_t>(size), body.data(), size));
          ASSERT_EQ(queue.Bytes() - was, growth) << "step " << step;
        } else if (roll < pushes + (100 - pushes) / 2) {
          queue.DropOldest();
        } else {
          out.clear();
          ASSERT_TRUE(queue.TakeFront(out, kBlock));
        }
        if (roll % 10 == 0) queue.ShrinkIfAbove(16 * 1024);
        const long long held = g_liveBytes.load() - before - static_cast<long long>(out.capacity());
        const long long off = held - static_cast<long long>(queue.Bytes());
        if (off > worst) worst = off;
        ASSERT_GE(off, 0) << "the queue counts more than it holds, step " << step;
        ASSERT_LE(off, kNodeSlack) << "the queue holds more than it counts, step " << step;
        if (queue.Bytes() > peak) peak = queue.Bytes();
      }
      queue.Clear();
      EXPECT_EQ(queue.Bytes(), 0u);
    }
    EXPECT_EQ(g_liveBytes.load(), before) << "a queue gives back all it took";
  }
  std::printf("[figures] up to %.1f MiB queued; the heap held at most %lld bytes more than counted\n", peak / 1048576.0,
              worst);
}

// ---- the budget --------------------------------------------------------

struct TakeCase {
  const char* name;
  std::size_t total;    // counted before
  std::size_t holding;  // the asking session's
  std::size_t bytes;
  bool taken;
};

class BudgetTake : public ::testing::TestWithParam<TakeCase> {};

TEST_P(BudgetTake, AnswersAtTheMarks) {
  constexpr std::size_t kTotal = 64u << 20;  // soft mark 56 MiB, low mark 48 MiB
  const TakeCase c = GetParam();
  OutboundBudget budget;
  budget.SetBounds(8u << 20, kTotal);
  budget.Add(c.total);
  EXPECT_EQ(budget.TryTake(c.bytes, c.holding), c.taken);
  EXPECT_EQ(budget.Total(), c.total + (c.taken ? c.bytes : 0));
}

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kSoft = 56 * kMiB;
constexpr std::size_t kSmall = OutboundBudget::kSmallHolding;

INSTANTIATE_TEST_SUITE_P(
    Outbound, BudgetTake,
    ::testing::Values(TakeCase{"empty", 0, 0, kBlock, true},
                      TakeCase{"large holder up to the soft mark", kSoft - kBlock, 4 * kMiB, kBlock, true},
                      TakeCase{"large holder past the soft mark", kSoft - kBlock + 1, 4 * kMiB, kBlock, false},
                      TakeCase{"small holder past the soft mark", kSoft, 0, kBlock, true},
                      TakeCase{"small holder growing out of small", kSoft, kSmall - kBlock + 1, kBlock, false},
                      TakeCase{"small holder up to the bound", 64 * kMiB - kBlock, 0, kBlock, true},
                      TakeCase{"anyone past the bound", 64 * kMiB - kBlock + 1, 0, kBlock, false},
                      TakeCase{"counted past the bound already", 65 * kMiB, 0, 1, false}),
    [](const ::testing::TestParamInfo<TakeCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// ---- which slow clients pay --------------------------------------------

struct ChoiceCase {
  const char* name;
  std::vector<SlowClients::Holder> holders;
  std::size_t total;
  std::vector<std::size_t> closed;
};

class SlowChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SlowChoice, LargestStalledFirstDownToTheLowMark) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(SlowClients::Choose(c.holders, c.total, 100 * kMiB, kSmall), c.closed);
}

const auto kStalled = SlowClients::kHold;
const auto kMoving = SlowClients::kHold - 1ms;

INSTANTIATE_TEST_SUITE_P(
    Outbound, SlowChoice,
    ::testing::Values(ChoiceCase{"below the low mark nobody", {{8 * kMiB, kStalled}}, 100 * kMiB, {}},
                      ChoiceCase{"largest first, only as many as needed",
                                 {{2 * kMiB, kStalled}, {8 * kMiB, kStalled}, {4 * kMiB, kStalled}},
                                 110 * kMiB,
                                 {1, 2}},
                      ChoiceCase{"a client that took a write lately is spared",
                                 {{8 * kMiB, kMoving}, {3 * kMiB, kStalled}},
                                 102 * kMiB,
                                 {1}},
                      ChoiceCase{"a small holder is spared however long it waits",
                                 {{kSmall, 10 * kStalled}, {kSmall + 1, kStalled}},
                                 120 * kMiB,
                                 {1}},
                      ChoiceCase{"all candidates when they cannot bring it down",
                                 {{1 * kMiB, kStalled}, {1 * kMiB, kMoving}, {2 * kMiB, kStalled}},
                                 200 * kMiB,
                                 {2, 0}},
                      ChoiceCase{"equal holdings in the order given",
                                 {{kMiB, kStalled}, {kMiB, kStalled}, {kMiB, kStalled}},
                                 101 * kMiB + 1,
                                 {0, 1}}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ' || ch == ',') ch = '_';
      return name;
    });

// A server's budget inside the process's: both count everything, either
// refuses what its own marks refuse, and a refusal by the process leaves
// nothing counted in the server.
TEST(ProcessBudget, AServerCountsInTheProcessAndEitherRefuses) {
  OutboundBudget process;
  process.SetBounds(SIZE_MAX, 64 * kMiB);  // soft mark 56 MiB
  OutboundBudget a, b;
  a.SetBounds(8 * kMiB, 256 * kMiB, &process);
  b.SetBounds(8 * kMiB, 40 * kMiB, &process);  // soft mark 35 MiB

  a.Add(30 * kMiB);
  EXPECT_TRUE(b.TryTake(20 * kMiB, 0));
  EXPECT_EQ(process.Total(), 50 * kMiB);
  // Past the process's soft mark a large holder is refused, though its
  // server is far below its own marks.
  EXPECT_FALSE(a.TryTake(7 * kMiB, 4 * kMiB));
  EXPECT_EQ(a.Total(), 30 * kMiB);
  EXPECT_EQ(process.Total(), 50 * kMiB);
  // A small holder still grows there.
  EXPECT_TRUE(a.TryTake(kBlock, 0));
  // The server's own soft mark refuses a large holder the process would take.
  EXPECT_FALSE(b.TryTake(16 * kMiB, 4 * kMiB));
  // At the process's bound nobody gets more.
  a.Add(64 * kMiB - process.Total());
  EXPECT_FALSE(b.TryTake(1, 0));
  EXPECT_EQ(b.Total(), 20 * kMiB);

  a.GiveBack(a.Total());
  b.GiveBack(b.Total());
  EXPECT_EQ(process.Total(), 0u);
}

TEST(ProcessBudget, FailedQueueAllocationIsToldOnce) {
  OutboundBudget budget;
  EXPECT_FALSE(budget.TakeShortage());
  budget.NoteShortage();
  budget.NoteShortage();
  EXPECT_TRUE(budget.TakeShortage());
  EXPECT_FALSE(budget.TakeShortage());
}

struct LargestCase {
  const char* name;
  std::vector<SlowClients::Holder> holders;
  std::size_t chosen;
};

class LargestStalled : public ::testing::TestWithParam<LargestCase> {};

TEST_P(LargestStalled, IsClosedWhenMemoryRunsOut) {
  const LargestCase& c = GetParam();
  EXPECT_EQ(SlowClients::Largest(c.holders, kSmall), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Outbound, LargestStalled,
    ::testing::Values(
        LargestCase{"none", {}, 0},
        LargestCase{"the most bytes", {{2 * kMiB, kStalled}, {8 * kMiB, kStalled}, {4 * kMiB, kStalled}}, 1},
        LargestCase{"a client that took a write lately is spared", {{8 * kMiB, kMoving}, {kMiB, kStalled}}, 1},
        LargestCase{"a small holder is spared", {{kSmall, 10 * kStalled}}, 1},
        LargestCase{"equal holdings: the first", {{kMiB, kStalled}, {kMiB, kStalled}}, 0}),
    [](const ::testing::TestParamInfo<LargestCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ' || ch == ',' || ch == ':') ch = '_';
      return name;
    });

// One server's clients as the watches see them; a client closed by the
// choice counts as closing from then on, as a server's does.
class FakeWatch final : public OutboundWatches::Watch {
 public:
  struct Client {
    SlowClients::Holder holder;
    bool closing;
  };
  explicit FakeWatch(std::vector<Client> clients) : clients_(std::move(clients)) {}

  void ListHolders(std::chrono::steady_clock::time_point, std::vector<OutboundWatches::Candidate>& out,
                   std::size_t& closing) override {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i].closing) {
        closing += clients_[i].holder.bytes;
      } else if (clients_[i].holder.bytes > kSmall) {
        out.push_back({clients_[i].holder, this, "127.0.0." + std::to_string(i + 1), i});
      }
    }
  }
  bool CloseSlow(const std::string& ip, std::uint64_t id, std::size_t bytes) override {
    EXPECT_EQ(ip, "127.0.0." + std::to_string(id + 1));
    EXPECT_EQ(bytes, clients_[id].holder.bytes);
    if (clients_[id].closing) return false;
    clients_[id].closing = true;
    closed_.push_back(id);
    return true;
  }
  const std::vector<std::uint64_t>& Closed() const { return closed_; }

 private:
  std::vector<Client> clients_;
  std::vector<std::uint64_t> closed_;
};

using Ids = std::vector<std::uint64_t>;

TEST(ProcessWatches, ClosesTheLargestStalledClientsOfAllServersDownToTheLowMark) {
  OutboundWatches watches;
  FakeWatch a({{{2 * kMiB, kStalled}, false}, {{9 * kMiB, kStalled}, false}, {{20 * kMiB, kMoving}, false}});
  FakeWatch b({{{8 * kMiB, kStalled}, false}, {{kSmall, kStalled}, false}, {{5 * kMiB, kStalled}, false}});
  FakeWatch gone({{{30 * kMiB, kStalled}, false}});
  watches.Add(a);
  watches.Add(gone);
  watches.Add(b);
  watches.Remove(gone);

  EXPECT_EQ(watches.CloseSlowClients(100 * kMiB, 100 * kMiB), 0u) << "not above the low mark";
  // 14 MiB above the mark: 9 MiB of one server, then 8 MiB of the other.
  EXPECT_EQ(watches.CloseSlowClients(114 * kMiB, 100 * kMiB), 2u);
  EXPECT_EQ(a.Closed(), Ids{1});
  EXPECT_EQ(b.Closed(), Ids{0});
  // Before those closes have given anything back, another watch sees the
  // same total: what is closing comes off it, and nothing more is closed.
  EXPECT_EQ(watches.CloseSlowClients(114 * kMiB, 100 * kMiB), 0u);
  // More above it: the next largest stalled one.
  EXPECT_EQ(watches.CloseSlowClients(118 * kMiB, 100 * kMiB), 1u);
  EXPECT_EQ(b.Closed(), (Ids{0, 2}));
  EXPECT_TRUE(gone.Closed().empty()) << "a server that left is not asked";
}

TEST(ProcessWatches, AServersOwnBoundClosesOnlyItsOwnClients) {
  FakeWatch a({{{2 * kMiB, kStalled}, false}, {{9 * kMiB, kStalled}, false}});
  FakeWatch b({{{30 * kMiB, kStalled}, false}});
  OutboundWatches watches;
  watches.Add(a);
  watches.Add(b);
  EXPECT_EQ(OutboundWatches::CloseSlowClients(a, 10 * kMiB, 5 * kMiB), 1u);
  EXPECT_EQ(a.Closed(), Ids{1});
  EXPECT_TRUE(b.Closed().empty());
}

TEST(ProcessWatches, AShortageClosesTheLargestStalledHolderOneAtATime) {
  OutboundWatches watches;
  FakeWatch a({{{8 * kMiB, kMoving}, false}, {{3 * kMiB, kStalled}, false}});
  FakeWatch b({{{4 * kMiB, kStalled}, false}, {{2 * kMiB, kStalled}, false}});
  watches.Add(a);
  watches.Add(b);
  EXPECT_TRUE(watches.RelieveShortage());
  EXPECT_EQ(b.Closed(), Ids{0}) << "the largest stalled holder of all servers";
  // Its memory is on its way back: no second close meanwhile.
  EXPECT_FALSE(watches.RelieveShortage());
  EXPECT_TRUE(a.Closed().empty());

  FakeWatch moving({{{8 * kMiB, kMoving}, false}});
  OutboundWatches none;
  none.Add(moving);
  EXPECT_FALSE(none.RelieveShortage()) << "a client that reads is never closed for a shortage";
}

// ---- a session's bounds --------------------------------------------------

// A session on the server side of a loopback connection, with a budget of
// its own; nothing is written before Run starts the I/O thread.
class SessionBounds : public ::testing::Test {
 protected:
  void Open(std::size_t clientBytes, std::size_t totalBytes) {
    using asio::ip::tcp;
    tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    budget_.SetBounds(clientBytes, totalBytes);
    session_ = std::make_shared<CNet_Session>(acceptor.accept(), 1, owner_);
  }
  void Run() {
    session_->Start();
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (session_) asio::post(io_, [s = std::move(session_)] { s->Close(); });
    guard_.reset();
    if (runner_.joinable()) runner_.join();
  }

  // Reads `count` frames from the client side; stops early on an error,
  // and fails the test after 20 s.
  std::vector<std::string> ClientReadFrames(std::size_t count) {
    std::vector<std::string> frames;
    auto done = std::async(std::launch::async, [&] {
      for (std::size_t i = 0; i < count; ++i) {
        unsigned char header[4];
        asio::error_code ec;
        asio::read(client_, asio::buffer(header), ec);
        if (ec) return;
        std::string body(DecodeFrameLength(header), '\0');
        if (!body.empty()) asio::read(client_, asio::buffer(&body[0], body.size()), ec);
        if (ec) return;
        frames.push_back(body);
      }
    });
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "timed out reading " << count << " frames";
      client_.close();
    }
    done.get();
    return frames;
  }

  static std::string Body(int i, std::size_t size) {
    std::string b = std::to_string(i);
    b.resize(size, '.');
    return b;
  }

  // Outlives the session, which io_ may hold to its end; it starts the
  // session's writes on io_.
  TestOwner owner_{io_};
  OutboundBudget& budget_ = owner_.Budget();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::ip::tcp::socket client_{io_};
  std::shared_ptr<CNet_Session> session_;
  std::thread runner_;
};

struct ClientBoundCase {
  std::size_t bound;
  std::size_t body;
};

class ClientBound : public SessionBounds, public ::testing::WithParamInterface<ClientBoundCase> {};

TEST_P(ClientBound, TheOldestGiveWayAndTheNewestArrive) {
  const ClientBoundCase c = GetParam();
  Open(c.bound, 1u << 30);
  constexpr int kSent = 600;
  for (int i = 0; i < kSent; ++i) {
    const std::string b = Body(i, c.body);
    ASSERT_TRUE(session_->Send(b.data(), b.size())) << i;
    ASSERT_LE(budget_.Total(), std::max(c.bound, kBlock) + 1024 * kBook) << i;
  }
  const std::size_t kept = session_->QueuedCount();
  // The queue fills its bound to within two blocks (an emptied block is
  // what makes room; the newest always gets in, also alone past the bound).
  const std::size_t frame = 4 + c.body;
  EXPECT_GE(kept, std::min<std::size_t>(kSent, c.bound > 2 * kBlock ? (c.bound - 2 * kBlock) / (frame + kBook) : 1));
  EXPECT_EQ(session_->SendBacklog(std::chrono::steady_clock::now()).bytes, budget_.Total());
  Run();
  const std::vector<std::string> frames = ClientReadFrames(kept);
  ASSERT_EQ(frames.size(), kept);
  for (std::size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(frames[i], Body(static_cast<int>(kSent - kept + i), c.body)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Outbound, ClientBound,
                         ::testing::Values(ClientBoundCase{1, 8192}, ClientBoundCase{100 * 1024, 8192},
                                           ClientBoundCase{1u << 20, 8192}, ClientBoundCase{10 * 1024, 100},
                                           ClientBoundCase{8u << 20, 8192}));

TEST_F(SessionBounds, PastTheSoftMarkALargeHolderIsRefusedAndCloseGivesEverythingBack) {
  // Total 1 MiB: soft mark 896 KiB, far above a small holding.
  Open(8u << 20, 1u << 20);
  const std::string b(8192, 'x');
  int queued = 0;
  while (queued < 1000 && session_->Send(b.data(), b.size())) ++queued;
  EXPECT_LT(queued, 1000) << "the budget never refused";
  EXPECT_LE(budget_.Total(), budget_.SoftMark());
  EXPECT_GT(budget_.Total() + kBlock, budget_.SoftMark()) << "refused before the soft mark";
  EXPECT_EQ(static_cast<std::size_t>(queued), session_->QueuedCount()) << "a refused message is not queued";
  session_->Close();
  EXPECT_EQ(budget_.Total(), 0u);
}

TEST_F(SessionBounds, ADrainedSessionKeepsLittleAndAClosedOneNothing) {
  Open(8u << 20, 64u << 20);
  Run();
  const std::string b(8192, 'd');
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(session_->Send(b.data(), b.size()));
    ASSERT_EQ(ClientReadFrames(200).size(), 200u);
    ASSERT_TRUE(Eventually([&] { return session_->QueuedCount() == 0 && budget_.Total() <= 32 * 1024; }))
        << "round " << round << ": " << budget_.Total() << " bytes still counted";
    EXPECT_EQ(session_->SendBacklog(std::chrono::steady_clock::now()).stalled, std::chrono::steady_clock::duration(0));
  }
  asio::post(io_, [s = session_] { s->Close(); });
  EXPECT_TRUE(Eventually([&] { return budget_.Total() == 0; }));
}

}  // namespace
