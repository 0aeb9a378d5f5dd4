// Server core over loopback: accept chain, one connection per IP, routing,
// dispatch, retirement and the stop sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/DescriptorWatch.h"
#include "NetServer/core/ServerCore.h"
#include "NetServer/platform/Platform.h"
#include "support/TestClient.h"
#include "support/TestOwner.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using NetServer::CoreSetup;
using NetServer::ServerCore;
using testing_support::TestClient;
using testing_support::WaitUntil;

namespace {

struct Event {
  std::string kind;  // "conn", "disconn" or "recv"
  std::string ip;
  std::string data;
  bool dataNonNull = false;
  std::thread::id thread;
};

// A core on 127.0.0.1 with callbacks that record every call, built from
// its setup by Build (or Start) once a test has changed them.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = std::make_unique<CoreSetup>("127.0.0.1", 0);
    port_ = setup_->LocalPort();
    slots_.conn = [this](const std::string& ip) { Record({"conn", ip, "", false, std::this_thread::get_id()}); };
    slots_.disConn = [this](const std::string& ip) {
      if (onDisconnect_) onDisconnect_(ip);
      Record({"disconn", ip, "", false, std::this_thread::get_id()});
    };
    slots_.recv = [this](const std::string& ip, const char* data, int len) {
      // Every body is followed by a zero byte, so it can be read as text.
      EXPECT_TRUE(data != nullptr && data[len] == '\0');
      if (onRecv_) onRecv_(ip, data, len);
      Record({"recv", ip, std::string(data ? data : "", data ? static_cast<std::size_t>(len) : 0), data != nullptr,
              std::this_thread::get_id()});
    };
  }

  // Stop first: reset() clears core_ before the destructor stops the
  // threads, and a slot that still runs meanwhile may read core_.
  void TearDown() override {
    if (core_) core_->Stop();
    core_.reset();
  }

  // Builds the core with slots_.
  void Build() {
    setup_->SetCallbacks(slots_);
    core_ = std::make_unique<ServerCore>(*setup_);
  }

  void Start() {
    if (!core_) Build();
    ASSERT_EQ(core_->Start(), 0);
  }

  void Record(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cond_.notify_all();
  }

  // Number of recorded calls of `kind`; the caller holds mutex_.
  std::size_t Count(const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.kind == kind) ++n;
    return n;
  }

  // Count, for callers that do not hold mutex_.
  std::size_t CountNow(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Count(kind);
  }

  bool WaitCount(const std::string& kind, std::size_t n, std::chrono::milliseconds limit = 5s) {
    return WaitFor([&] { return Count(kind) >= n; }, limit);
  }

  // Waits until `pred` (called with mutex_ held) holds.
  bool WaitFor(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, pred);
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::unique_ptr<CoreSetup> setup_;
  std::unique_ptr<ServerCore> core_;
  NetServer::Callbacks slots_;  // what Build gives the core
  unsigned short port_ = 0;
  std::function<void(const std::string&)> onDisconnect_;
  std::function<void(const std::string&, const char*, int)> onRecv_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Event> events_;
};

// The reason for an address of no interface of this machine, in the
// library's words.
#if defined(_WIN32)
constexpr char kNotAvailable[] = "bind: address not available (WSAEADDRNOTAVAIL 10049)";
#else
constexpr char kNotAvailable[] = "bind: address not available (EADDRNOTAVAIL 99)";
#endif

// Only IPv4 text in dotted form and plain IPv6 text are taken, the same on
// every target; other text is refused before a socket is opened, an
// address of no interface of this machine by the bind step.
TEST(CoreConstruction, RejectsWhatIsNotALocalIPAddressAndSaysWhy) {
  for (const char* ip :
       {"::g", "[::1]", "[::1]:80", "::1 ", "1::2::3", ":::", "", "localhost", "127.0.0.1.5", "127.1", "127.0.0.256",
        "127.0.0.01", " 127.0.0.1", "127.0.0.1 ", "127.0.0.+1", "127..0.1", "0x7f.0.0.1", "1270.0.0.1"}) {
    try {
      CoreSetup setup(ip, 0);
      ADD_FAILURE() << "taken: \"" << ip << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "not an IP address: IPv4 in dotted form (like 127.0.0.1 or 0.0.0.0) or IPv6 (like ::1 or ::); "
                   "host names are not resolved")
          << ip;
    }
  }
  try {
    CoreSetup setup("192.0.2.1", 0);
    ADD_FAILURE() << "192.0.2.1 is no address of this machine";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), kNotAvailable);
  }
  for (const char* ip : {"127.0.0.1", "127.100.200.250"}) {
    CoreSetup setup(ip, 0);
    EXPECT_NE(setup.LocalPort(), 0) << ip;
  }
}

