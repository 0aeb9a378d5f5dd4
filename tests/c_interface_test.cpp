// The C interface through the shared library, as a C host uses it: user
// pointers reach the right callbacks, echoes work, failures say why, NULL
// arguments are refused, and a handle may be destroyed inside its own
// callback, also while a callback on the library's other thread uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServerC.h"
#include "support/TestClient.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TestClient;

// What one server's callbacks saw; reached through the user pointer only.
struct Events {
  NetServer_Server* server = nullptr;
  bool destroyOnRecv = false;
  std::string disconnectOn;            // a body that makes recv disconnect its client, twice
  std::vector<int> disconnectResults;  // what those calls returned (under mutex)
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;  // "conn ip", "disconn ip", "recv ip body"

  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(e));
    changed.notify_all();
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] {
      for (const auto& x : seen)
        if (x == e) return true;
      return false;
    });
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

void NETSERVER_CALL OnConn(void* user, const char* ip) { static_cast<Events*>(user)->Add(std::string("conn ") + ip); }
void NETSERVER_CALL OnDisConn(void* user, const char* ip) {
  static_cast<Events*>(user)->Add(std::string("disconn ") + ip);
}
// Echoes, and records the body; destroys the server instead when asked.
void NETSERVER_CALL OnRecv(void* user, const char* ip, const char* data, int len) {
  Events& events = *static_cast<Events*>(user);
  if (events.destroyOnRecv) {
    NetServer_Destroy(events.server);
  } else if (!events.disconnectOn.empty() && std::string(data, static_cast<std::size_t>(len)) == events.disconnectOn) {
    const int first = NetServer_Disconnect(events.server, ip);
    const int second = NetServer_Disconnect(events.server, ip);  // the end is on its way now
    std::lock_guard<std::mutex> lock(events.mutex);
    events.disconnectResults = {first, second};
  } else {
    NetServer_Write(events.server, ip, data, len);
  }
  events.Add(std::string("recv ") + ip + " " + std::string(data, static_cast<std::size_t>(len)));
}

// A started server on a port of the system's choosing.
NetServer_Server* StartServer(Events& events) {
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  events.server = server;
  EXPECT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
  EXPECT_EQ(NetServer_Start(server), 0) << NetServer_LastError(server);
  EXPECT_STREQ(NetServer_LastError(server), "");
  EXPECT_NE(NetServer_LocalPort(server), 0);
  return server;
}

bool Contains(const char* text, const std::string& part) { return std::string(text).find(part) != std::string::npos; }

// Two servers at once: each callback gets its own server's user pointer.
TEST(CInterface, EachServerEchoesThroughItsOwnCallbacks) {
  Events first, second;
  NetServer_Server* a = StartServer(first);
  NetServer_Server* b = StartServer(second);
  TestClient toA("127.0.0.30", NetServer_LocalPort(a));
  TestClient toB("127.0.0.31", NetServer_LocalPort(b));
  ASSERT_TRUE(first.WaitFor("conn 127.0.0.30"));
  ASSERT_TRUE(second.WaitFor("conn 127.0.0.31"));

  toA.Send("x");  // one byte: never reaches the callback
  toA.Send("to a");
  toB.Send("to b");
  std::string body;
  ASSERT_TRUE(toA.Read(body));
  EXPECT_EQ(body, "to a");
  ASSERT_TRUE(toB.Read(body));
  EXPECT_EQ(body, "to b");

  toA.Close();
  ASSERT_TRUE(first.WaitFor("disconn 127.0.0.30"));
  // The callback records a message after its echo's Write (other cases
  // rely on the echo being queued first), so having read the echo does
  // not yet mean it has been recorded.
  ASSERT_TRUE(second.WaitFor("recv 127.0.0.31 to b"));
  EXPECT_EQ(first.Seen(), (std::vector<std::string>{"conn 127.0.0.30", "recv 127.0.0.30 to a", "disconn 127.0.0.30"}));
  EXPECT_EQ(second.Seen(), (std::vector<std::string>{"conn 127.0.0.31", "recv 127.0.0.31 to b"}));
  NetServer_Destroy(a);
  NetServer_Destroy(b);
  EXPECT_TRUE(toB.SeesClose());
}

TEST(CInterface, FailuresSayWhy) {
  // An address the server cannot listen on: a handle all the same.
  NetServer_Server* bad = NetServer_Create("not an address", 0);
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(Contains(NetServer_LastError(bad), "not an address:0: not an IP address: IPv4 in dotted form"))
      << NetServer_LastError(bad);
  EXPECT_EQ(NetServer_LocalPort(bad), 0);
  Events unused;
  EXPECT_EQ(NetServer_SetCallbacks(bad, OnConn, OnDisConn, OnRecv, &unused), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(bad), "not an address")) << NetServer_LastError(bad);
  EXPECT_EQ(NetServer_Start(bad), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(bad), "not an address")) << NetServer_LastError(bad);
  EXPECT_EQ(NetServer_InitUdp(bad, 40000), -1);
  NetServer_Destroy(bad);

  Events events;
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  EXPECT_EQ(NetServer_SetCallbacks(server, OnConn, nullptr, OnRecv, &events), 0);
  EXPECT_EQ(NetServer_Start(server), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(server), "callback is missing")) << NetServer_LastError(server);
  EXPECT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
  EXPECT_STREQ(NetServer_LastError(server), "");  // the call that succeeded is the last one
  ASSERT_EQ(NetServer_Start(server), 0);
  EXPECT_STREQ(NetServer_LastError(server), "");
  EXPECT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, nullptr), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(server), "before Start")) << NetServer_LastError(server);
  EXPECT_EQ(NetServer_Start(server), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(server), "already started")) << NetServer_LastError(server);
  EXPECT_EQ(NetServer_Write(server, "127.0.0.99", "hi", 2), -1);  // nobody there
  NetServer_Stop(server);
  EXPECT_EQ(NetServer_LocalPort(server), 0);
  EXPECT_EQ(NetServer_InitUdp(server, 40000), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(server), "stopped")) << NetServer_LastError(server);
  EXPECT_EQ(NetServer_Start(server), -1);
  EXPECT_STREQ(NetServer_LastError(server), "the server was stopped; a stopped server cannot be started again");
  NetServer_Destroy(server);

  // Stopped before it was started: final too, and said so rather than the
  // callbacks it could no longer be given.
  NetServer_Server* never = NetServer_Create("127.0.0.1", 0);
  NetServer_Stop(never);
  EXPECT_EQ(NetServer_SetCallbacks(never, OnConn, OnDisConn, OnRecv, &events), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(never), "stopped")) << NetServer_LastError(never);
  EXPECT_EQ(NetServer_Start(never), -1);
  EXPECT_STREQ(NetServer_LastError(never), "the server was stopped; a stopped server cannot be started again");
  NetServer_Destroy(never);
}

