// Which connection becomes a client, over loopback: a client that closes
// and connects again at once is admitted once its old end has been
// reported (never refused, the old end first), the replace rule, the
// bounded wait, the cap's slot, and what happens to a connection that
// waits when its peer leaves, when another one comes, and at Stop.
#include "NetServer/core/Admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServerOptions.h"
#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/ServerCore.h"
#include "support/Frames.h"
#include "support/Sockets.h"
#include "support/TestClient.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using NetServer::Admission;
using NetServer::CoreSetup;
using NetServer::ServerCore;
using testing_support::Frame;
using testing_support::TestClient;
using testing_support::WaitUntil;

namespace {

struct Event {
  std::string kind;  // "conn", "disconn", "recv" or "note"
  std::string text;  // the client's name, or the log line
  std::string data;  // recv
};

// Holds the receive slot while closed, so that a client's end stays on its
// way for as long as a test needs.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    cond_.wait(lock, [&] { return open_; });
    --held_;
  }
  int Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = true;
  int held_ = 0;
};

// A core on 127.0.0.1 whose slots record every call and log line, and echo
// every message to its sender (after `hostDelay_`, behind the gate).
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = std::make_unique<CoreSetup>("127.0.0.1", 0);
    port_ = setup_->LocalPort();
    NetServer::Callbacks slots;
    slots.conn = [this](const std::string& name) { Record({"conn", name, ""}); };
    slots.disConn = [this](const std::string& name) { Record({"disconn", name, ""}); };
    slots.recv = [this](const std::string& name, const char* data, int len) {
      gate_.Pass();
      if (hostDelay_.count() > 0) std::this_thread::sleep_for(hostDelay_);
      Record({"recv", name, std::string(data, static_cast<std::size_t>(len))});
      core_->Write(name, data, len);
    };
    slots.note = [this](const std::string& line) { Record({"note", line, ""}); };
    setup_->SetCallbacks(slots);
  }

  void TearDown() override {
    gate_.Open();
    if (core_) core_->Stop();
    core_.reset();
  }

  void Start(std::initializer_list<std::pair<int, long long>> options = {}) {
    for (const auto& option : options) ASSERT_EQ(setup_->SetOption(option.first, option.second), 0);
    core_ = std::make_unique<ServerCore>(*setup_);
    ASSERT_EQ(core_->Start(), 0);
  }

  void Record(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cond_.notify_all();
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::vector<Event> Of(const std::string& kind) {
    std::vector<Event> out;
    for (const Event& e : Events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  // Waits until `kind` has been recorded `n` times for `text` ("" for any).
  bool WaitCount(const std::string& kind, std::size_t n, const std::string& text = "",
                 std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] {
      std::size_t count = 0;
      for (const Event& e : events_) count += e.kind == kind && (text.empty() || e.text == text);
      return count >= n;
    });
  }

  NetServer_Stats Stats() {
    NetServer_Stats stats{};
    stats.size = sizeof stats;
    core_->GetStats(stats);
    return stats;
  }

  // The client sends `body` and reads its echo.
  static void Echoes(TestClient& client, const std::string& body) {
    client.Send(body);
    std::string reply;
    ASSERT_TRUE(client.Read(reply, 20s)) << body;
    EXPECT_EQ(reply, body);
  }

  // Connects from `ip` while the old client of that name has ended and its
  // end is held by the gate; returns once the new connection waits.
  std::unique_ptr<TestClient> ConnectBehindHeldEnd(const std::string& ip) {
    auto client = std::make_unique<TestClient>(ip, port_);
    EXPECT_TRUE(WaitUntil([&] { return core_->WaitingCount() == 1; }, 20s));
    return client;
  }

  // A client of `ip` that sent one message, which the gate holds, and
  // closed: its end waits behind that message.
  void LeaveWithEndHeld(const std::string& ip) {
    TestClient old(ip, port_);
    ASSERT_TRUE(WaitCount("conn", 1, ip));
    gate_.Close();
    old.Send("held");
    ASSERT_TRUE(WaitUntil([&] { return gate_.Held() == 1; }, 20s));
    old.Close();
    // Disconnect refuses a client whose end is on its way: once it does,
    // the server has read the end of file (or closed the client itself),
    // and a new connection finds it ending rather than open.
    ASSERT_TRUE(WaitUntil([&] { return core_->Disconnect(ip) == -1; }, 20s));
  }

  std::unique_ptr<CoreSetup> setup_;
  std::unique_ptr<ServerCore> core_;
  unsigned short port_ = 0;
  Gate gate_;
  std::chrono::milliseconds hostDelay_{0};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Event> events_;
};

// ---------------------------------------------------------------------------

