// netserver::Server (Server.hpp) through the shared library, as a C++ host
// of any compiler uses it: callables that capture state, two servers apart,
// what Write tells, Disconnect, the counts, moves, options, callables that
// throw, and a Server destroyed inside its own callable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/Server.hpp"
#include "support/TestClient.h"

namespace {

using namespace std::chrono_literals;
using netserver::Server;
using netserver::WriteResult;
using testing_support::TestClient;

// What one server's callables saw, in order.
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      for (const auto& x : events_)
        if (x == e) return true;
      return false;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Records every event in `journal` and echoes with `prefix`.
void Echo(Server& server, Journal& journal, const std::string& prefix) {
  EXPECT_TRUE(server.OnConnect([&journal](std::string_view ip) { journal.Add("conn " + std::string(ip)); }));
  EXPECT_TRUE(server.OnDisconnect([&journal](std::string_view ip) { journal.Add("disconn " + std::string(ip)); }));
  EXPECT_TRUE(server.OnMessage([&server, &journal, prefix](std::string_view ip, std::string_view data) {
    journal.Add("recv " + std::string(ip) + " " + std::string(data));
    EXPECT_EQ(server.Write(ip, prefix + std::string(data)), WriteResult::Queued);
  }));
}

std::string ReadOne(TestClient& client) {
  std::string body;
  EXPECT_TRUE(client.Read(body));
  return body;
}

// Two servers, each with callables that capture their own state: every
// callable reaches its own server's state only.
TEST(ServerHpp, TwoServersEchoThroughTheirOwnCallables) {
  Journal journalA, journalB;
  Server a("127.0.0.1", 0);
  Server b("127.0.0.1", 0);
  Echo(a, journalA, "A:");
  Echo(b, journalB, "B:");
  ASSERT_TRUE(a.Start()) << a.LastError();
  ASSERT_TRUE(b.Start()) << b.LastError();
  EXPECT_EQ(a.LastError(), "");
  ASSERT_NE(a.LocalPort(), 0);
  ASSERT_NE(a.LocalPort(), b.LocalPort());

  TestClient toA("127.0.0.80", a.LocalPort());
  TestClient toB("127.0.0.81", b.LocalPort());
  ASSERT_TRUE(journalA.WaitFor("conn 127.0.0.80"));
  ASSERT_TRUE(journalB.WaitFor("conn 127.0.0.81"));
  toA.Send("x");  // one byte: no callable
  toA.Send("hello");
  toB.Send("world");
  EXPECT_EQ(ReadOne(toA), "A:hello");
  EXPECT_EQ(ReadOne(toB), "B:world");
  const std::string binary("\0\x01zero", 6);
  toA.Send(binary);
  EXPECT_EQ(ReadOne(toA), "A:" + binary);

  toA.Close();
  ASSERT_TRUE(journalA.WaitFor("disconn 127.0.0.80"));
  EXPECT_EQ(journalA.Events(), (std::vector<std::string>{"conn 127.0.0.80", "recv 127.0.0.80 hello",
                                                         "recv 127.0.0.80 " + binary, "disconn 127.0.0.80"}));
  EXPECT_EQ(journalB.Events(), (std::vector<std::string>{"conn 127.0.0.81", "recv 127.0.0.81 world"}));

  const NetServer_Stats stats = a.Stats();
  EXPECT_EQ(stats.size, sizeof(NetServer_Stats));
  EXPECT_EQ(stats.accepted, 1u);
  EXPECT_EQ(stats.clients, 0u);
  EXPECT_EQ(stats.closed_peer, 1u);
  EXPECT_EQ(stats.messages_in, 3u);
  EXPECT_EQ(stats.messages_out, 2u);
  EXPECT_EQ(stats.bytes_out, 7u + 8u);
  EXPECT_EQ(b.Stats().messages_in, 1u);
}

// Each WriteResult, from the case that gives it.
TEST(ServerHpp, WriteTellsWhatBecameOfTheMessage) {
  Journal journal;
  netserver::Options options;
  options.totalOutboundBytes = 1u << 20;
  Server server("127.0.0.1", 0, options);
  Echo(server, journal, "");
  EXPECT_EQ(server.Write("127.0.0.82", "early"), WriteResult::UnknownClient);  // not started: nobody
  ASSERT_TRUE(server.Start()) << server.LastError();
  EXPECT_FALSE(server.OnMessage([](std::string_view, std::string_view) {}));  // started: kept as it was

  TestClient stalled("127.0.0.82");
  stalled.SetReceiveBuffer(4096);
  stalled.Connect(server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.82"));
  const struct {
    std::string_view ip;
    WriteResult result;
  } cases[] = {
      {"127.0.0.82", WriteResult::Queued},
      {"127.0.0.99", WriteResult::UnknownClient},
      {"127.0.0.8", WriteResult::UnknownClient},                           // a prefix of a client's IP
      {std::string_view("127.0.0.82\0", 11), WriteResult::UnknownClient},  // a zero byte is not cut off
      {std::string_view("127.0.0.82 and far more text than an IP text can hold, so no client has it"),
       WriteResult::UnknownClient},
      {"", WriteResult::UnknownClient},
  };
  for (const auto& c : cases) EXPECT_EQ(server.Write(c.ip, "data"), c.result) << c.ip;
  EXPECT_EQ(server.Write("127.0.0.82", std::string_view()), WriteResult::Queued);  // an empty message

  // The client reads nothing: the outbound total refuses at last.
  const std::string big(8192, 'r');
  WriteResult result = WriteResult::Queued;
  for (int i = 0; i < 2000 && result == WriteResult::Queued; ++i) result = server.Write("127.0.0.82", big);
  EXPECT_EQ(result, WriteResult::Refused);
  EXPECT_EQ(server.Stats().writes_refused, 1u);
  // Longer than a message: not sent at all, whatever the queue.
  EXPECT_EQ(server.Write("127.0.0.82", std::string(20000, 'l')), WriteResult::TooLong);

  server.Stop();
  EXPECT_EQ(server.Write("127.0.0.82", "late"), WriteResult::Stopped);
  EXPECT_EQ(server.LocalPort(), 0);

  Server unusable("not an address", 0);
  EXPECT_FALSE(unusable.Start());
  EXPECT_NE(unusable.LastError().find("not an IP address"), std::string::npos) << unusable.LastError();
  EXPECT_EQ(unusable.Write("127.0.0.82", "x"), WriteResult::Stopped);

  Server moved(std::move(unusable));
  EXPECT_EQ(unusable.Write("127.0.0.82", "x"), WriteResult::Invalid);  // NOLINT: used after the move on purpose
}

// A body above 8192 bytes is TooLong and nothing of it is sent; with
// Options::deliverShort the messages of 0 and 1 byte reach OnMessage.
TEST(ServerHpp, TooLongSendsNothingAndShortMessagesArriveWhenAsked) {
  Journal journal;
  netserver::Options options;
  options.deliverShort = true;
  Server server("127.0.0.1", 0, options);
  Echo(server, journal, "");
  ASSERT_TRUE(server.Start()) << server.LastError();
  TestClient client("127.0.0.86", server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.86"));
  for (const std::string body : {"", "x", "xy"}) {
    client.Send(body);
    EXPECT_EQ(ReadOne(client), body);
  }
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"conn 127.0.0.86", "recv 127.0.0.86 ", "recv 127.0.0.86 x",
                                                        "recv 127.0.0.86 xy"}));