// Before Start a server listens but serves nobody; a Stop before Start
// ends it for good. What the other operations give in the two states.
TEST(CInterface, OperationsBeforeStartAndAfterAStopBeforeStart) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped before Start" : "not started");
    NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
    ASSERT_NE(server, nullptr);
    if (stopped) NetServer_Stop(server);
    EXPECT_EQ(NetServer_LocalPort(server) != 0, !stopped);
    EXPECT_EQ(NetServer_WriteEx(server, "127.0.0.1", "x", 1),
              stopped ? NETSERVER_WRITE_STOPPED : NETSERVER_WRITE_UNKNOWN_CLIENT);
    EXPECT_EQ(NetServer_WriteEx(server, "127.0.0.1", "x", -1), NETSERVER_WRITE_INVALID);
    EXPECT_EQ(NetServer_Disconnect(server, "127.0.0.1"), -1);
    NetServer_Stats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(NetServer_GetStats(server, &stats), 0);
    EXPECT_EQ(stats.accepted, 0u);
    EXPECT_EQ(stats.clients, 0u);
    EXPECT_EQ(NetServer_SetOption(server, NETSERVER_OPTION_MAX_CLIENTS, 3), stopped ? -1 : 0);
    EXPECT_STREQ(NetServer_LastError(server), stopped ? "options are set before Start" : "");
    EXPECT_EQ(NetServer_InitUdp(server, 40002), stopped ? -1 : 0);
    EXPECT_STREQ(NetServer_LastError(server), stopped ? "the server was stopped" : "");
    NetServer_Destroy(server);
  }
}

// The library a host runs with tells its version, the one its header gives.
TEST(CInterface, VersionOfTheLibraryIsTheHeaders) {
  EXPECT_EQ(NetServer_Version(), static_cast<unsigned>(NETSERVER_VERSION));
  EXPECT_STREQ(NETSERVER_VERSION_STRING,
               (std::to_string(NETSERVER_VERSION_MAJOR) + "." + std::to_string(NETSERVER_VERSION_MINOR) + "." +
                std::to_string(NETSERVER_VERSION_PATCH))
                   .c_str());
}

// Options are taken before Start only, and only with values they can use.
TEST(CInterface, OptionsAreCheckedAndFixedAtStart) {
  Events events;
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  const struct {
    int option;
    long long value;
    int result;
    const char* reason;
  } cases[] = {
      {NETSERVER_OPTION_MAX_CLIENTS, 10, 0, ""},
      {NETSERVER_OPTION_IDLE_TIMEOUT, 30, 0, ""},
      {NETSERVER_OPTION_FRAME_TIMEOUT, 0, 0, ""},
      {NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES, 1 << 20, 0, ""},
      {NETSERVER_OPTION_TOTAL_OUTBOUND_BYTES, 0, -1, "the total outbound bound takes 1 to "},
      {NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES, -1, -1, "the client outbound bound takes 1 to "},
      {NETSERVER_OPTION_IDLE_TIMEOUT, -1, -1, "the idle timeout takes 0 (none) to 316224000 seconds, not -1"},
      {NETSERVER_OPTION_FRAME_TIMEOUT, 1LL << 40, -1, "the frame timeout takes 0 (none) to 316224000 seconds, not "},
      {NETSERVER_OPTION_MAX_CLIENTS, -3, -1, "the client cap takes 0 (no cap) or more clients, not -3"},
      {NETSERVER_OPTION_KEEPALIVE, -1, -1, "the keep-alive time takes 1 to 3600 seconds, not -1"},
      {NETSERVER_OPTION_DELIVER_SHORT, -1, -1, "short messages take 0 (not delivered) or 1 (delivered), not -1"},
      {999, 1, -1, "unknown option 999"},
      {999, -1, -1, "unknown option 999"},  // the option first, whatever the value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetServer_SetOption(server, c.option, c.value), c.result) << c.option << " " << c.value;
    EXPECT_TRUE(Contains(NetServer_LastError(server), c.reason)) << NetServer_LastError(server);
  }
  EXPECT_EQ(NetServer_SetOption(nullptr, NETSERVER_OPTION_MAX_CLIENTS, 1), -1);
  ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
  ASSERT_EQ(NetServer_Start(server), 0);
  EXPECT_EQ(NetServer_SetOption(server, NETSERVER_OPTION_MAX_CLIENTS, 5), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(server), "before Start")) << NetServer_LastError(server);
  NetServer_Destroy(server);

  NetServer_Server* bad = NetServer_Create("not an address", 0);
  EXPECT_EQ(NetServer_SetOption(bad, NETSERVER_OPTION_MAX_CLIENTS, 1), -1);
  NetServer_Destroy(bad);
}