TEST(CoreConstruction, PortIsTakenModulo65536) {
  CoreSetup setup("127.0.0.1", 65536);
  EXPECT_NE(setup.LocalPort(), 0);
}

// The core takes the setup's listener: the port stays, and the setup
// listens on nothing of its own any more.
TEST(CoreConstruction, TheCoreTakesTheSetupsListener) {
  CoreSetup setup("127.0.0.1", 0);
  const unsigned short port = setup.LocalPort();
  ServerCore core(setup);
  EXPECT_EQ(core.LocalPort(), port);
  EXPECT_EQ(setup.LocalPort(), 0);
  EXPECT_TRUE(setup.Closed());
}

TEST_F(CoreTest, StartNeedsAllThreeSlotsAndHappensOnce) {
  {
    CoreSetup setup("127.0.0.1", 0);
    NetServer::Callbacks partial = slots_;
    partial.recv = nullptr;
    setup.SetCallbacks(partial);
    ServerCore core(setup);
    EXPECT_EQ(core.Start(), -1);
    EXPECT_EQ(core.LastError(), "a callback is missing");
  }
  Build();
  EXPECT_EQ(core_->Start(), 0);
  EXPECT_EQ(core_->Start(), -1);  // already started
  core_->Stop();
  EXPECT_EQ(core_->Start(), -1);  // stopped is final
}

TEST_F(CoreTest, ConnectionWaitingBeforeStartIsAcceptedAfterIt) {
  TestClient early("127.0.0.2", port_);  // the handshake completes in the backlog
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(CountNow("conn"), 0u);
  Start();
  ASSERT_TRUE(WaitCount("conn", 1));
  EXPECT_EQ(Events()[0].ip, "127.0.0.2");
}

TEST_F(CoreTest, OneConnectionPerIpTheEarlierWins) {
  Start();
  TestClient first("127.0.0.2", port_);
  ASSERT_TRUE(WaitCount("conn", 1));
  EXPECT_EQ(core_->LastSessionId(), 1u);

  TestClient duplicate("127.0.0.2", port_);
  EXPECT_TRUE(duplicate.SeesClose());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CountNow("conn"), 1u);
  EXPECT_EQ(CountNow("disconn"), 0u);
  EXPECT_EQ(core_->SessionCount(), 1u);

  // The first connection keeps working in both directions.
  first.Send("still mine");
  ASSERT_TRUE(WaitCount("recv", 1));
  EXPECT_EQ(core_->Write("127.0.0.2", "ack", 3), 0);
  std::string reply;
  ASSERT_TRUE(first.Read(reply));
  EXPECT_EQ(reply, "ack");

  TestClient other("127.0.0.3", port_);
  ASSERT_TRUE(WaitCount("conn", 2));
  EXPECT_EQ(core_->LastSessionId(), 3u);  // the rejected connection used id 2
}

TEST_F(CoreTest, ReconnectAfterDisconnectIsRegistered) {
  Start();
  {
    TestClient c("127.0.0.4", port_);
    ASSERT_TRUE(WaitCount("conn", 1));
  }
  ASSERT_TRUE(WaitCount("disconn", 1));
  EXPECT_EQ(core_->Write("127.0.0.4", "x", 1), -1);
  TestClient again("127.0.0.4", port_);
  ASSERT_TRUE(WaitCount("conn", 2));
  EXPECT_EQ(core_->Write("127.0.0.4", "x", 1), 0);
  const auto events = Events();
  EXPECT_EQ(events[1].kind, "disconn");
  EXPECT_EQ(events[1].ip, "127.0.0.4");
}