struct Reconnect {
  const char* name;
  int rounds;
  int leftBehind;   // messages sent after the echo, just before leaving
  int hostMs;       // the host's time per message
  bool disconnect;  // the host closes the client (Disconnect) before it leaves
};

class Reconnects : public AdmissionTest, public ::testing::WithParamInterface<Reconnect> {};

// Round r: the client's echo shows it admitted; it leaves with messages
// still on their way to the host (and is disconnected by the host), and
// connects again at once. Every round is admitted; each round's messages
// and end come before the next round's start.
TEST_P(Reconnects, AreAdmittedOnceTheOldEndIsReported) {
  const Reconnect c = GetParam();
  hostDelay_ = std::chrono::milliseconds(c.hostMs);
  Start();
  const std::string ip = "127.0.0.31";
  auto client = std::make_unique<TestClient>(ip, port_);
  for (int r = 0; r < c.rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const std::string tag = std::to_string(r) + ":";
    Echoes(*client, tag + "hello");
    std::string behind;
    for (int k = 0; k < c.leftBehind; ++k) behind += Frame(tag + "left " + std::to_string(k));
    if (!behind.empty()) client->SendRaw(behind);
    if (c.disconnect) {
      EXPECT_EQ(core_->Disconnect(ip), 0);
    }
    client->Close();
    client = std::make_unique<TestClient>(ip, port_);
  }
  client->Close();
  ASSERT_TRUE(WaitCount("disconn", static_cast<std::size_t>(c.rounds) + 1, ip));

  // No refusal: the only lines are the host's closes.
  const std::vector<Event> notes = Of("note");
  EXPECT_EQ(notes.size(), c.disconnect ? static_cast<std::size_t>(c.rounds) : 0u);
  for (const Event& note : notes) EXPECT_EQ(note.text, "Closed:" + ip + ", by the host (Disconnect)");
  const NetServer_Stats stats = Stats();
  EXPECT_EQ(stats.closed_duplicate, 0u);
  EXPECT_EQ(stats.closed_refused, 0u);
  EXPECT_EQ(stats.accepted, static_cast<std::uint64_t>(c.rounds) + 1);
  // One start and one end per round, alternating; each message between the
  // start and the end of its own round, none lost.
  int round = -1;
  bool open = false;
  std::size_t received = 0;
  for (const Event& e : Events()) {
    if (e.kind == "conn") {
      ASSERT_FALSE(open) << "a start before the previous end";
      open = true;
      ++round;
    } else if (e.kind == "disconn") {
      ASSERT_TRUE(open) << "an end without a start";
      open = false;
    } else if (e.kind == "recv") {
      ASSERT_TRUE(open);
      EXPECT_EQ(e.data.substr(0, e.data.find(':') + 1), std::to_string(round) + ":");
      ++received;
    }
  }
  EXPECT_EQ(round, c.rounds);
  EXPECT_EQ(received, static_cast<std::size_t>(c.rounds) * (1 + static_cast<std::size_t>(c.leftBehind)));
}