// Through a trusted balancer the host sees, and writes to, the client the
// header names; bad text is refused with what is taken.
TEST(CInterface, ProxyProtocolNamesTheClientByItsHeader) {
  Events events;
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  events.server = server;
  EXPECT_EQ(NetServer_SetProxyProtocol(server, "127.0.0.1/33"), -1);
  EXPECT_TRUE(Contains(NetServer_LastError(server), "comma-separated list")) << NetServer_LastError(server);
  EXPECT_EQ(NetServer_SetProxyProtocol(nullptr, "127.0.0.1"), -1);
  ASSERT_EQ(NetServer_SetProxyProtocol(server, "127.0.0.1"), 0);
  EXPECT_STREQ(NetServer_LastError(server), "");
  ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
  ASSERT_EQ(NetServer_Start(server), 0);
  EXPECT_EQ(NetServer_SetProxyProtocol(server, ""), -1);
  {
    TestClient balancer("127.0.0.1", NetServer_LocalPort(server));
    balancer.SendRaw("PROXY TCP4 192.0.2.7 127.0.0.1 5000 9000\r\n" + testing_support::Frame("hi"));
    std::string echo;
    ASSERT_TRUE(balancer.Read(echo));  // written by OnRecv to 192.0.2.7
    EXPECT_EQ(echo, "hi");
  }
  ASSERT_TRUE(events.WaitFor("disconn 192.0.2.7"));
  EXPECT_EQ(events.Seen(), (std::vector<std::string>{"conn 192.0.2.7", "recv 192.0.2.7 hi", "disconn 192.0.2.7"}));
  NetServer_Destroy(server);
}

TEST(CInterface, NullArgumentsAreRefused) {
  EXPECT_EQ(NetServer_SetCallbacks(nullptr, OnConn, OnDisConn, OnRecv, nullptr), -1);
  EXPECT_EQ(NetServer_Start(nullptr), -1);
  EXPECT_EQ(NetServer_Write(nullptr, "127.0.0.1", "hi", 2), -1);
  EXPECT_EQ(NetServer_InitUdp(nullptr, 40000), -1);
  EXPECT_EQ(NetServer_UdpBroadcast(nullptr, "hi", 2), -1);
  EXPECT_EQ(NetServer_LocalPort(nullptr), 0);
  ASSERT_NE(NetServer_LastError(nullptr), nullptr);
  EXPECT_STRNE(NetServer_LastError(nullptr), "");
  NetServer_Stop(nullptr);
  NetServer_Destroy(nullptr);

  Events events;
  NetServer_Server* server = StartServer(events);
  TestClient client("127.0.0.32", NetServer_LocalPort(server));
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.32"));
  EXPECT_EQ(NetServer_Write(server, nullptr, "hi", 2), -1);
  EXPECT_EQ(NetServer_Write(server, "127.0.0.32", nullptr, 2), -1);
  EXPECT_EQ(NetServer_Write(server, "127.0.0.32", "hi", -1), -1);
  EXPECT_EQ(NetServer_UdpBroadcast(server, nullptr, 2), -1);
  EXPECT_EQ(NetServer_UdpBroadcast(server, "hi", -1), -1);
  EXPECT_EQ(NetServer_Write(server, "127.0.0.32", nullptr, 0), 0);  // an empty message needs no bytes
  std::string body = "not empty";
  ASSERT_TRUE(client.Read(body));
  EXPECT_EQ(body, "");
  NetServer_Destroy(server);
}

// Disconnect from the host thread: the client sees its end, disconn comes
// once, and the client is gone for Write and a second Disconnect. Unknown
// clients, NULL arguments and a stopped server are refused.
TEST(CInterface, DisconnectFromTheHostThreadClosesTheClientOnce) {
  Events events;
  NetServer_Server* server = StartServer(events);
  TestClient client("127.0.0.35", NetServer_LocalPort(server));
  TestClient other("127.0.0.36", NetServer_LocalPort(server));
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.35"));
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.36"));
  client.Send("before");
  ASSERT_TRUE(events.WaitFor("recv 127.0.0.35 before"));

  EXPECT_EQ(NetServer_Disconnect(server, "127.0.0.99"), -1);  // nobody there
  EXPECT_EQ(NetServer_Disconnect(server, "127.0.0.3"), -1);   // a prefix of nobody's IP
  EXPECT_EQ(NetServer_Disconnect(server, nullptr), -1);
  EXPECT_EQ(NetServer_Disconnect(nullptr, "127.0.0.35"), -1);
  EXPECT_EQ(NetServer_Disconnect(server, "127.0.0.35"), 0);
  EXPECT_EQ(NetServer_Disconnect(server, "127.0.0.35"), -1);  // already closing
  std::string body;
  ASSERT_TRUE(client.Read(body));  // the echo sent before the call
  EXPECT_TRUE(client.SeesClose());
  ASSERT_TRUE(events.WaitFor("disconn 127.0.0.35"));
  EXPECT_EQ(NetServer_Write(server, "127.0.0.35", "gone", 4), -1);
  EXPECT_EQ(NetServer_Disconnect(server, "127.0.0.35"), -1);

  // The other client is served as before.
  other.Send("still here");
  ASSERT_TRUE(other.Read(body));
  EXPECT_EQ(body, "still here");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.Seen(), (std::vector<std::string>{"conn 127.0.0.35", "conn 127.0.0.36", "recv 127.0.0.35 before",
                                                     "disconn 127.0.0.35", "recv 127.0.0.36 still here"}));
  NetServer_Stop(server);
  EXPECT_EQ(NetServer_Disconnect(server, "127.0.0.36"), -1);
  NetServer_Destroy(server);
}