TEST_F(CoreTest, SlotsRunOnTheirOwnThreadsAndMessagesKeepOrder) {
  Start();
  TestClient c("127.0.0.5", port_);
  ASSERT_TRUE(WaitCount("conn", 1));
  c.SendRaw(testing_support::Frame("one") + testing_support::Frame("") + testing_support::Frame("three"));
  ASSERT_TRUE(WaitCount("recv", 3));
  c.Close();
  ASSERT_TRUE(WaitCount("disconn", 1));

  const auto events = Events();
  ASSERT_EQ(events.size(), 5u);
  const std::thread::id ioThread = events[0].thread;
  const std::thread::id dispatchThread = events[1].thread;
  EXPECT_NE(ioThread, std::this_thread::get_id());
  EXPECT_NE(dispatchThread, std::this_thread::get_id());
  EXPECT_NE(ioThread, dispatchThread);
  EXPECT_EQ(events[4].kind, "disconn");
  EXPECT_EQ(events[4].thread, ioThread);
  const char* bodies[] = {"one", "", "three"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[1 + i].kind, "recv");
    EXPECT_EQ(events[1 + i].ip, "127.0.0.5");
    EXPECT_EQ(events[1 + i].data, bodies[i]);
    EXPECT_TRUE(events[1 + i].dataNonNull);
    EXPECT_EQ(events[1 + i].thread, dispatchThread);
  }
}

TEST_F(CoreTest, WriteRouting) {
  Start();
  TestClient c("127.0.0.6", port_);
  ASSERT_TRUE(WaitCount("conn", 1));

  struct Case {
    const char* ip;
    const char* data;
    int len;
    int result;
  } cases[] = {
      {"127.0.0.9", "x", 1, -1},      // nobody there
      {"127.0.0.06", "x", 1, -1},     // written differently
      {"127.0.0.6 ", "x", 1, -1},     // not the exact text
      {"127.0.0.6", "x", -1, -1},     // negative length
      {"127.0.0.6", nullptr, 5, -1},  // no data for a positive length
      {"127.0.0.6", nullptr, 0, 0},   // an empty message needs no data
  };
  for (const Case& k : cases) EXPECT_EQ(core_->Write(k.ip, k.data, k.len), k.result) << k.ip << " " << k.len;
  std::string body = "unread";
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, "");

  const std::string big(10000, 'b');
  EXPECT_EQ(core_->Write("127.0.0.6", big.data(), static_cast<int>(big.size())), 0);
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, std::string(8192, 'b'));
}

TEST_F(CoreTest, StopWaitsForTheReceiveSlotAndDropsTheInbox) {
  std::mutex gateMutex;
  std::condition_variable gateCond;
  bool open = false;
  std::atomic<bool> inside{false};
  onRecv_ = [&](const std::string&, const char*, int) {
    inside = true;
    std::unique_lock<std::mutex> lock(gateMutex);
    gateCond.wait(lock, [&] { return open; });
  };
  Start();
  TestClient c("127.0.0.7", port_);
  ASSERT_TRUE(WaitCount("conn", 1));
  c.Send("first");
  for (int i = 0; i < 500 && !inside; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(inside);
  c.Send("second");
  c.Send("third");
  std::this_thread::sleep_for(100ms);  // both reach the inbox

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    core_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "Stop returned while the receive slot was still running";
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
  }
  gateCond.notify_all();
  stopper.join();
  EXPECT_EQ(CountNow("recv"), 1u);
  EXPECT_TRUE(c.SeesClose());
  EXPECT_EQ(CountNow("disconn"), 0u);  // Stop reports nobody
}