  EXPECT_EQ(server.Write("127.0.0.86", std::string(8193, 'l')), WriteResult::TooLong);
  EXPECT_EQ(server.Write("127.0.0.99", std::string(8193, 'l')), WriteResult::TooLong);  // told before the client
  EXPECT_EQ(server.Write("127.0.0.86", std::string(8192, 'm')), WriteResult::Queued);
  EXPECT_EQ(ReadOne(client), std::string(8192, 'm'));  // the long one sent nothing before it
}

// Disconnect from the host thread and from inside OnMessage: the client
// sees its end, OnDisconnect comes once, after the last message.
TEST(ServerHpp, DisconnectClosesTheClientAndReportsItOnce) {
  Journal journal;
  Server server("127.0.0.1", 0);
  std::atomic<int> secondCall{0};
  Echo(server, journal, "");
  server.OnMessage([&](std::string_view ip, std::string_view data) {
    journal.Add("recv " + std::string(ip) + " " + std::string(data));
    if (data == "bye") {
      EXPECT_TRUE(server.Disconnect(ip));
      secondCall = server.Disconnect(ip) ? 1 : -1;  // already closing
    }
  });
  ASSERT_TRUE(server.Start());
  TestClient host("127.0.0.83", server.LocalPort());
  TestClient inside("127.0.0.84", server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.83"));
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.84"));

  EXPECT_FALSE(server.Disconnect("127.0.0.99"));
  EXPECT_TRUE(server.Disconnect("127.0.0.83"));
  EXPECT_TRUE(host.SeesClose());
  ASSERT_TRUE(journal.WaitFor("disconn 127.0.0.83"));
  EXPECT_FALSE(server.Disconnect("127.0.0.83"));

  inside.Send("hi");
  inside.Send("bye");
  ASSERT_TRUE(journal.WaitFor("disconn 127.0.0.84"));
  EXPECT_TRUE(inside.SeesClose());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(secondCall.load(), -1);
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"conn 127.0.0.83", "conn 127.0.0.84", "disconn 127.0.0.83", "recv 127.0.0.84 hi",
                                      "recv 127.0.0.84 bye", "disconn 127.0.0.84"}));
  EXPECT_EQ(server.Stats().closed_host, 2u);
}