// Disconnect inside recv: the client's messages read before the close
// still come first, then disconn, once; a second call finds it closing.
TEST(CInterface, DisconnectInsideRecvReportsTheEndAfterTheLastMessage) {
  Events events;
  events.disconnectOn = "bye";
  NetServer_Server* server = StartServer(events);
  TestClient client("127.0.0.37", NetServer_LocalPort(server));
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.37"));
  client.SendRaw(testing_support::Frame("one") + testing_support::Frame("bye") + testing_support::Frame("after"));
  ASSERT_TRUE(events.WaitFor("disconn 127.0.0.37"));
  // Perhaps the echoes of "one" and "after" (what was not sent before the
  // close is dropped, and a close with unread bytes may reset), then the end.
  std::vector<std::string> echoes;
  std::string body;
  const auto readFrom = std::chrono::steady_clock::now();
  while (client.Read(body, 5s)) echoes.push_back(body);
  EXPECT_LT(std::chrono::steady_clock::now() - readFrom, 4s) << "the connection was not closed";
  const std::vector<std::string> inOrder{"one", "after"};
  EXPECT_LE(echoes.size(), inOrder.size());
  if (echoes.size() <= inOrder.size()) {
    EXPECT_TRUE(std::equal(echoes.begin(), echoes.end(), inOrder.begin()));
  }
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> seen = events.Seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "conn 127.0.0.37");
  EXPECT_EQ(seen[1], "recv 127.0.0.37 one");
  EXPECT_EQ(seen[2], "recv 127.0.0.37 bye");
  // "after" arrived with the others and may have been read before the
  // close; the end comes after whatever was.
  EXPECT_EQ(seen.back(), "disconn 127.0.0.37");
  EXPECT_LE(seen.size(), 5u);
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.disconnectResults, (std::vector<int>{0, -1}));
  }
  NetServer_Destroy(server);
}

// Polls the server's counts until `done` holds (at most 10 s).
template <class F>
NetServer_Stats AwaitStats(NetServer_Server* server, F done) {
  NetServer_Stats stats{};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    stats = NetServer_Stats{};
    stats.size = sizeof stats;
    EXPECT_EQ(NetServer_GetStats(server, &stats), 0);
    if (done(stats)) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return stats;
}

struct Expected {
  const char* name;
  std::uint64_t NetServer_Stats::*field;
  std::uint64_t value;
};

void ExpectCounts(const NetServer_Stats& stats, const std::vector<Expected>& expected) {
  for (const Expected& e : expected) EXPECT_EQ(stats.*e.field, e.value) << e.name;
}

// One scenario, its counts checked field by field: three clients exchange
// messages, one is disconnected by the host and one leaves, a second
// connection from one IP is turned away, and a client that never reads is
// written to until the outbound total refuses a write.
TEST(CInterface, StatsCountTheScenarioFieldByField) {
  constexpr int kClients = 3;
  constexpr int kMessages = 4;
  Events events;
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  events.server = server;
  ASSERT_EQ(NetServer_SetOption(server, NETSERVER_OPTION_TOTAL_OUTBOUND_BYTES, 1 << 20), 0);
  ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
  ASSERT_EQ(NetServer_Start(server), 0);
  const unsigned short port = NetServer_LocalPort(server);

  std::vector<std::unique_ptr<TestClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    const std::string ip = "127.0.0." + std::to_string(41 + c);
    clients.push_back(std::make_unique<TestClient>(ip, port));
    ASSERT_TRUE(events.WaitFor("conn " + ip));
  }
  clients[0]->Send("x");  // one byte: counted in, never echoed
  for (int m = 0; m < kMessages; ++m) {
    for (auto& client : clients) {
      client->Send("msg-" + std::to_string(m));
      std::string body;
      ASSERT_TRUE(client->Read(body));
    }
  }
  ASSERT_EQ(NetServer_Disconnect(server, "127.0.0.41"), 0);
  clients[1]->Close();
  ASSERT_TRUE(events.WaitFor("disconn 127.0.0.41"));
  ASSERT_TRUE(events.WaitFor("disconn 127.0.0.42"));
  {
    TestClient duplicate("127.0.0.43", port);
    EXPECT_TRUE(duplicate.SeesClose());
  }

  // A client that never reads, with a small window: written to until the
  // outbound total refuses (past 7/8 of it, for a client that holds much).
  TestClient stalled("127.0.0.44");
  stalled.SetReceiveBuffer(4096);
  stalled.Connect(port);
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.44"));
  const std::string big(8192, 'b');
  std::uint64_t queued = 0;
  int result = 0;
  for (int i = 0; i < 2000 && result == 0; ++i) {
    result = NetServer_Write(server, "127.0.0.44", big.data(), static_cast<int>(big.size()));
    if (result == 0) ++queued;
  }
  ASSERT_EQ(result, -1) << "the outbound total never refused a write";
  EXPECT_EQ(NetServer_Write(server, "127.0.0.99", "x", 1), -1);  // unknown: not a refusal

  const NetServer_Stats stats =
      AwaitStats(server, [](const NetServer_Stats& s) { return s.accepted == 5 && s.closed == 3; });
  const std::uint64_t echoed = kClients * kMessages;
  ExpectCounts(stats, {
                          {"clients", &NetServer_Stats::clients, 2},
                          {"accepted", &NetServer_Stats::accepted, 5},
                          {"closed", &NetServer_Stats::closed, 3},
                          {"closed_peer", &NetServer_Stats::closed_peer, 1},
                          {"closed_error", &NetServer_Stats::closed_error, 0},
                          {"closed_idle", &NetServer_Stats::closed_idle, 0},
                          {"closed_frame", &NetServer_Stats::closed_frame, 0},
                          {"closed_slow", &NetServer_Stats::closed_slow, 0},
                          {"closed_refused", &NetServer_Stats::closed_refused, 0},
                          {"closed_duplicate", &NetServer_Stats::closed_duplicate, 1},
                          {"closed_host", &NetServer_Stats::closed_host, 1},
                          {"messages_in", &NetServer_Stats::messages_in, echoed + 1},
                          {"bytes_in", &NetServer_Stats::bytes_in, echoed * 5 + 1},
                          {"messages_out", &NetServer_Stats::messages_out, echoed + queued},
                          {"bytes_out", &NetServer_Stats::bytes_out, echoed * 5 + queued * big.size()},
                          {"messages_given_way", &NetServer_Stats::messages_given_way, 0},
                          {"writes_refused", &NetServer_Stats::writes_refused, 1},
                      });
  // What the stalled client could not take waits, counted in blocks.
  EXPECT_GT(stats.bytes_queued, 512u << 10);
  EXPECT_LE(stats.bytes_queued, 1u << 20);

  stalled.Reset();
  ASSERT_TRUE(events.WaitFor("disconn 127.0.0.44"));
  // The client left keeps only its small send buffer.
  const NetServer_Stats after =
      AwaitStats(server, [](const NetServer_Stats& s) { return s.bytes_queued < (16u << 10); });
  EXPECT_LT(after.bytes_queued, 16u << 10);
  EXPECT_EQ(after.clients, 1u);
  EXPECT_EQ(after.closed_peer + after.closed_error, 2u);  // a reset reads as an error or an end, by system
  NetServer_Stop(server);
  const NetServer_Stats stopped = AwaitStats(server, [](const NetServer_Stats&) { return true; });
  EXPECT_EQ(stopped.clients, 0u);
  EXPECT_EQ(stopped.messages_in, echoed + 1);  // the counts stay
  NetServer_Destroy(server);
}