TEST_F(CoreTest, StopClosesClientsSilentlyAndIsFinal) {
  Start();
  TestClient a("127.0.0.8", port_);
  TestClient b("127.0.0.9", port_);
  ASSERT_TRUE(WaitCount("conn", 2));
  core_->Stop();
  EXPECT_TRUE(a.SeesClose());
  EXPECT_TRUE(b.SeesClose());
  core_->Stop();  // does nothing
  EXPECT_EQ(core_->Write("127.0.0.8", "x", 1), -1);
  EXPECT_EQ(core_->InitUdp(40000), -1);
  EXPECT_EQ(core_->UdpBroadcast("x"), -1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_THROW(TestClient("127.0.0.10", port_), std::system_error);  // nothing listens any more
}

TEST_F(CoreTest, StopBeforeStartReleasesTheListener) {
  Build();
  core_->Stop();
  EXPECT_THROW(TestClient("127.0.0.2", port_), std::system_error);
  EXPECT_EQ(core_->Write("127.0.0.2", "x", 1), -1);
}

TEST_F(CoreTest, WriteFromTheDisconnectSlotReturnsWithoutDeadlock) {
  std::atomic<int> result{99};
  onDisconnect_ = [&](const std::string& ip) { result = core_->Write(ip, "bye", 3); };
  Start();
  {
    TestClient c("127.0.0.11", port_);
    ASSERT_TRUE(WaitCount("conn", 1));
  }
  ASSERT_TRUE(WaitCount("disconn", 1));
  EXPECT_EQ(result.load(), -1);
  // The registry is still sound: the same address can connect again.
  TestClient again("127.0.0.11", port_);
  ASSERT_TRUE(WaitCount("conn", 2));
  // The slot writes to `result`: no slot may run once it is gone, and the
  // close of `again` below would call it.
  core_->Stop();
}

TEST_F(CoreTest, WriteFromTheConnectAndReceiveSlotsIsDelivered) {
  slots_.conn = [this](const std::string& ip) {
    EXPECT_EQ(core_->Write(ip, "hello", 5), 0);
    Record({"conn", ip, "", false, std::this_thread::get_id()});
  };
  onRecv_ = [this](const std::string& ip, const char* data, int len) { EXPECT_EQ(core_->Write(ip, data, len), 0); };
  Start();
  TestClient c("127.0.0.12", port_);
  std::string body;
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, "hello");
  c.Send("echo me");
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, "echo me");
}

// Replies written from the receive slot that the socket cannot take at once
// (the client does not read yet) go on later from where the socket stopped:
// every frame arrives whole and in order.
TEST_F(CoreTest, RepliesTheSocketCannotTakeAtOnceArriveWholeAndInOrder) {
  constexpr int kReplies = 400;
  constexpr int kBody = 8192;
  auto body = [](int n) {
    std::string b(kBody, static_cast<char>('a' + n % 26));
    const std::string tag = std::to_string(n) + ":";
    b.replace(0, tag.size(), tag);
    return b;
  };
  std::atomic<int> refused{0};
  onRecv_ = [&](const std::string& ip, const char*, int) {
    for (int n = 0; n < kReplies; ++n) {
      const std::string b = body(n);
      if (core_->Write(ip, b.data(), kBody) != 0) ++refused;
    }
  };
  Start();
  TestClient c("127.0.0.13");
  c.SetReceiveBuffer(4096);
  c.Connect(port_);
  c.Send("go");
  ASSERT_TRUE(WaitCount("recv", 1));
  std::this_thread::sleep_for(300ms);  // the server's sends meet a full window meanwhile
  for (int n = 0; n < kReplies; ++n) {
    std::string got;
    ASSERT_TRUE(c.Read(got)) << "frame " << n;
    ASSERT_EQ(got, body(n)) << "frame " << n;
  }
  EXPECT_EQ(refused.load(), 0);
}