// Drain: the message read before it is delivered and answered, the client
// ends after it, and the server stops; a second drain, one before Start and
// one of a moved-from Server do nothing.
TEST(ServerHpp, DrainEndsTheClientsAfterTheirMessagesAndStops) {
  Journal journal;
  Server idle("127.0.0.1", 0);
  EXPECT_FALSE(idle.Drain(1s));  // not started
  Server moved(std::move(idle));
  EXPECT_FALSE(idle.Drain(1s));  // NOLINT: used after the move on purpose
  Server server("127.0.0.1", 0);
  Echo(server, journal, "re: ");
  ASSERT_TRUE(server.Start());
  TestClient client("127.0.0.88", server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.88"));
  client.Send("last words");
  ASSERT_TRUE(journal.WaitFor("recv 127.0.0.88 last words"));
  EXPECT_TRUE(server.Drain(10s));
  EXPECT_EQ(ReadOne(client), "re: last words");
  EXPECT_TRUE(client.SeesClose());
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"conn 127.0.0.88", "recv 127.0.0.88 last words", "disconn 127.0.0.88"}));
  EXPECT_EQ(server.LocalPort(), 0);
  EXPECT_FALSE(server.Drain(1s));
  EXPECT_EQ(server.Write("127.0.0.88", "late"), WriteResult::Stopped);
}

// A moved Server keeps its server and its callables with their state; the
// moved-from one has none. Servers kept in a vector survive its growth.
TEST(ServerHpp, MovesKeepTheServerAndTheCallables) {
  Journal journal;
  int messages = 0;  // captured by reference: only the dispatch thread writes it
  Server first("127.0.0.1", 0);
  first.OnConnect([&journal](std::string_view ip) { journal.Add("conn " + std::string(ip)); });
  ASSERT_TRUE(first.Start());
  const unsigned short port = first.LocalPort();

  Server second(std::move(first));
  EXPECT_EQ(first.LocalPort(), 0);  // NOLINT: used after the move on purpose
  EXPECT_EQ(first.LastError(), "the Server was moved from");
  EXPECT_FALSE(first.Start());
  EXPECT_FALSE(first.Disconnect("127.0.0.85"));
  EXPECT_EQ(first.Stats().accepted, 0u);
  first.Stop();
  EXPECT_EQ(second.LocalPort(), port);
  TestClient client("127.0.0.85", port);
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.85"));  // the callable set before the move

  // The vector grows (moving its Servers) before the servers whose
  // callables reach into it start: their threads then see it as it stays.
  std::vector<Server> servers;
  for (int i = 0; i < 4; ++i) {
    servers.emplace_back("127.0.0.1", 0);
    servers.back().OnMessage([&messages, &servers, i](std::string_view ip, std::string_view data) {
      ++messages;
      servers[static_cast<std::size_t>(i)].Write(ip, data);
    });
  }
  servers.push_back(std::move(second));  // started: its callable holds no reference into the vector
  for (std::size_t i = 0; i + 1 < servers.size(); ++i) ASSERT_TRUE(servers[i].Start()) << i;
  for (std::size_t i = 0; i + 1 < servers.size(); ++i) {
    TestClient c("127.0.0." + std::to_string(86 + i), servers[i].LocalPort());
    c.Send("ping");
    EXPECT_EQ(ReadOne(c), "ping") << i;
  }
  EXPECT_EQ(messages, 4);
  EXPECT_EQ(servers.back().Write("127.0.0.85", "still"), WriteResult::Queued);
  EXPECT_EQ(ReadOne(client), "still");

  Server assigned("127.0.0.1", 0);
  assigned = std::move(servers.back());  // its own server goes, the moved one comes
  EXPECT_EQ(assigned.LocalPort(), port);
  EXPECT_EQ(assigned.Write("127.0.0.85", "again"), WriteResult::Queued);
  EXPECT_EQ(ReadOne(client), "again");
}