// The closes the server decides itself, each under its reason: the cap
// turns a client away, a client that does not read has its oldest messages
// give way at a one-byte client bound, and once it has read what is left
// and stays silent it is closed for idling.
TEST(CInterface, StatsCountTheServersOwnClosesUnderTheirReasons) {
  Events events;
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  events.server = server;
  ASSERT_EQ(NetServer_SetOption(server, NETSERVER_OPTION_MAX_CLIENTS, 1), 0);
  ASSERT_EQ(NetServer_SetOption(server, NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES, 1), 0);
  ASSERT_EQ(NetServer_SetOption(server, NETSERVER_OPTION_IDLE_TIMEOUT, 1), 0);
  ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
  ASSERT_EQ(NetServer_Start(server), 0);
  const unsigned short port = NetServer_LocalPort(server);

  TestClient silent("127.0.0.45");
  silent.SetReceiveBuffer(4096);
  silent.Connect(port);
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.45"));
  {
    TestClient turnedAway("127.0.0.46", port);
    EXPECT_TRUE(turnedAway.SeesClose());
  }
  const std::string big(8192, 'g');
  constexpr int kWrites = 1000;  // 8 MB: more than the socket's buffers take
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(NetServer_Write(server, "127.0.0.45", big.data(), static_cast<int>(big.size())), 0) << i;
  }
  // The newest always gets in. Once the client has taken it nothing is
  // being sent any more, and its silence from then on counts as idleness.
  ASSERT_EQ(NetServer_Write(server, "127.0.0.45", "last", 4), 0);
  std::string body;
  while (silent.Read(body) && body != "last") {
  }
  ASSERT_EQ(body, "last");
  ASSERT_TRUE(events.WaitFor("disconn 127.0.0.45"));  // idle for a second

  // Once the closed client's last write has been given back nothing waits.
  const NetServer_Stats stats = AwaitStats(
      server, [](const NetServer_Stats& s) { return s.accepted == 2 && s.closed == 2 && s.bytes_queued == 0; });
  ExpectCounts(stats, {
                          {"clients", &NetServer_Stats::clients, 0},
                          {"accepted", &NetServer_Stats::accepted, 2},
                          {"closed", &NetServer_Stats::closed, 2},
                          {"closed_refused", &NetServer_Stats::closed_refused, 1},
                          {"closed_idle", &NetServer_Stats::closed_idle, 1},
                          {"closed_peer", &NetServer_Stats::closed_peer, 0},
                          {"closed_host", &NetServer_Stats::closed_host, 0},
                          {"messages_out", &NetServer_Stats::messages_out, kWrites + 1},
                          {"writes_refused", &NetServer_Stats::writes_refused, 0},
                          {"bytes_queued", &NetServer_Stats::bytes_queued, 0},
                      });
  // The socket's buffers took some (none, when the first write started
  // only after the last); every later one pushed out the one waiting, and
  // the newest, "last", always got in.
  EXPECT_GT(stats.messages_given_way, static_cast<std::uint64_t>(kWrites / 4));
  EXPECT_LE(stats.messages_given_way, static_cast<std::uint64_t>(kWrites));
  NetServer_Destroy(server);
}

// The size rule: the caller's size says what it can take; below the first
// version's it is refused, beyond this header's the rest is left alone.
TEST(CInterface, StatsFillOnlyWhatTheCallersSizeHolds) {
  Events events;
  NetServer_Server* server = StartServer(events);
  NetServer_Stats stats{};
  EXPECT_EQ(NetServer_GetStats(server, nullptr), -1);
  EXPECT_EQ(NetServer_GetStats(nullptr, &stats), -1);
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{8}, std::uint64_t{NETSERVER_STATS_SIZE_V1 - 1}}) {
    stats.size = size;
    EXPECT_EQ(NetServer_GetStats(server, &stats), -1) << size;
  }
  EXPECT_EQ(sizeof(NetServer_Stats), static_cast<std::size_t>(NETSERVER_STATS_SIZE_V1) + 2 * 8);

  // A caller of the first version: the fields added later stay untouched.
  NetServer_Stats first;
  std::memset(&first, 0xAB, sizeof first);
  first.size = NETSERVER_STATS_SIZE_V1;
  ASSERT_EQ(NetServer_GetStats(server, &first), 0);
  EXPECT_EQ(first.accepted, 0u);
  EXPECT_EQ(first.messages_lost_memory, 0xABABABABABABABABull);
  EXPECT_EQ(first.closed_reclaimed, 0xABABABABABABABABull);

  // A caller of a later version: a larger struct, whose tail stays.
  struct Later {
    NetServer_Stats known;
    unsigned char tail[16];
  } later;
  std::memset(&later, 0xAB, sizeof later);
  later.known.size = sizeof later;
  TestClient client("127.0.0.47", NetServer_LocalPort(server));
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.47"));
  ASSERT_EQ(NetServer_GetStats(server, &later.known), 0);
  EXPECT_EQ(later.known.size, sizeof later);
  EXPECT_EQ(later.known.clients, 1u);
  EXPECT_EQ(later.known.accepted, 1u);
  EXPECT_EQ(later.known.closed, 0u);
  for (unsigned char byte : later.tail) EXPECT_EQ(byte, 0xAB);
  NetServer_Destroy(server);

  NetServer_Server* bad = NetServer_Create("not an address", 0);
  stats.size = sizeof stats;
  EXPECT_EQ(NetServer_GetStats(bad, &stats), -1);
  NetServer_Destroy(bad);
}