// Registration takes both keys or neither: a session whose id is in use
// (as a wrapped id would be) is refused whole, even with an IP of its own.
TEST(RegistryTest, RefusedRegistrationLeavesNoTrace) {
  asio::io_context io;
  TestOwner owner(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::vector<std::unique_ptr<TestClient>> clients;
  auto session = [&](const std::string& from, NetServer::SessionId id) {
    clients.push_back(std::make_unique<TestClient>(from, acceptor.local_endpoint().port()));
    return std::make_shared<CNet_Session>(acceptor.accept(), id, owner);
  };
  NetServer::SessionRegistry registry;
  const auto first = session("127.0.0.41", 7);
  const auto sameId = session("127.0.0.42", 7);
  const auto sameIp = session("127.0.0.41", 8);
  ASSERT_TRUE(registry.Add(first));
  EXPECT_FALSE(registry.Add(sameId));
  EXPECT_FALSE(registry.Add(sameIp));
  EXPECT_EQ(registry.Count(), 1u);
  EXPECT_FALSE(registry.WithOpen("127.0.0.42", [](CNet_Session&) {}));
  // Removing the refused id removes the registered session, which is the
  // only one under it.
  EXPECT_EQ(registry.Remove(7), first);
  EXPECT_TRUE(registry.Add(sameId));
  EXPECT_TRUE(registry.WithOpen("127.0.0.42", [](CNet_Session&) {}));
  registry.Clear();
}

TEST_F(CoreTest, ClosedSessionIsReleasedMoreThanThreeSecondsAfterClose) {
  Start();
  {
    TestClient c("127.0.0.14", port_);
    ASSERT_TRUE(WaitCount("conn", 1));
  }
  ASSERT_TRUE(WaitCount("disconn", 1));
  const auto seen = std::chrono::steady_clock::now();  // a little after the close
  EXPECT_EQ(core_->RetiredCount(), 1u);
  // Held for 3 s after the close...
  while (std::chrono::steady_clock::now() - seen < 2900ms) {
    EXPECT_EQ(core_->RetiredCount(), 1u);
    std::this_thread::sleep_for(100ms);
  }
  // ...and released soon after.
  for (int i = 0; i < 300 && core_->RetiredCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core_->RetiredCount(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - seen, 3500ms);
}

TEST_F(CoreTest, StopFromInsideSlotsNeitherDeadlocksNorLeavesThreads) {
  for (const char* where : {"recv", "conn", "disconn"}) {
    SCOPED_TRACE(where);
    CoreSetup setup("127.0.0.1", 0);
    const unsigned short port = setup.LocalPort();
    std::unique_ptr<ServerCore> core;
    std::atomic<bool> stopCalled{false};
    auto stopHere = [&](const char* slot) {
      if (std::string(slot) == where && !stopCalled.exchange(true)) core->Stop();
    };
    setup.SetCallbacks({[&](const std::string&) { stopHere("conn"); }, [&](const std::string&) { stopHere("disconn"); },
                        [&](const std::string&, const char*, int) { stopHere("recv"); }, nullptr, nullptr});
    core = std::make_unique<ServerCore>(setup);
    ASSERT_EQ(core->Start(), 0);
    {
      TestClient c("127.0.0.15", port);
      c.Send("stop please");
      std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 500 && !stopCalled; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stopCalled);
    EXPECT_TRUE(core->IsStopped());
    core->Stop();  // the host's own Stop after it: returns at once
    core.reset();  // waits for the slot's thread to finish the teardown
  }
}

}  // namespace

// ---- the inbox on its own ---------------------------------------------------

// An inbox with real sessions to hand to it, one per id (their reads are
// never started; the inbox only needs them as the readers and to resume).
class InboxTest : public ::testing::Test {
 protected:
  InboxTest() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), inbox_(io_) {}
  ~InboxTest() override {
    // A resumed session waits on its socket: the wait ends with the close.
    for (auto& session : sessions_) session.second->Close();
    io_.restart();
    io_.poll();
  }

  CNet_Session& Session(NetServer::SessionId id) {
    std::shared_ptr<CNet_Session>& session = sessions_[id];
    if (!session) {
      clients_.push_back(std::make_unique<TestClient>("127.0.0.43", acceptor_.local_endpoint().port()));
      session = std::make_shared<CNet_Session>(acceptor_.accept(), id, owner_);
    }
    return *session;
  }

  // Queues `count` messages of session `id` as one read; bodies are the
  // session's letter and the message's number.
  void Read(NetServer::SessionId id, int count) {
    NetServer::ReceivedFrames frames;
    for (int i = 0; i < count; ++i) {
      const std::string body = std::string(1, static_cast<char>('A' + id - 1)) + std::to_string(sent_[id]++);
      frames.Add(body.data(), static_cast<std::uint32_t>(body.size()));
    }
    inbox_.Queue(Session(id), frames);
  }

  // Takes and delivers `entries` entries; each message as its body, each
  // end as the letter and ".", separated by spaces. Also records how many
  // entries every Take gave.
  std::string TakeAll(std::size_t entries, std::vector<std::size_t>* sizes = nullptr, std::size_t perTurn = 1) {
    std::string order;
    std::size_t got = 0;
    while (got < entries) {
      NetServer::Inbox::Batch batch;
      if (!inbox_.Take(batch, perTurn)) break;
      for (std::size_t i = 0; i < batch.Size(); ++i) {
        if (!order.empty()) order += ' ';
        order += batch.IsEnd(i) ? std::string(1, static_cast<char>('A' + batch.From(i) - 1)) + "."
                                : std::string(batch.Body(i), batch.Length(i));
        if (!batch.IsEnd(i)) {
          EXPECT_EQ(batch.Body(i)[batch.Length(i)], '\0');
        }
      }
      got += batch.Size();
      if (sizes) sizes->push_back(batch.Size());
      inbox_.Delivered(batch, 0, batch.Size());
    }
    return order;
  }

  asio::io_context io_;
  TestOwner owner_{io_};
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<TestClient>> clients_;
  std::map<NetServer::SessionId, std::shared_ptr<CNet_Session>> sessions_;
  NetServer::Inbox inbox_;
  std::map<NetServer::SessionId, int> sent_;
};