// Options reach the library; a refused one makes Start fail and says which.
TEST(ServerHpp, OptionsApplyAndARefusedOneStopsStart) {
  Journal journal;
  netserver::Options options;
  options.maxClients = 1;
  options.idleTimeout = 30s;
  Server server("127.0.0.1", 0, options);
  Echo(server, journal, "");
  ASSERT_TRUE(server.Start()) << server.LastError();
  TestClient one("127.0.0.90", server.LocalPort());
  ASSERT_TRUE(journal.WaitFor("conn 127.0.0.90"));
  TestClient two("127.0.0.91", server.LocalPort());
  EXPECT_TRUE(two.SeesClose());  // beyond the cap
  // Counted as the connection is closed, perhaps just after the client saw it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.Stats().closed_refused == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server.Stats().closed_refused, 1u);

  netserver::Options bad;
  bad.totalOutboundBytes = 0;
  Server refused("127.0.0.1", 0, bad);
  EXPECT_FALSE(refused.Start());
  EXPECT_NE(refused.LastError().find("Options::totalOutboundBytes"), std::string::npos) << refused.LastError();
}

// Callables that throw: the exception stays in the Server, and the server
// goes on serving.
TEST(ServerHpp, ACallableThatThrowsLeavesTheServerServing) {
  Journal journal;
  Server server("127.0.0.1", 0);
  server.OnConnect([&journal](std::string_view ip) {
    journal.Add("conn " + std::string(ip));
    throw std::runtime_error("from OnConnect");
  });
  server.OnDisconnect([&journal](std::string_view ip) {
    journal.Add("disconn " + std::string(ip));
    throw 42;  // not even a std::exception
  });
  server.OnMessage([&](std::string_view ip, std::string_view data) {
    journal.Add("recv " + std::string(data));
    if (data == "throw") throw std::runtime_error("from OnMessage");
    server.Write(ip, data);
  });
  ASSERT_TRUE(server.Start());
  {
    TestClient client("127.0.0.92", server.LocalPort());
    client.Send("throw");
    client.Send("after");
    EXPECT_EQ(ReadOne(client), "after");
  }
  ASSERT_TRUE(journal.WaitFor("disconn 127.0.0.92"));
  TestClient next("127.0.0.93", server.LocalPort());
  next.Send("next");
  EXPECT_EQ(ReadOne(next), "next");
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"conn 127.0.0.92", "recv throw", "recv after",
                                                        "disconn 127.0.0.92", "conn 127.0.0.93", "recv next"}));
}

// The Server destroyed inside its own OnMessage: the server stops, the
// client sees its end, and nothing is called any more. Under
// AddressSanitizer the callables freed too early are reported.
TEST(ServerHpp, DestroyedInsideItsOwnCallable) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto journal = std::make_shared<Journal>();
    auto server = std::make_unique<Server>("127.0.0.1", 0);
    std::atomic<bool> destroyed{false};
    server->OnConnect([journal](std::string_view ip) { journal->Add("conn " + std::string(ip)); });
    server->OnMessage([journal, &server, &destroyed](std::string_view, std::string_view data) {
      journal->Add("recv " + std::string(data));
      if (data == "end") {
        server.reset();  // destroys this callable's Server; the callable itself goes once it has returned
        destroyed = true;
      }
    });
    ASSERT_TRUE(server->Start());
    const unsigned short port = server->LocalPort();
    TestClient client("127.0.0." + std::to_string(100 + round), port);
    ASSERT_TRUE(journal->WaitFor("conn 127.0.0." + std::to_string(100 + round)));
    client.Send("end");
    EXPECT_TRUE(client.SeesClose());
    ASSERT_TRUE(journal->WaitFor("recv end"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!destroyed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(destroyed);
    EXPECT_THROW(TestClient("127.0.0.99", port), std::system_error);  // nothing listens any more
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(journal->Events().size(), 2u);
  }
}

}  // namespace