// NetServer_WriteEx sends a message whole or not at all: above 8192 bytes
// it is TOO_LONG and nothing of it goes out (nor is it counted as
// refused); NetServer_Write keeps cutting such a message to its first 8192
// bytes. Each case is followed by a marker, so a stray frame shows.
TEST(CInterface, WriteExRefusesABodyAboveTheLongestMessageAndWriteCutsIt) {
  Events events;
  NetServer_Server* server = StartServer(events);
  TestClient client("127.0.0.48", NetServer_LocalPort(server));
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.48"));
  const std::string longest(8192, 'a'), over(8193, 'b'), huge(100000, 'c');
  const struct {
    bool ex;  // NetServer_WriteEx, else NetServer_Write
    const char* data;
    int len;
    int result;
    std::string arrives;  // "" for nothing
  } cases[] = {
      {true, longest.data(), 8192, NETSERVER_WRITE_QUEUED, longest},
      {true, over.data(), 8193, NETSERVER_WRITE_TOO_LONG, ""},
      {true, huge.data(), 100000, NETSERVER_WRITE_TOO_LONG, ""},
      {true, nullptr, 9000, NETSERVER_WRITE_INVALID, ""},  // invalid before too long
      {true, over.data(), -1, NETSERVER_WRITE_INVALID, ""},
      {false, over.data(), 8193, 0, over.substr(0, 8192)},
      {false, huge.data(), 100000, 0, huge.substr(0, 8192)},
  };
  int i = 0;
  std::uint64_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ex ? "WriteEx " : "Write ") + std::to_string(c.len));
    EXPECT_EQ((c.ex ? NetServer_WriteEx : NetServer_Write)(server, "127.0.0.48", c.data, c.len), c.result);
    const std::string marker = "marker " + std::to_string(i++);
    ASSERT_EQ(NetServer_WriteEx(server, "127.0.0.48", marker.data(), static_cast<int>(marker.size())), 0);
    std::string body;
    if (!c.arrives.empty()) {
      ASSERT_TRUE(client.Read(body));
      EXPECT_EQ(body, c.arrives);
      ++sent;
    }
    ASSERT_TRUE(client.Read(body));
    EXPECT_EQ(body, marker);
    ++sent;
  }
  NetServer_Stats stats{};
  stats.size = sizeof stats;
  ASSERT_EQ(NetServer_GetStats(server, &stats), 0);
  EXPECT_EQ(stats.messages_out, sent);
  EXPECT_EQ(stats.writes_refused, 0u);
  NetServer_Destroy(server);
}

// Messages of 0 and 1 byte reach recv only with
// NETSERVER_OPTION_DELIVER_SHORT; counted in either way. The echo host
// sends back what it got.
TEST(CInterface, ShortMessagesReachRecvOnlyWhenAsked) {
  const std::vector<std::string> bodies = {"", "x", "xy", "end"};
  for (const bool deliver : {false, true}) {
    SCOPED_TRACE(deliver ? "delivered" : "not delivered");
    const std::string ip = deliver ? "127.0.0.49" : "127.0.0.50";
    Events events;
    NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
    events.server = server;
    ASSERT_EQ(NetServer_SetOption(server, NETSERVER_OPTION_DELIVER_SHORT, deliver ? 1 : 0), 0);
    ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
    ASSERT_EQ(NetServer_Start(server), 0);
    TestClient client(ip, NetServer_LocalPort(server));
    ASSERT_TRUE(events.WaitFor("conn " + ip));
    for (const std::string& body : bodies) client.Send(body);
    ASSERT_TRUE(events.WaitFor("recv " + ip + " end"));

    std::vector<std::string> want = {"conn " + ip};
    for (const std::string& body : bodies) {
      if (deliver || body.size() > 1) want.push_back("recv " + ip + " " + body);
    }
    EXPECT_EQ(events.Seen(), want);
    for (const std::string& body : bodies) {
      if (!deliver && body.size() <= 1) continue;
      std::string echo;
      ASSERT_TRUE(client.Read(echo));
      EXPECT_EQ(echo, body);
    }
    NetServer_Stats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(NetServer_GetStats(server, &stats), 0);
    EXPECT_EQ(stats.messages_in, bodies.size());
    NetServer_Destroy(server);
  }
}

// WaitForCallbacks waits only once the server is stopped (a callback may
// begin any time before); a server that never had callbacks has none to
// wait for. Inside callbacks it is used by Server.hpp's destructor
// (server_hpp_test).
TEST(CInterface, WaitForCallbacksOnlyOnceStopped) {
  EXPECT_EQ(NetServer_WaitForCallbacks(nullptr), -1);
  Events events;
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
  EXPECT_EQ(NetServer_WaitForCallbacks(server), -1);  // not started
  ASSERT_EQ(NetServer_Start(server), 0);
  EXPECT_EQ(NetServer_WaitForCallbacks(server), -1);  // running
  NetServer_Stop(server);
  EXPECT_EQ(NetServer_WaitForCallbacks(server), 0);
  NetServer_Destroy(server);

  NetServer_Server* never = NetServer_Create("127.0.0.1", 0);
  NetServer_Stop(never);
  EXPECT_EQ(NetServer_WaitForCallbacks(never), 0);
  NetServer_Destroy(never);
  NetServer_Server* bad = NetServer_Create("not an address", 0);
  EXPECT_EQ(NetServer_WaitForCallbacks(bad), 0);
  NetServer_Destroy(bad);
}