struct TurnCase {
  const char* name;
  // Reads in arrival order: session id and message count; a count of -1
  // is the session's end.
  std::vector<std::pair<NetServer::SessionId, int>> reads;
  std::string order;  // as TakeAll gives it
  std::size_t perTurn = 1;
};

class InboxTurns : public InboxTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(InboxTurns, SessionsTakeTurnsAndEachKeepsItsOrderWithItsEndLast) {
  std::size_t entries = 0;
  for (const auto& read : GetParam().reads) {
    if (read.second < 0) {
      inbox_.End(read.first);
      ++entries;
    } else {
      Read(read.first, read.second);
      entries += static_cast<std::size_t>(read.second);
    }
  }
  EXPECT_EQ(TakeAll(entries, nullptr, GetParam().perTurn), GetParam().order);
  EXPECT_EQ(inbox_.Charged(), 0u) << "every delivered block is counted out";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InboxTurns,
    ::testing::Values(TurnCase{"one_each_round", {{1, 3}, {2, 1}, {3, 2}}, "A0 B0 C0 A1 C1 A2"},
                      TurnCase{"reads_of_one_session_stay_in_order", {{1, 2}, {2, 1}, {1, 2}}, "A0 B0 A1 A2 A3"},
                      TurnCase{"end_follows_the_last_message", {{1, 2}, {1, -1}, {2, 2}}, "A0 B0 A1 A. B1"},
                      TurnCase{"end_without_messages", {{1, -1}}, "A."},
                      TurnCase{"end_queued_before_a_later_session", {{1, 1}, {1, -1}, {2, 1}, {2, -1}}, "A0 A. B0 B."},
                      TurnCase{"turns_of_two", {{1, 3}, {2, 3}, {3, 1}}, "A0 A1 B0 B1 C0 A2 B2", 2},
                      TurnCase{"a_turn_spans_the_blocks_of_several_reads", {{1, 1}, {1, 1}, {2, 1}}, "A0 A1 B0", 4}),
    [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

struct NewcomerCase {
  std::size_t perTurn;
  std::string first, rest;  // the first Take, then the Takes after the newcomer
};

class InboxNewcomer : public InboxTest, public ::testing::WithParamInterface<NewcomerCase> {};

// A long queue of one session is handed out one turn at a time, and a
// session that arrives meanwhile goes before that session's next turn.
// (What is left is dropped with the inbox.)
TEST_P(InboxNewcomer, WaitsForOneTurnOfALoneFlooder) {
  const NewcomerCase& c = GetParam();
  Read(1, static_cast<int>(NetServer::Inbox::kTakeTurns * c.perTurn) + 4);
  std::vector<std::size_t> sizes;
  EXPECT_EQ(TakeAll(c.perTurn, &sizes, c.perTurn), c.first);
  Read(2, 1);
  EXPECT_EQ(TakeAll(1 + 2 * c.perTurn, &sizes, c.perTurn), c.rest);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{c.perTurn, 1 + c.perTurn, c.perTurn}));
}

INSTANTIATE_TEST_SUITE_P(Turns, InboxNewcomer,
                         ::testing::Values(NewcomerCase{1, "A0", "B0 A1 A2"},
                                           NewcomerCase{3, "A0 A1 A2", "B0 A3 A4 A5 A6 A7 A8"}),
                         [](const ::testing::TestParamInfo<NewcomerCase>& info) {
                           return "of_" + std::to_string(info.param.perTurn);
                         });