INSTANTIATE_TEST_SUITE_P(Admission, Reconnects,
                         ::testing::Values(Reconnect{"plain", 300, 1, 0, false},
                                           Reconnect{"after_Disconnect", 100, 0, 0, true},
                                           Reconnect{"behind_a_slow_host", 3, 10, 100, false}),
                         [](const ::testing::TestParamInfo<Reconnect>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// Under the replace rule the open client is closed, its messages already
// read are still delivered, its end is reported, and then the new one is
// admitted; the line names both connections.
TEST_F(AdmissionTest, ReplaceEndsTheOpenClientAfterItsMessagesThenAdmitsTheNewOne) {
  hostDelay_ = 50ms;
  Start({{NETSERVER_OPTION_DUPLICATE, NETSERVER_DUPLICATE_REPLACE}});
  const std::string ip = "127.0.0.32";
  TestClient old(ip, port_);
  std::string five;
  for (int k = 0; k < 5; ++k) five += Frame("old " + std::to_string(k));
  old.SendRaw(five);  // one read takes all five
  ASSERT_TRUE(WaitCount("recv", 1, ip));
  TestClient fresh(ip, port_);
  // The old one gets the echoes the host wrote before its close.
  testing_support::Unframer unframer;
  std::vector<std::string> echoes;
  EXPECT_TRUE(testing_support::ReadFramesUntilClosed(old.Socket(), unframer, echoes, 20s));
  Echoes(fresh, "new");

  std::vector<std::string> order;
  for (const Event& e : Events()) order.push_back(e.kind + " " + (e.kind == "recv" ? e.data : e.text));
  const std::vector<std::string> expected = {"conn " + ip,
                                             "recv old 0",
                                             "note Replaced:" + ip + ", " + ip + ":" +
                                                 std::to_string(old.Socket().local_endpoint().port()) + " by " + ip +
                                                 ":" + std::to_string(fresh.Socket().local_endpoint().port()),
                                             "recv old 1",
                                             "recv old 2",
                                             "recv old 3",
                                             "recv old 4",
                                             "disconn " + ip,
                                             "conn " + ip,
                                             "recv new"};
  // The line comes while the first message is with the host or after it.
  std::vector<std::string> withoutLine = order, expectedWithoutLine = expected;
  const auto isLine = [](const std::string& s) { return s.rfind("note ", 0) == 0; };
  withoutLine.erase(std::remove_if(withoutLine.begin(), withoutLine.end(), isLine), withoutLine.end());
  expectedWithoutLine.erase(std::remove_if(expectedWithoutLine.begin(), expectedWithoutLine.end(), isLine),
                            expectedWithoutLine.end());
  EXPECT_EQ(withoutLine, expectedWithoutLine);
  ASSERT_EQ(Of("note").size(), 1u);
  EXPECT_EQ("note " + Of("note")[0].text, expected[2]);
  EXPECT_EQ(Stats().closed_duplicate, 1u);
  EXPECT_EQ(core_->Write(ip, "to the new one", 14), 0);
  std::string body;
  ASSERT_TRUE(fresh.Read(body));
  EXPECT_EQ(body, "to the new one");
}

// A connection whose name's previous end is not reported within the bound
// is refused with a line; once that end has come, the name is free.
TEST_F(AdmissionTest, WaitThatRunsOutIsRefusedWithALine) {
  Start();
  const std::string ip = "127.0.0.33";
  LeaveWithEndHeld(ip);
  const auto t0 = std::chrono::steady_clock::now();
  auto waiting = ConnectBehindHeldEnd(ip);
  EXPECT_TRUE(waiting->SeesClose(Admission::kWait + 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, Admission::kWait - 100ms);
  ASSERT_TRUE(WaitCount("note", 1));
  EXPECT_EQ(Of("note")[0].text, "Refused:" + ip + ", the previous connection did not end within 5 s");
  EXPECT_EQ(Stats().closed_duplicate, 1u);
  EXPECT_EQ(core_->WaitingCount(), 0u);

  gate_.Open();
  ASSERT_TRUE(WaitCount("disconn", 1, ip));
  TestClient later(ip, port_);
  Echoes(later, "served");
  EXPECT_EQ(Of("conn").size(), 2u);
}

// A client that leaves frees its place under the cap once its end has been
// reported: a new client right after is served. A client that comes back
// under its own name at the cap takes its own place back.
TEST_F(AdmissionTest, CapSlotIsFreeOnceTheEndIsReported) {
  Start({{NETSERVER_OPTION_MAX_CLIENTS, 3}});
  std::vector<std::unique_ptr<TestClient>> clients;
  int next = 0;
  const auto ip = [](int i) { return "127.0.1." + std::to_string(1 + i); };
  for (; next < 3; ++next) {
    clients.push_back(std::make_unique<TestClient>(ip(next), port_));
    Echoes(*clients.back(), "hello");
  }
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string leaving = ip(next - 3);
    clients.front()->Close();
    clients.erase(clients.begin());
    ASSERT_TRUE(WaitCount("disconn", 1, leaving));
    clients.push_back(std::make_unique<TestClient>(ip(next), port_));
    Echoes(*clients.back(), "new");
    ++next;
  }
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("back at once, trial " + std::to_string(trial));
    const std::string name = ip(next - 1);
    clients.back()->Close();
    clients.back() = std::make_unique<TestClient>(name, port_);
    Echoes(*clients.back(), "again");
  }
  EXPECT_TRUE(Of("note").empty()) << Of("note")[0].text;
  EXPECT_EQ(Stats().closed_refused, 0u);

  TestClient over("127.0.1.200", port_);
  EXPECT_TRUE(over.SeesClose(20s));
  ASSERT_TRUE(WaitCount("note", 1));
  EXPECT_EQ(Of("note")[0].text, "Refused:127.0.1.200, cap of 3 clients reached");
  EXPECT_EQ(Stats().closed_refused, 1u);
}

// A duplicate of a client that is still open for reading waits a moment
// for that client's end of file (a client that closed and connected again
// at once); if it comes, the duplicate is admitted after the old end, else
// it is refused.
TEST_F(AdmissionTest, DuplicateOfAnOpenClientIsRefusedUnlessThatOneEndsMeanwhile) {
  Start();
  const std::string ip = "127.0.0.34";
  TestClient first(ip, port_);
  Echoes(first, "first");
  TestClient duplicate(ip, port_);
  EXPECT_TRUE(duplicate.SeesClose(Admission::kOpenWait + 20s));
  ASSERT_TRUE(WaitCount("note", 1));
  EXPECT_EQ(Of("note")[0].text, "Refused:" + ip + ", already connected");
  Echoes(first, "still served");

  TestClient next(ip, port_);
  ASSERT_TRUE(WaitUntil([&] { return core_->WaitingCount() == 1; }, 20s));
  first.Close();
  Echoes(next, "after the first");
  EXPECT_EQ(Of("conn").size(), 2u);
  const std::vector<Event> events = Events();
  EXPECT_EQ(events[events.size() - 3].kind, "disconn");
  EXPECT_EQ(events[events.size() - 2].kind, "conn");
  EXPECT_EQ(Stats().closed_duplicate, 1u);
}

// While a connection waits: its peer that leaves meanwhile is admitted all
// the same, with what it sent, and then ended.
TEST_F(AdmissionTest, WaitingConnectionThatLeavesIsAdmittedWithItsBytesThenEnded) {
  Start();
  const std::string ip = "127.0.0.35";
  LeaveWithEndHeld(ip);
  auto waiting = ConnectBehindHeldEnd(ip);
  waiting->Send("sent while waiting");
  waiting->Close();
  gate_.Open();
  ASSERT_TRUE(WaitCount("disconn", 2, ip));
  // The first end is the client's own, or the host's when its Disconnect
  // came before the end of file was read: then with its line.
  std::vector<std::string> order;
  for (const Event& e : Events()) {
    if (e.kind == "note") {
      EXPECT_EQ(e.text, "Closed:" + ip + ", by the host (Disconnect)");
      EXPECT_EQ(order, (std::vector<std::string>{"conn " + ip, "recv held"}));
      continue;
    }
    order.push_back(e.kind + " " + (e.kind == "recv" ? e.data : e.text));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"conn " + ip, "recv held", "disconn " + ip, "conn " + ip,
                                             "recv sent while waiting", "disconn " + ip}));
}