// The handle goes inside its own receive callback: the server stops (the
// client sees its connection closed) and nothing is called any more.
TEST(CInterface, DestroyInsideACallbackStopsTheServer) {
  Events events;
  NetServer_Server* server = StartServer(events);
  const unsigned short port = NetServer_LocalPort(server);
  events.destroyOnRecv = true;
  TestClient client("127.0.0.33", port);
  ASSERT_TRUE(events.WaitFor("conn 127.0.0.33"));
  client.Send("last words");
  ASSERT_TRUE(events.WaitFor("recv 127.0.0.33 last words"));
  EXPECT_TRUE(client.SeesClose());
  EXPECT_THROW(TestClient("127.0.0.34", port), std::system_error);  // nothing listens any more
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.Seen().size(), 2u);  // no disconnect after the stop
}

// Destroy inside a callback on one library thread while a callback on the
// other thread keeps writing through the same handle: the writer's calls
// stay valid (they return -1 once the server is stopped) and the handle is
// released once both callbacks have returned. Under AddressSanitizer a
// handle freed too early is reported.
struct Race {
  bool destroyInConn = false;  // destroy on the I/O thread, write on the dispatch thread; else the other way
  std::string destroyerIp;     // the client whose callback destroys (in conn) or the writer's peer
  NetServer_Server* server = nullptr;
  std::atomic<bool> recvBegan{false};
  std::atomic<bool> writing{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> writerDone{false};
  std::atomic<bool> destroyerDone{false};
  std::atomic<int> acceptedAfterDestroy{0};
  std::atomic<int> writesAfterDestroy{0};
};

// Waits, at most 5 s, until `flag` is set.
bool AwaitFlag(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void Destroyer(Race& race) {
  AwaitFlag(race.writing);
  NetServer_Destroy(race.server);
  race.destroyed = true;
  race.destroyerDone = true;
}

// Writes to `ip` until the other thread has destroyed the handle, then a
// while longer.
void Writer(Race& race, const char* ip) {
  race.writing = true;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int after = 0;
  while (after < 2000 && std::chrono::steady_clock::now() < deadline) {
    const bool gone = race.destroyed.load();
    const int result = NetServer_Write(race.server, ip, "race", 4);
    if (gone) {
      ++after;
      if (result == 0) ++race.acceptedAfterDestroy;
    }
  }
  race.writesAfterDestroy = after;
  race.writerDone = true;
}

void NETSERVER_CALL RaceConn(void* user, const char* ip) {
  Race& race = *static_cast<Race*>(user);
  if (ip != race.destroyerIp) return;
  if (race.destroyInConn) {
    Destroyer(race);
  } else {
    Writer(race, ip);
  }
}

void NETSERVER_CALL RaceDisConn(void*, const char*) {}

void NETSERVER_CALL RaceRecv(void* user, const char* ip, const char*, int) {
  Race& race = *static_cast<Race*>(user);
  race.recvBegan = true;
  if (race.destroyInConn) {
    Writer(race, ip);
  } else {
    Destroyer(race);
  }
}

TEST(CInterface, DestroyInOneCallbackWhileTheOtherThreadsCallbackWrites) {
  constexpr int kRounds = 20;
  for (const bool destroyInConn : {true, false}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(destroyInConn ? "destroy in conn" : "destroy in recv") + ", round " +
                   std::to_string(round));
      // Left allocated if the round fails: the callbacks may still use it.
      Race& race = *new Race;
      race.destroyInConn = destroyInConn;
      race.destroyerIp = "127.0.0." + std::to_string(101 + round);
      race.server = NetServer_Create("127.0.0.1", 0);
      ASSERT_NE(race.server, nullptr);
      ASSERT_EQ(NetServer_SetCallbacks(race.server, RaceConn, RaceDisConn, RaceRecv, &race), 0);
      ASSERT_EQ(NetServer_Start(race.server), 0) << NetServer_LastError(race.server);
      const unsigned short port = NetServer_LocalPort(race.server);
      // The receive callback starts first and waits (writer) or holds on
      // (destroyer) while the second client's connect callback runs.
      TestClient sender("127.0.0." + std::to_string(151 + round), port);
      sender.Send("go");
      ASSERT_TRUE(AwaitFlag(race.recvBegan)) << "the receive callback never began";
      TestClient trigger(race.destroyerIp, port);
      ASSERT_TRUE(AwaitFlag(race.destroyerDone));
      ASSERT_TRUE(AwaitFlag(race.writerDone));
      EXPECT_GT(race.writesAfterDestroy.load(), 0);
      EXPECT_EQ(race.acceptedAfterDestroy.load(), 0) << "a Write after Destroy was queued";
      delete &race;
    }
  }
}

// --- NetServer_FormatMetrics ---------------------------------------------------

// The metrics text of `server` through the call a C host makes: the length
// first, then a buffer with room to spare.
std::string Metrics(const NetServer_Server* server) {
  const int needed = NetServer_FormatMetrics(server, nullptr, 0);
  EXPECT_GT(needed, 0);
  if (needed <= 0) return std::string();
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 256);
  const int length = NetServer_FormatMetrics(server, buffer.data(), static_cast<int>(buffer.size()));
  EXPECT_GE(length, needed);
  EXPECT_LT(length, static_cast<int>(buffer.size()));
  return std::string(buffer.data());
}

// The sample line of one family, as the text writes it.
std::string Sample(const std::string& name, const std::string& address, std::uint64_t value) {
  return name + "{address=\"" + address + "\"} " + std::to_string(value) + "\n";
}