// Beside many sessions one Take hands out at most kTakeTurns turns, and a
// session's next turn waits until every other one has had its own, across
// Takes.
TEST_F(InboxTest, OneTakeIsAtMostOneRoundOfAtMostItsTurns) {
  const NetServer::SessionId sessions = NetServer::Inbox::kTakeTurns + 4;
  for (NetServer::SessionId id = 1; id <= sessions; ++id) Read(id, 2);
  std::vector<std::size_t> sizes;
  const std::string order = TakeAll(2 * sessions, &sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{NetServer::Inbox::kTakeTurns, NetServer::Inbox::kTakeTurns, 8}));
  std::string expected;
  for (int round = 0; round < 2; ++round) {
    for (NetServer::SessionId id = 1; id <= sessions; ++id) {
      if (!expected.empty()) expected += ' ';
      expected += std::string(1, static_cast<char>('A' + id - 1)) + std::to_string(round);
    }
  }
  EXPECT_EQ(order, expected);
}

struct ShrinkCase {
  NetServer::SessionId sessions;  // each with 8 messages waiting
  std::size_t perTurn;
  std::size_t turn;  // the messages of each turn of the first Take
};

class InboxShrink : public InboxTest, public ::testing::WithParamInterface<ShrinkCase> {};

// Beside more sessions than one Take serves, the turns shrink so that a
// round holds about kTakeTurns full turns, at least one message each.
TEST_P(InboxShrink, ManySessionsShareTheRound) {
  const ShrinkCase& c = GetParam();
  for (NetServer::SessionId id = 1; id <= c.sessions; ++id) Read(id, 8);
  NetServer::Inbox::Batch batch;
  ASSERT_TRUE(inbox_.Take(batch, c.perTurn));
  const std::size_t turns = std::min<std::size_t>(c.sessions, NetServer::Inbox::kTakeTurns);
  ASSERT_EQ(batch.Size(), turns * c.turn);
  for (std::size_t i = 0; i < batch.Size(); ++i) EXPECT_EQ(batch.From(i), i / c.turn + 1) << i;
  inbox_.Delivered(batch, 0, batch.Size());
}

INSTANTIATE_TEST_SUITE_P(Turns, InboxShrink,
                         ::testing::Values(ShrinkCase{8, 4, 4}, ShrinkCase{16, 4, 4}, ShrinkCase{32, 4, 2},
                                           ShrinkCase{24, 3, 2}, ShrinkCase{64, 2, 1}, ShrinkCase{20, 1, 1}));

struct CountCase {
  int queued;    // messages of one session in the inbox
  bool mayRead;  // what the read gate says
};

class InboxCounts : public InboxTest, public ::testing::WithParamInterface<CountCase> {};

// Tiny messages stop a session at its message mark long before its byte
// mark.
TEST_P(InboxCounts, ReadStopsAtTheMessageMark) {
  Read(1, GetParam().queued);
  EXPECT_EQ(inbox_.ReadRoom(Session(1)) > 0, GetParam().mayRead);
}

INSTANTIATE_TEST_SUITE_P(Marks, InboxCounts,
                         ::testing::Values(CountCase{0, true},
                                           CountCase{static_cast<int>(NetServer::kSessionRepliesHigh) - 1, true},
                                           CountCase{static_cast<int>(NetServer::kSessionRepliesHigh), false},
                                           CountCase{static_cast<int>(NetServer::kSessionRepliesHigh) + 1, false}));

// A session stopped at the message mark resumes once delivered down to the
// low message mark, not before.
TEST_F(InboxTest, SessionStoppedAtTheMessageMarkResumesAtTheLowMark) {
  const std::size_t high = NetServer::kSessionRepliesHigh, low = NetServer::kSessionRepliesLow;
  Read(1, static_cast<int>(high));
  ASSERT_EQ(inbox_.ReadRoom(Session(1)), 0u);
  // Delivered one Take at a time (kTakeTurns divides both marks).
  TakeAll(high - low - NetServer::Inbox::kTakeTurns);
  EXPECT_EQ(io_.poll(), 0u) << "resumed above the low mark";
  io_.restart();
  TakeAll(NetServer::Inbox::kTakeTurns);
  EXPECT_EQ(io_.poll(), 1u) << "not resumed at the low mark";
  EXPECT_GT(inbox_.ReadRoom(Session(1)), 0u);
}