// Two connections wait for one name: the duplicate rule decides which.
struct SecondWaiting {
  const char* name;
  long long rule;
  bool newerWins;
  const char* line;
};

class SecondWaitingTest : public AdmissionTest, public ::testing::WithParamInterface<SecondWaiting> {};

TEST_P(SecondWaitingTest, FollowsTheDuplicateRule) {
  const SecondWaiting c = GetParam();
  Start({{NETSERVER_OPTION_DUPLICATE, c.rule}});
  const std::string ip = "127.0.0.36";
  LeaveWithEndHeld(ip);
  auto earlier = ConnectBehindHeldEnd(ip);
  TestClient later(ip, port_);
  TestClient& refused = c.newerWins ? *earlier : later;
  TestClient& admitted = c.newerWins ? later : *earlier;
  EXPECT_TRUE(refused.SeesClose(20s));
  ASSERT_TRUE(WaitCount("note", 1));
  EXPECT_EQ(Of("note")[0].text, "Refused:" + ip + ", " + c.line);
  EXPECT_EQ(core_->WaitingCount(), 1u);
  gate_.Open();
  Echoes(admitted, "admitted");
  EXPECT_EQ(Of("conn").size(), 2u);
  EXPECT_EQ(Stats().closed_duplicate, 1u);
}

INSTANTIATE_TEST_SUITE_P(Admission, SecondWaitingTest,
                         ::testing::Values(SecondWaiting{"refuse", NETSERVER_DUPLICATE_REFUSE, false,
                                                         "another connection of that name is waiting"},
                                           SecondWaiting{"replace", NETSERVER_DUPLICATE_REPLACE, true,
                                                         "a newer connection of that name came while it waited"}),
                         [](const ::testing::TestParamInfo<SecondWaiting>& info) {
                           return std::string(info.param.name);
                         });

// At Stop a waiting connection is closed and never reported, as every
// other client is; only the client that was connected has its line.
TEST_F(AdmissionTest, StopClosesAWaitingConnectionUnreported) {
  Start();
  const std::string ip = "127.0.0.37";
  LeaveWithEndHeld(ip);
  auto waiting = ConnectBehindHeldEnd(ip);
  std::thread stopper([&] { core_->Stop(); });
  // Stop waits for the held callback: released once Stop has been entered.
  EXPECT_TRUE(WaitUntil([&] { return core_->IsStopped(); }, 20s));
  gate_.Open();
  stopper.join();
  EXPECT_TRUE(waiting->SeesClose(20s));
  EXPECT_EQ(Of("conn").size(), 1u);
  EXPECT_TRUE(Of("disconn").empty());
  const std::vector<Event> notes = Of("note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Closed:" + ip + ", the server stopped");
}

}  // namespace