// snprintf's contract on a server whose counts stand still (not started):
// the length alone with no buffer, the whole text at the exact size, and
// with one byte short or a single byte the empty text, never a part; not a
// byte written past `size`.
TEST(CInterface, FormatMetricsKeepsTheSnprintfContract) {
  NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
  ASSERT_NE(server, nullptr);
  const int length = NetServer_FormatMetrics(server, nullptr, 0);
  ASSERT_GT(length, 0);
  const std::string whole = Metrics(server);
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(length));
  const std::string address = "127.0.0.1:" + std::to_string(NetServer_LocalPort(server));
  EXPECT_NE(whole.find(Sample("netserver_accepted_total", address, 0)), std::string::npos) << whole;
  EXPECT_EQ(whole.back(), '\n');

  const struct {
    const char* name;
    int size;
    std::string holds;  // its NUL included
  } cases[] = {
      {"exact size", length + 1, whole + '\0'},
      {"one short", length, std::string(1, '\0')},
      {"size 1", 1, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    std::vector<char> buffer(static_cast<std::size_t>(length) + 8, '@');
    EXPECT_EQ(NetServer_FormatMetrics(server, buffer.data(), c.size), length) << c.name;
    EXPECT_EQ(std::string(buffer.data(), c.holds.size()), c.holds) << c.name;
    EXPECT_EQ(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(c.holds.size()), buffer.end(), '@'),
              static_cast<std::ptrdiff_t>(buffer.size() - c.holds.size()))
        << c.name << ": written past the text";
  }
  char untouched[4] = {'@', '@', '@', '@'};
  EXPECT_EQ(NetServer_FormatMetrics(server, untouched, 0), length);
  EXPECT_EQ(untouched[0], '@');
  EXPECT_EQ(NetServer_FormatMetrics(server, nullptr, 5), -1);
  EXPECT_EQ(NetServer_FormatMetrics(server, untouched, -1), -1);
  EXPECT_EQ(untouched[0], '@');
  NetServer_Destroy(server);
}

// A NULL handle, and one whose address was unusable, are refused without
// a byte written; the unusable one's LastError still tells why Create
// failed.
TEST(CInterface, FormatMetricsRefusesABadServer) {
  char buffer[64] = "untouched";
  EXPECT_EQ(NetServer_FormatMetrics(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(NetServer_FormatMetrics(nullptr, nullptr, 0), -1);
  NetServer_Server* bad = NetServer_Create("not an address", 0);
  ASSERT_NE(bad, nullptr);
  const std::string why = NetServer_LastError(bad);
  EXPECT_EQ(NetServer_FormatMetrics(bad, buffer, sizeof buffer), -1);
  EXPECT_EQ(NetServer_FormatMetrics(bad, nullptr, 0), -1);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(NetServer_LastError(bad), why);
  NetServer_Destroy(bad);
}

// After a few echoes every sample carries the count NetServer_GetStats
// gives (the server is quiet, so both take the same counts), labelled with
// the address listened on, brackets around an IPv6 one; after Stop the
// counts stay, the clients read 0, and the address is still the label.
TEST(CInterface, FormatMetricsCarriesTheStatsCountsAndTheAddress) {
  const struct {
    const char* listen;
    const char* client;
    const char* label;  // before the port
  } families[] = {{"127.0.0.1", "127.0.0.51", "127.0.0.1:"}, {"::1", "::1", "[::1]:"}};
  for (const auto& family : families) {
    SCOPED_TRACE(family.listen);
    Events events;
    NetServer_Server* server = NetServer_Create(family.listen, 0);
    if (NetServer_LocalPort(server) == 0 && std::strchr(family.listen, ':') != nullptr) {
      const std::string why = NetServer_LastError(server);
      NetServer_Destroy(server);
      GTEST_SKIP() << "no IPv6 loopback on this machine (" << why << "): the IPv6 row is not run";
    }
    events.server = server;
    ASSERT_EQ(NetServer_SetCallbacks(server, OnConn, OnDisConn, OnRecv, &events), 0);
    ASSERT_EQ(NetServer_Start(server), 0) << NetServer_LastError(server);
    const std::string address = family.label + std::to_string(NetServer_LocalPort(server));
    {
      TestClient client(family.client, NetServer_LocalPort(server));
      ASSERT_TRUE(events.WaitFor(std::string("conn ") + family.client));
      for (const std::string body : {"one", "two!", "three"}) {
        client.Send(body);
        std::string echo;
        ASSERT_TRUE(client.Read(echo));
      }
      const NetServer_Stats stats = AwaitStats(server, [](const NetServer_Stats& s) { return s.messages_out == 3; });
      const std::string text = Metrics(server);
      const struct {
        const char* name;
        std::uint64_t value;
      } samples[] = {
          {"netserver_clients", stats.clients},
          {"netserver_accepted_total", stats.accepted},
          {"netserver_messages_in_total", stats.messages_in},
          {"netserver_bytes_in_total", stats.bytes_in},
          {"netserver_messages_out_total", stats.messages_out},
          {"netserver_bytes_out_total", stats.bytes_out},
          {"netserver_closed_total", stats.closed},
      };
      for (const auto& s : samples) {
        EXPECT_NE(text.find(Sample(s.name, address, s.value)), std::string::npos) << s.name << " in\n" << text;
      }
      EXPECT_EQ(stats.clients, 1u);
      EXPECT_EQ(stats.messages_in, 3u);
      EXPECT_EQ(stats.bytes_in, 12u);
    }
    ASSERT_TRUE(events.WaitFor(std::string("disconn ") + family.client));
    NetServer_Stop(server);
    const std::string stopped = Metrics(server);
    EXPECT_NE(stopped.find(Sample("netserver_clients", address, 0)), std::string::npos) << stopped;
    EXPECT_NE(stopped.find(Sample("netserver_messages_in_total", address, 3)), std::string::npos) << stopped;
    EXPECT_NE(stopped.find(Sample("netserver_closed_peer_total", address, 1)), std::string::npos) << stopped;
    NetServer_Destroy(server);
  }
}

}  // namespace