// Replies waiting to be sent count with the messages waiting for the host:
// a session is stopped by the two together, not resumed by a delivery
// while its replies still wait, and resumed exactly once when their drain
// calls back. (TestOwner posts the sessions' writes to io_, which runs
// only when the test polls it.)
TEST_F(InboxTest, RepliesWaitingStopASessionAndTheirDrainResumesItOnce) {
  CNet_Session& session = Session(1);
  const std::size_t replies = NetServer::kSessionRepliesLow + 8;
  for (std::size_t i = 0; i < replies; ++i) ASSERT_TRUE(session.Send("reply", 5));
  EXPECT_GT(inbox_.ReadRoom(session), 0u);
  Read(1, static_cast<int>(NetServer::kSessionRepliesHigh - replies));  // together at the mark
  EXPECT_EQ(inbox_.ReadRoom(session), 0u);
  EXPECT_FALSE(inbox_.RepliesDrained(session)) << "resumed with both high";
  TakeAll(NetServer::kSessionRepliesHigh - replies);
  EXPECT_EQ(session.Waiting().messages, replies);
  EXPECT_FALSE(inbox_.RepliesDrained(session)) << "resumed with the replies above their low mark";
  // The writes run (the client's window takes every reply).
  io_.restart();
  ASSERT_TRUE(WaitUntil(
      [&] {
        io_.poll();
        return session.Waiting().messages == 0 && !session.Busy();
      },
      20s));
  EXPECT_TRUE(inbox_.RepliesDrained(session)) << "not resumed once drained";
  EXPECT_FALSE(inbox_.RepliesDrained(session)) << "resumed twice";
  Read(1, 1);
  TakeAll(1);
  io_.restart();
  EXPECT_EQ(io_.poll(), 0u) << "a delivery resumed it once more";
  EXPECT_GT(inbox_.ReadRoom(session), 0u);
}

// A client's messages make it busy (so neither reclaimed nor timed out)
// from the moment they are queued until the dispatch thread reports them
// delivered, also while they are taken and still being delivered.
TEST_F(InboxTest, MessagesKeepASessionBusyUntilTheyAreDelivered) {
  CNet_Session& session = Session(1);
  EXPECT_FALSE(session.Busy()) << "nothing was ever queued";
  Read(1, 2);
  EXPECT_TRUE(session.Busy());
  EXPECT_FALSE(Session(2).Busy());
  NetServer::Inbox::Batch batch;
  ASSERT_TRUE(inbox_.Take(batch, 2));  // one turn of both messages
  ASSERT_EQ(batch.Size(), 2u);
  EXPECT_TRUE(session.Busy()) << "taken, not yet delivered";
  inbox_.Delivered(batch, 0, 1);
  EXPECT_TRUE(session.Busy()) << "one of two delivered";
  inbox_.Delivered(batch, 1, 2);
  EXPECT_FALSE(session.Busy());
}

// ---- which idle clients go when descriptors run short --------------------

struct ReclaimCase {
  const char* name;
  std::vector<NetServer::DescriptorWatch::Client> clients;
  std::size_t count;
  std::vector<std::size_t> closed;
};

class ReclaimChoice : public ::testing::TestWithParam<ReclaimCase> {};

TEST_P(ReclaimChoice, IdleLongestFirstNeverABusyOne) {
  const ReclaimCase& c = GetParam();
  EXPECT_EQ(NetServer::DescriptorWatch::Choose(c.clients, c.count), c.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReclaimChoice,
    ::testing::Values(
        ReclaimCase{"idle longest first, only as many as asked",
                    {{1s, false}, {30s, false}, {5s, false}, {10s, false}},
                    2,
                    {1, 3}},
        ReclaimCase{
            "a busy client is never chosen however long it was idle", {{100s, true}, {2s, false}, {50s, true}}, 3, {1}},
        ReclaimCase{"none asked, none closed", {{10s, false}}, 0, {}},
        ReclaimCase{"equal idleness in the order given", {{3s, false}, {3s, false}, {3s, false}}, 2, {0, 1}},
        ReclaimCase{"all busy: none", {{9s, true}, {8s, true}}, 5, {}}),
    [](const ::testing::TestParamInfo<ReclaimCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });
