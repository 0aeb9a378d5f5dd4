// End to end through the public header: results, callbacks, and the lines
// the default logger writes to the real log file.
#include "NetServer/NetServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServerC.h"
#include "NetServer/Server.hpp"
#include "NetServer/conn/ClientAddress.h"
#include "NetServer/log/LoggerManager.h"
#include "NetServer/platform/Platform.h"
#include "support/Files.h"
#include "support/LogFile.h"
#include "support/Ports.h"
#include "support/TestClient.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using testing_support::FileSize;
using testing_support::FreePort;
using testing_support::LogFilePath;
using testing_support::ReadFile;
using testing_support::TestClient;

namespace {

// ---- the log file as a host would find it ------------------------------
// (The log may be large: the tests read only the part they look at.)

// The tests find their lines by file offsets, which a rotation would
// invalidate. A current file that earlier runs left close to the size limit
// (or past it, while a rotation could not rename a file) would rotate within
// the first lines, so it is removed before the library opens it. No other
// program writes it meanwhile: the tests that do never run at the same time.
class SmallLogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code ignored;
    if (FileSize(LogFilePath()) > kRemoveAbove) std::filesystem::remove(LogFilePath(), ignored);
  }

 private:
  static constexpr std::size_t kRemoveAbove = 32u << 20;
};
[[maybe_unused]] ::testing::Environment* const kSmallLogFile = ::testing::AddGlobalTestEnvironment(new SmallLogFile);

// Waits until a line with the message `text` is in the log file past
// offset `from`. Returns the file offset just past that line, or npos
// after 10 s. Any thread.
std::size_t FindLine(std::size_t from, const std::string& text) {
  const std::string needle = "] " + text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string tail = ReadFile(LogFilePath(), from);
    for (std::size_t at = tail.find(needle); at != std::string::npos; at = tail.find(needle, at + 1)) {
      const std::size_t end = tail.find('\n', at);
      if (end == std::string::npos) break;  // not written whole yet
      const std::size_t after = at + needle.size();
      if (after == end || (after + 1 == end && tail[after] == '\r')) return from + end + 1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::string::npos;
}

// FindLine, and a failure of the test when the line does not come.
std::size_t AwaitLine(std::size_t from, const std::string& text) {
  const std::size_t end = FindLine(from, text);
  if (end == std::string::npos) ADD_FAILURE() << "the line \"" << text << "\" never reached " << LogFilePath();
  return end;
}

// Logs a unique line and waits until the worker has written it. Returns
// the file offset just past that line, or npos on timeout.
std::size_t WriteSentinel(const std::string& text) {
  if (!LoggerManager::Instance().Get()) CNetServer installsTheLogger("127.0.0.1", 0);
  const std::size_t from = FileSize(LogFilePath());  // the sentinel lands after this
  LogPrintf("%s", text.c_str());
  return AwaitLine(from, text);
}

std::string NextSentinel() {
  static std::atomic<int> counter{0};
  return "sentinel " + std::to_string(NetServer::platform::Ticks100ns()) + "-" + std::to_string(++counter);
}

// The message texts of the lines logged after the mark was made. Lines
// queued before it are already in the file when it is made.
class LogMark {
 public:
  LogMark() : offset_(WriteSentinel(NextSentinel())) {}

  // Logs a sentinel and waits until it is in the file; returns every line
  // written after the mark and before the sentinel.
  std::vector<std::string> Settle() const {
    const std::string sentinel = NextSentinel();
    const std::size_t end = WriteSentinel(sentinel);
    if (offset_ == std::string::npos || end == std::string::npos) return {"<log file not written>"};
    std::vector<std::string> lines =
        testing_support::Messages(ReadFile(LogFilePath(), offset_).substr(0, end - offset_));
    if (!lines.empty() && lines.back() == sentinel) lines.pop_back();
    return lines;
  }

 private:
  std::size_t offset_;
};

// ---- host callbacks: plain functions, as a host has them ---------------

struct Host {
  std::mutex mutex;
  std::vector<std::string> events;  // "conn ip", "disconn ip", "recv ip <len> <bytes>"
  std::atomic<int> calls{0};
  std::atomic<bool> checkOrder{false};
  std::size_t checkFrom = 0;  // log file offset where the order check starts
  std::atomic<bool> lineBeforeCallback{false};
  std::atomic<bool> checkWritten{false};  // the check's own line reached the file

  void Add(const std::string& e) {
    ++calls;
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  bool Has(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Has(e)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
} host;

// When checkOrder is on, a callback logs a line of its own and waits until
// that is in the file: one worker writes the lines in order, so a line
// queued before the callback is in the file by then, however slow the
// writer. Then it looks for `line` before its own.
void CheckNotYetLogged(const std::string& line) {
  if (!host.checkOrder) return;
  const std::string check = NextSentinel();
  LogPrintf("%s", check.c_str());
  const std::size_t end = FindLine(host.checkFrom, check);
  if (end == std::string::npos) return;
  host.checkWritten = true;
  const std::string before = ReadFile(LogFilePath(), host.checkFrom).substr(0, end - host.checkFrom);
  if (before.find(line) != std::string::npos) host.lineBeforeCallback = true;
}

void NETSERVER_STDCALL OnConn(const std::string& ip) {
  CheckNotYetLogged("Conn:" + ip);
  host.Add("conn " + ip);
}
void NETSERVER_STDCALL OnDisConn(const std::string& ip) { host.Add("disconn " + ip); }
void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  host.Add("recv " + ip + " " + std::to_string(len) + " " + std::string(data, static_cast<std::size_t>(len)));
}

// A started server on a free port of 127.0.0.1.
std::unique_ptr<CNetServer> StartServer(unsigned short& port) {
  port = FreePort();
  auto server = std::make_unique<CNetServer>("127.0.0.1", port);
  server->SetConnFunc(OnConn);
  server->SetDisConnFunc(OnDisConn);
  server->SetRecvFunc(OnRecv);
  EXPECT_EQ(server->Start(), 0);
  return server;
}

// A started server on a free port of 127.0.0.1 with the recording host;
// stopped at the end if the test has not done so.
class StartedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Clear();
    server = StartServer(port);
  }
  void TearDown() override {
    if (server) server->Stop();
  }

  // A client from `source` (127.0.0.N), once the host has seen it connect
  // and its Conn line (logged after ConnFunc returns) is in the file.
  std::unique_ptr<TestClient> Connect(const std::string& source) {
    const std::size_t from = FileSize(LogFilePath());
    auto client = std::make_unique<TestClient>(source, port);
    EXPECT_TRUE(host.WaitFor("conn " + source));
    AwaitLine(from, "Conn:" + source);
    return client;
  }

  unsigned short port = 0;
  std::unique_ptr<CNetServer> server;
};

// Reasons in the library's words, with the system's error name and number.
#if defined(_WIN32)
constexpr char kAddressInUse[] = "bind: address already in use (WSAEADDRINUSE 10048)";
constexpr char kAddressNotAvailable[] = "bind: address not available (WSAEADDRNOTAVAIL 10049)";
#else
constexpr char kAddressInUse[] = "bind: address already in use (EADDRINUSE 98)";
constexpr char kAddressNotAvailable[] = "bind: address not available (EADDRNOTAVAIL 99)";
#endif
constexpr char kNotAnAddress[] =
    "not an IP address: IPv4 in dotted form (like 127.0.0.1 or 0.0.0.0) or IPv6 (like ::1 or ::); host names are "
    "not resolved";

// Text that is no IP address (host names included: they are not looked
// up), an IPv4 address that is not dotted in full, bracketed or scoped IPv6,
// and an address of no interface here.
TEST(PublicInterface, UnusableAddressMakesEveryOperationFail) {
  const struct {
    const char* ip;
    const char* named;  // the address with its port as LastError writes it
    const char* reason;
  } cases[] = {{"not an address", "not an address:0", kNotAnAddress},
               {"localhost", "localhost:0", kNotAnAddress},
               {"1.2.3", "1.2.3:0", kNotAnAddress},
               {"::g", "[::g]:0", kNotAnAddress},
               {"", ":0", kNotAnAddress},
               {"[::1]", "[::1]:0", kNotAnAddress},
               {"fe80::1%lo", "[fe80::1%lo]:0", "an IPv6 address with a scope id; scope ids are not supported"},
               {"192.0.2.1", "192.0.2.1:0", kAddressNotAvailable}};
  for (const auto& c : cases) {
    const std::string ip = c.ip;
    SCOPED_TRACE(ip);
    LogMark mark;
    CNetServer server(c.ip, 0);
    server.SetConnFunc(OnConn);
    server.SetDisConnFunc(OnDisConn);
    server.SetRecvFunc(OnRecv);
    EXPECT_EQ(server.Start(), -1);
    // The reason names the address and stays through the refused calls.
    EXPECT_EQ(std::string(server.LastError()), std::string("cannot listen on ") + c.named + ": " + c.reason);
    EXPECT_EQ(server.LocalPort(), 0);
    EXPECT_EQ(server.Write("127.0.0.1", "x", 1), -1);
    EXPECT_EQ(server.InitUdpSocket(40000), -1);
    EXPECT_EQ(server.UdpBroadcast("x"), -1);
    EXPECT_EQ(server.Metrics(), "");
    server.Stop();
    EXPECT_EQ(mark.Settle(), std::vector<std::string>{});
  }
}

// Whether this machine has an IPv6 loopback to listen on.
bool HasIpv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  asio::error_code ec;
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// The one text of an address with a port, which every message uses (the
// client names by port, the listening address in LastError and the log,
// Replaced: lines, netclient): IPv6 in brackets, IPv4 and what is no
// address as it is; an IPv4 client of a dual-stack listener by its IPv4
// text.
TEST(AddressText, IPv4AsItIsIPv6InBrackets) {
  const struct {
    const char* address;  // an address as the system gives it
    const char* text;     // ClientAddressText
    std::uint16_t port;
    const char* withPort;  // AddressWithPort, and ClientName with the port
  } cases[] = {{"127.0.0.1", "127.0.0.1", 34071, "127.0.0.1:34071"},
               {"0.0.0.0", "0.0.0.0", 0, "0.0.0.0:0"},
               {"::", "::", 34071, "[::]:34071"},
               {"::1", "::1", 65535, "[::1]:65535"},
               {"2001:db8::5", "2001:db8::5", 80, "[2001:db8::5]:80"},
               {"::ffff:127.0.0.9", "127.0.0.9", 50123, "127.0.0.9:50123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string text = NetServer::ClientAddressText(asio::ip::make_address(c.address));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(NetServer::AddressWithPort(text, c.port), c.withPort);
    EXPECT_EQ(NetServer::ClientName(text, c.port, true), c.withPort);
    EXPECT_EQ(NetServer::ClientName(text, c.port, false), text);
  }
  // Text that is no address is written as given, bracketed text keeps its
  // own brackets.
  EXPECT_EQ(NetServer::AddressWithPort("localhost", 1), "localhost:1");
  EXPECT_EQ(NetServer::AddressWithPort("[::1]", 2), "[::1]:2");
  EXPECT_EQ(NetServer::AddressWithPort("", 3), ":3");
}

// A second server on a port in use is refused with the address and port
// written as every message writes them: IPv6 in brackets.
TEST(PublicInterface, PortInUseNamesTheAddressWithItsPortInBrackets) {
  const struct {
    const char* listen;
    const char* named;  // before ":PORT"
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}, {"::", "[::]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    if (std::string(c.listen).find(':') != std::string::npos && !HasIpv6Loopback()) {
      GTEST_SKIP() << "no IPv6 loopback on this machine (binding [::1]:0 failed): the IPv6 rows are not run";
    }
    CNetServer first(c.listen, 0);
    ASSERT_STREQ(first.LastError(), "");
    const unsigned short port = first.LocalPort();
    CNetServer taken(c.listen, port);
    // The system's reason for a second dual-stack listener differs (under
    // Wine "permission denied"); the address text does not.
    const std::string named = std::string("cannot listen on ") + c.named + ":" + std::to_string(port) + ": bind: ";
    EXPECT_EQ(std::string(taken.LastError()).rfind(named, 0), 0u) << taken.LastError();
  }
}

// A server on an IPv4 address serves IPv4 clients as before; one on an
// IPv6 address serves IPv6 clients, named by their address text; one on
// "::" serves both at once, the IPv4 clients by their dotted text (not as
// IPv4-mapped IPv6). Each client is connected, logged, heard, and written
// to by its name.
TEST(PublicInterface, ListensOnIPv4AndIPv6Addresses) {
  const struct {
    const char* listen;
    std::vector<std::string> clients;  // source addresses, which are the names too
    std::string label;                 // the metrics' address label, before the port
  } cases[] = {
      {"127.0.0.1", {"127.0.0.45"}, "127.0.0.1:"}, {"::1", {"::1"}, "[::1]:"}, {"::", {"::1", "127.0.0.46"}, "[::]:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    if (std::string(c.listen).find(':') != std::string::npos && !HasIpv6Loopback()) {
      GTEST_SKIP() << "no IPv6 loopback on this machine (binding [::1]:0 failed): the IPv6 rows are not run";
    }
    host.Clear();
    CNetServer server(c.listen, 0);
    EXPECT_STREQ(server.LastError(), "");
    server.SetConnFunc(OnConn);
    server.SetDisConnFunc(OnDisConn);
    server.SetRecvFunc(OnRecv);
    ASSERT_EQ(server.Start(), 0) << server.LastError();
    const unsigned short port = server.LocalPort();
    const std::size_t from = FileSize(LogFilePath());
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const std::string& ip : c.clients) {
      clients.push_back(std::make_unique<TestClient>(ip, port));
      ASSERT_TRUE(host.WaitFor("conn " + ip)) << ip;
      AwaitLine(from, "Conn:" + ip);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const std::string& ip = c.clients[i];
      clients[i]->Send("from " + ip);
      EXPECT_TRUE(host.WaitFor("recv " + ip + " " + std::to_string(5 + ip.size()) + " from " + ip)) << ip;
      const std::string reply = "to " + ip;
      EXPECT_EQ(server.Write(ip, reply.data(), static_cast<int>(reply.size())), 0) << ip;
      std::string body;
      ASSERT_TRUE(clients[i]->Read(body)) << ip;
      EXPECT_EQ(body, reply);
    }
    clients.front()->Close();
    EXPECT_TRUE(host.WaitFor("disconn " + c.clients.front()));
    server.Stop();
    // The metrics name the address listened on, also once stopped.
    const std::string sample = "netserver_accepted_total{address=\"" + c.label + std::to_string(port) + "\"} " +
                               std::to_string(c.clients.size()) + "\n";
    EXPECT_NE(server.Metrics().find(sample), std::string::npos) << server.Metrics();
  }
}

TEST(PublicInterface, StartNeedsAllThreeFunctions) {
  host.Clear();
  const unsigned short port = FreePort();
  CNetServer server("127.0.0.1", port);
  LogMark mark;
  EXPECT_EQ(server.Start(), -1);
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(nullptr);  // null counts as not set
  EXPECT_EQ(server.Start(), -1);
  TestClient waiting("127.0.0.21", port);  // waits in the backlog: nothing accepts
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(host.Has("conn 127.0.0.21"));
  EXPECT_EQ(mark.Settle(), std::vector<std::string>{});

  LogMark started;
  const std::size_t from = FileSize(LogFilePath());
  server.SetRecvFunc(OnRecv);
  ASSERT_EQ(server.Start(), 0);
  ASSERT_TRUE(host.WaitFor("conn 127.0.0.21"));
  AwaitLine(from, "Conn:127.0.0.21");  // logged after ConnFunc returns
  EXPECT_EQ(started.Settle(), (std::vector<std::string>{"Net Start success", "Conn:127.0.0.21"}));
  LogMark again;
  EXPECT_EQ(server.Start(), -1);  // already started: refused, nothing new starts
  EXPECT_EQ(again.Settle(), (std::vector<std::string>{"Net Start failed", "Reason:the server was already started"}));
  EXPECT_STREQ(server.LastError(), "the server was already started");
  server.Stop();
}

// Port 0 takes a free port, which LocalPort names; a second server on it
// is refused with the system's reason in the library's words; LastError
// follows each Start and InitUdpSocket, and is empty after one that
// succeeded.
TEST(PublicInterface, LocalPortAndLastError) {
  host.Clear();
  CNetServer server("127.0.0.1", 0);
  EXPECT_STREQ(server.LastError(), "");
  const unsigned short port = server.LocalPort();
  ASSERT_NE(port, 0);
  CNetServer taken("127.0.0.1", port);
  EXPECT_EQ(std::string(taken.LastError()),
            "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + kAddressInUse);
  EXPECT_EQ(taken.LocalPort(), 0);
  EXPECT_EQ(server.Start(), -1);
  EXPECT_STREQ(server.LastError(), "a callback is missing: set all three before Start");
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(OnRecv);
  ASSERT_EQ(server.Start(), 0);
  EXPECT_STREQ(server.LastError(), "");
  TestClient client("127.0.0.28", port);
  EXPECT_TRUE(host.WaitFor("conn 127.0.0.28"));
  server.Stop();
  EXPECT_EQ(server.LocalPort(), 0);
  EXPECT_EQ(server.InitUdpSocket(40000), -1);
  EXPECT_STREQ(server.LastError(), "the server was stopped");
}

TEST_F(StartedServer, ReceivedMessagesAndTheirLogLines) {
  auto client = Connect("127.0.0.22");
  TestClient& c = *client;
  LogMark mark;
  c.Send("A");                       // one byte: logged, not passed on
  c.Send("");                        // empty: logged, not passed on
  c.Send("ok");                      // two bytes: passed on
  c.Send(std::string("ab\0cd", 5));  // passed whole; the log text stops at the zero
  c.Send("%s %n {}");                // peer text is never a format
  ASSERT_TRUE(host.WaitFor("recv 127.0.0.22 8 %s %n {}"));
  EXPECT_EQ(mark.Settle(),
            (std::vector<std::string>{"IP:127.0.0.22, Recv:1,A", "IP:127.0.0.22, Recv:0,", "IP:127.0.0.22, Recv:2,ok",
                                      "IP:127.0.0.22, Recv:5,ab", "IP:127.0.0.22, Recv:8,%s %n {}"}));
  EXPECT_TRUE(host.Has("recv 127.0.0.22 2 ok"));
  EXPECT_TRUE(host.Has("recv 127.0.0.22 5 " + std::string("ab\0cd", 5)));
  EXPECT_FALSE(host.Has("recv 127.0.0.22 1 A"));
  EXPECT_FALSE(host.Has("recv 127.0.0.22 0 "));

  LogMark gone;
  c.Close();
  ASSERT_TRUE(host.WaitFor("disconn 127.0.0.22"));
  EXPECT_EQ(gone.Settle(), std::vector<std::string>{"DisConn:127.0.0.22"});
}

TEST_F(StartedServer, WritesAndTheirLogLines) {
  auto client = Connect("127.0.0.23");
  TestClient& c = *client;
  LogMark mark;
  EXPECT_EQ(server->Write("127.0.0.99", "x", 1), -1);  // unknown: nothing logged
  EXPECT_EQ(server->Write("127.0.0.23", "", 0), 0);
  // More than a message holds: the line gives the 8192 bytes sent.
  const std::string big = std::string(8192, 'w') + std::string(1808, 'v');
  EXPECT_EQ(server->Write("127.0.0.23", big.data(), static_cast<int>(big.size())), 0);
  EXPECT_EQ(server->Write("127.0.0.23", "x", -1), -1);
  // The line's text ends at the data's end or at its first zero byte,
  // whichever comes first; nothing past `len` is read.
  const char unterminated[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(server->Write("127.0.0.23", unterminated, 3), 0);
  EXPECT_EQ(server->Write("127.0.0.23", "ab\0cd", 5), 0);
  EXPECT_EQ(mark.Settle(),
            (std::vector<std::string>{"IP:127.0.0.23, Send:0,", "IP:127.0.0.23, Send:8192," + big.substr(0, 8192),
                                      "IP:127.0.0.23, Send:3,abc", "IP:127.0.0.23, Send:5,ab"}));
  std::string body = "unread";
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, "");
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, std::string(8192, 'w'));
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, "abc");
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, std::string("ab\0cd", 5));
}

TEST_F(StartedServer, HostFunctionRunsBeforeItsLogLine) {
  host.lineBeforeCallback = false;
  host.checkWritten = false;
  host.checkFrom = WriteSentinel(NextSentinel());
  ASSERT_NE(host.checkFrom, std::string::npos);
  host.checkOrder = true;
  auto client = Connect("127.0.0.24");
  host.checkOrder = false;
  EXPECT_TRUE(host.checkWritten) << "the callback's own line never reached the file: the order is unknown";
  EXPECT_FALSE(host.lineBeforeCallback);
}

TEST(PublicInterface, StopLogsOnEveryCallAndIsFinal) {
  const unsigned short port = FreePort();
  CNetServer server("127.0.0.1", port);
  LogMark mark;
  server.Stop();  // before Start
  server.Stop();
  EXPECT_EQ(mark.Settle(), (std::vector<std::string>{"Net Stop", "Net Stop"}));
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(OnRecv);
  EXPECT_EQ(server.Start(), -1);
}

// A drain's lines: its start with what it found, the ends of its clients
// (each with its reason), its end, then the stop's line. Refused, it
// writes none.
TEST_F(StartedServer, DrainLogsItsStartAndItsEnd) {
  auto client = Connect("127.0.0.29");
  LogMark mark;
  ASSERT_EQ(server->Drain(10000), 0);
  const std::vector<std::string> lines = mark.Settle();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "Net Drain: 1 clients, 0 received messages to deliver, 0 queued messages to send, timeout 10000 ms");
  EXPECT_EQ(lines[1], "Closed:127.0.0.29, the server is draining");
  EXPECT_EQ(lines[2], "DisConn:127.0.0.29");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("Net Drain complete: 1 clients ended in [0-9]+ ms"))) << lines[3];
  EXPECT_EQ(lines[4], "Net Stop");
  EXPECT_TRUE(client->SeesClose());
  LogMark refused;
  EXPECT_EQ(server->Drain(10000), -1);
  EXPECT_EQ(refused.Settle(), std::vector<std::string>{});
}

// A drain that times out names what the stop dropped: here the messages
// queued for a client that reads nothing (bodies of zero bytes: short
// log lines), whose end was reported all the same.
TEST_F(StartedServer, DrainThatTimesOutLogsWhatWasLeft) {
  TestClient stalled("127.0.0.30");
  stalled.SetReceiveBuffer(4096);
  const std::size_t from = FileSize(LogFilePath());
  stalled.Connect(port);
  ASSERT_TRUE(host.WaitFor("conn 127.0.0.30"));
  AwaitLine(from, "Conn:127.0.0.30");
  const std::string zeros(8192, '\0');
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(server->Write("127.0.0.30", zeros.data(), 8192), 0);  // 8 MiB
  LogMark mark;
  EXPECT_EQ(server->Drain(300), -1);
  const std::vector<std::string> lines = mark.Settle();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex("Net Drain: 1 clients, 0 received messages to deliver, ([0-9]+) queued "
                                            "messages to send, timeout 300 ms")))
      << lines[0];
  EXPECT_EQ(lines[1], "Closed:127.0.0.30, the server is draining");
  EXPECT_EQ(lines[2], "DisConn:127.0.0.30");
  std::smatch dropped;
  ASSERT_TRUE(std::regex_match(
      lines[3], dropped,
      std::regex("Net Drain timed out after [0-9]+ ms: 0 clients left, 0 received messages dropped, ([0-9]+) queued "
                 "messages dropped")))
      << lines[3];
  EXPECT_GT(std::stoi(dropped[1]), 0);
  EXPECT_EQ(lines[4], "Net Stop");
}

// Each face logs one "Net Stop" for a server stopped and then let go,
// whether the host stopped it first or not.
TEST(PublicInterface, EachFaceLogsOneStopLine) {
  const struct {
    const char* name;
    void (*run)();
  } cases[] = {
      {"C: Destroy", [] { NetServer_Destroy(NetServer_Create("127.0.0.1", 0)); }},
      {"C: Stop, then Destroy",
       [] {
         NetServer_Server* server = NetServer_Create("127.0.0.1", 0);
         NetServer_Stop(server);
         NetServer_Destroy(server);
       }},
      {"Server.hpp: destroyed", [] { netserver::Server server("127.0.0.1", 0); }},
      {"Server.hpp: started, stopped, destroyed",
       [] {
         netserver::Server server("127.0.0.1", 0);
         EXPECT_TRUE(server.Start());
         server.Stop();
       }},
      {"CNetServer: Stop, then destroyed",
       [] {
         CNetServer server("127.0.0.1", 0);
         server.Stop();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMark mark;
    c.run();
    std::vector<std::string> lines = mark.Settle();
    lines.erase(std::remove(lines.begin(), lines.end(), "Net Start success"), lines.end());
    EXPECT_EQ(lines, std::vector<std::string>{"Net Stop"});
  }
}

// A Start after Stop says that the server was stopped (not that memory ran
// out), in LastError and in the log, whether it had run or not, and also
// when it never had its callbacks.
TEST(PublicInterface, StartAfterStopSaysTheServerWasStopped) {
  const char* const reason = "the server was stopped; a stopped server cannot be started again";
  const struct {
    const char* name;
    bool callbacks;
    bool startFirst;
  } cases[] = {{"stopped after it ran", true, true},
               {"stopped before Start", true, false},
               {"stopped before Start, no callbacks", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CNetServer server("127.0.0.1", 0);
    if (c.callbacks) {
      server.SetConnFunc(OnConn);
      server.SetDisConnFunc(OnDisConn);
      server.SetRecvFunc(OnRecv);
    }
    if (c.startFirst) {
      ASSERT_EQ(server.Start(), 0) << server.LastError();
    }
    server.Stop();
    LogMark mark;
    EXPECT_EQ(server.Start(), -1);
    EXPECT_STREQ(server.LastError(), reason);
    EXPECT_EQ(mark.Settle(), (std::vector<std::string>{"Net Start failed", std::string("Reason:") + reason}));
  }
}

TEST(PublicInterface, BroadcastNeedsInitAndIsRefusedAfterStop) {
  CNetServer server("127.0.0.1", FreePort());
  EXPECT_EQ(server.UdpBroadcast("x"), -1);
  EXPECT_EQ(server.InitUdpSocket(40001), 0);
  server.Stop();
  EXPECT_EQ(server.UdpBroadcast("x"), -1);
  EXPECT_EQ(server.InitUdpSocket(40001), -1);
}

TEST(PublicInterface, FirstObjectInstallsTheLoggerAndLaterOnesKeepIt) {
  CNetServer first("127.0.0.1", FreePort());
  const std::shared_ptr<logger> installed = LoggerManager::Instance().Get();
  ASSERT_NE(installed, nullptr);
  CNetServer second("127.0.0.1", FreePort());
  EXPECT_EQ(LoggerManager::Instance().Get(), installed);
}

TEST_F(StartedServer, NullHostFunctionIsSkippedButLogged) {
  auto client = Connect("127.0.0.25");
  TestClient& c = *client;
  server->SetRecvFunc(nullptr);
  LogMark mark;
  c.Send("nobody takes this");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mark.Settle(), std::vector<std::string>{"IP:127.0.0.25, Recv:17,nobody takes this"});
  EXPECT_FALSE(host.Has("recv 127.0.0.25 17 nobody takes this"));
}

TEST_F(StartedServer, DestroyingARunningObjectStopsItsServer) {
  auto client = Connect("127.0.0.26");
  TestClient& c = *client;
  {
    CNetServer copy("127.0.0.1", FreePort());
    copy = *server;  // shares the server, not the last object: its end stops nothing
  }
  EXPECT_EQ(server->Write("127.0.0.26", "alive", 5), 0);
  std::string body;
  ASSERT_TRUE(c.Read(body));
  EXPECT_EQ(body, "alive");

  server.reset();  // the last object: stops the server first
  const int callsAfter = host.calls.load();
  EXPECT_TRUE(c.SeesClose());
  EXPECT_THROW(TestClient("127.0.0.27", port), std::system_error);  // nothing listens any more
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.calls.load(), callsAfter);
}

// The owner deleted inside a callback on one library thread while a
// callback on the other writes through a copy of it: what the objects point
// to (the server and the host functions) stays valid for the callback in
// progress, and the copy, now the last object, keeps the server: its writes
// are still queued. Both orders, repeated; under AddressSanitizer anything
// freed too early is reported.
struct DeleteRace {
  bool deleteInConn = false;  // delete on the I/O thread, write on the dispatch thread; else the other way
  std::string triggerIp;
  std::atomic<CNetServer*> owner{nullptr};
  CNetServer* copy = nullptr;
  std::atomic<bool> recvBegan{false}, writing{false}, deleted{false}, writerDone{false}, deleterDone{false};
  std::atomic<int> queuedAfterDelete{0}, writesAfterDelete{0};
};
std::atomic<DeleteRace*> g_race{nullptr};

bool AwaitFlag(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void RaceDelete(DeleteRace& race) {
  AwaitFlag(race.writing);
  delete race.owner.exchange(nullptr);
  race.deleted = true;
  race.deleterDone = true;
}

void RaceWrite(DeleteRace& race, const std::string& ip) {
  race.writing = true;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int after = 0;
  while (after < 2000 && std::chrono::steady_clock::now() < deadline) {
    const bool gone = race.deleted.load();
    const int result = race.copy->Write(ip, "race", 4);
    if (gone) {
      ++after;
      if (result == 0) ++race.queuedAfterDelete;
    }
  }
  race.writesAfterDelete = after;
  race.writerDone = true;
}

void NETSERVER_STDCALL DeleteRaceConn(const std::string& ip) {
  DeleteRace& race = *g_race.load();
  if (ip != race.triggerIp) return;
  if (race.deleteInConn) {
    RaceDelete(race);
  } else {
    RaceWrite(race, ip);
  }
}

void NETSERVER_STDCALL DeleteRaceDisConn(const std::string&) {}

void NETSERVER_STDCALL DeleteRaceRecv(const std::string& ip, const char*, int) {
  DeleteRace& race = *g_race.load();
  race.recvBegan = true;
  if (race.deleteInConn) {
    RaceWrite(race, ip);
  } else {
    RaceDelete(race);
  }
}

TEST(PublicInterface, OwnerDeletedInOneCallbackWhileTheOtherThreadsCallbackWritesThroughACopy) {
  constexpr int kRounds = 20;
  for (const bool deleteInConn : {true, false}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(deleteInConn ? "delete in conn" : "delete in recv") + ", round " +
                   std::to_string(round));
      // Left allocated if the round fails: the callbacks may still use it.
      DeleteRace& race = *new DeleteRace;
      race.deleteInConn = deleteInConn;
      race.triggerIp = "127.0.0." + std::to_string(101 + round);
      g_race = &race;
      auto* owner = new CNetServer("127.0.0.1", 0);
      owner->SetConnFunc(DeleteRaceConn);
      owner->SetDisConnFunc(DeleteRaceDisConn);
      owner->SetRecvFunc(DeleteRaceRecv);
      race.copy = new CNetServer(*owner);
      race.owner = owner;
      ASSERT_EQ(owner->Start(), 0) << owner->LastError();
      const unsigned short port = owner->LocalPort();
      TestClient sender("127.0.0." + std::to_string(151 + round), port);
      sender.Send("go");
      ASSERT_TRUE(AwaitFlag(race.recvBegan)) << "the receive callback never began";
      TestClient trigger(race.triggerIp, port);
      ASSERT_TRUE(AwaitFlag(race.deleterDone));
      ASSERT_TRUE(AwaitFlag(race.writerDone));
      EXPECT_GT(race.writesAfterDelete.load(), 0);
      EXPECT_EQ(race.queuedAfterDelete.load(), race.writesAfterDelete.load())
          << "the copy stopped serving when the owner went";
      delete race.copy;  // the last object: waits until the server has gone
      g_race = nullptr;
      delete &race;
    }
  }
}

// The only object deleted inside a callback on one library thread while a
// callback on the other writes through that same object: the delete waits
// for the other callback (not for its own), which meanwhile finds the
// server stopped. Latches fix the order: the writer is running when the
// delete begins, and it writes until the delete has returned (at most 1 s:
// the delete is to wait for it); then it compares the object's bytes with
// those it saw before the delete began and, if they are unchanged, writes
// once more. An object freed under the writer shows as a delete that
// returned first and as bytes the allocator changed, and under
// AddressSanitizer as a use after free.
struct OwnDeleteRace {
  bool deleteInConn = false;  // delete on the I/O thread, write on the dispatch thread; else the other way
  std::string triggerIp;      // the client whose ConnFunc deletes or writes
  CNetServer* server = nullptr;
  std::atomic<bool> recvBegan{false}, writerBegan{false}, deleting{false}, deleteReturned{false};
  std::atomic<bool> writerReturned{false};
  std::atomic<bool> writerDoneFirst{false};  // the writer had returned when the delete returned
  std::atomic<bool> bytesChanged{false};     // the object's bytes changed under the writer
  std::vector<int> results;                  // the writer's; read once both have returned
};
std::atomic<OwnDeleteRace*> g_ownRace{nullptr};

void OwnRaceWrite(OwnDeleteRace& race, const std::string& ip) {
  unsigned char before[sizeof(CNetServer)];
  std::memcpy(before, static_cast<const void*>(race.server), sizeof before);
  race.writerBegan = true;
  testing_support::WaitUntil([&] { return race.deleting.load(); }, 10s, 1ms);
  testing_support::WaitUntil(
      [&] {
        if (race.deleteReturned.load()) return true;
        race.results.push_back(race.server->Write(ip, "w", 1));
        return false;
      },
      1s, 1ms);
  if (std::memcmp(before, static_cast<const void*>(race.server), sizeof before) != 0) {
    race.bytesChanged = true;  // freed: not used again
  } else {
    race.results.push_back(race.server->Write(ip, "w", 1));
  }
  race.writerReturned = true;
}

void OwnRaceDelete(OwnDeleteRace& race) {
  testing_support::WaitUntil([&] { return race.writerBegan.load(); }, 10s, 1ms);
  race.deleting = true;
  delete race.server;
  race.writerDoneFirst = race.writerReturned.load();
  race.deleteReturned = true;
}

void NETSERVER_STDCALL OwnRaceConn(const std::string& ip) {
  OwnDeleteRace& race = *g_ownRace.load();
  if (ip != race.triggerIp) return;
  if (race.deleteInConn) {
    OwnRaceDelete(race);
  } else {
    OwnRaceWrite(race, ip);
  }
}

void NETSERVER_STDCALL OwnRaceDisConn(const std::string&) {}

void NETSERVER_STDCALL OwnRaceRecv(const std::string& ip, const char*, int) {
  OwnDeleteRace& race = *g_ownRace.load();
  race.recvBegan = true;
  if (race.deleteInConn) {
    OwnRaceWrite(race, ip);
  } else {
    OwnRaceDelete(race);
  }
}

TEST(PublicInterface, OnlyObjectDeletedInOneCallbackWaitsForTheOtherThreadsCallbackWritingThroughIt) {
  using testing_support::WaitUntil;
  for (const bool deleteInConn : {true, false}) {
    SCOPED_TRACE(deleteInConn ? "delete in conn, write in recv" : "delete in recv, write in conn");
    // Left allocated if the case fails: the callbacks may still use it.
    OwnDeleteRace& race = *new OwnDeleteRace;
    race.deleteInConn = deleteInConn;
    race.triggerIp = deleteInConn ? "127.0.0.172" : "127.0.0.174";
    g_ownRace = &race;
    race.server = new CNetServer("127.0.0.1", 0);
    race.server->SetConnFunc(OwnRaceConn);
    race.server->SetDisConnFunc(OwnRaceDisConn);
    race.server->SetRecvFunc(OwnRaceRecv);
    ASSERT_EQ(race.server->Start(), 0) << race.server->LastError();
    const unsigned short port = race.server->LocalPort();
    TestClient sender(deleteInConn ? "127.0.0.171" : "127.0.0.173", port);
    sender.Send("go");
    ASSERT_TRUE(WaitUntil([&] { return race.recvBegan.load(); }, 10s)) << "the receive callback never began";
    TestClient trigger(race.triggerIp, port);
    ASSERT_TRUE(WaitUntil([&] { return race.deleteReturned.load() && race.writerReturned.load(); }, 20s));
    EXPECT_TRUE(race.writerDoneFirst) << "the delete returned while the other thread's callback still ran";
    EXPECT_FALSE(race.bytesChanged) << "the object changed under the other thread's callback";
    EXPECT_FALSE(race.results.empty()) << "the writer never wrote";
    if (!race.results.empty()) {
      EXPECT_EQ(race.results.back(), -1) << "the server took a write after its stop";
    }
    EXPECT_TRUE(sender.SeesClose());
    EXPECT_THROW(TestClient("127.0.0.175", port), std::system_error);  // nothing listens any more
    g_ownRace = nullptr;
    delete &race;
  }
}

// Both library threads end the server at once, each inside its callback,
// once the other is inside its own: a delete of the last object waits for
// the other thread's callback, so neither may wait for the other. Every
// case ends: both callbacks return, and the server has gone.
enum class EndBy { kDeleteOwner, kDeleteCopy, kStop };

struct BothEnd {
  EndBy inConn = EndBy::kStop;
  EndBy inRecv = EndBy::kStop;
  CNetServer* owner = nullptr;
  CNetServer* copy = nullptr;  // made only for a case that deletes it
  std::atomic<bool> connIn{false}, recvIn{false}, connDone{false}, recvDone{false};
};
std::atomic<BothEnd*> g_bothEnd{nullptr};

void EndAtOnce(BothEnd& both, EndBy how, std::atomic<bool>& in, const std::atomic<bool>& other,
               std::atomic<bool>& done) {
  in = true;
  testing_support::WaitUntil([&] { return other.load(); }, 10s, 1ms);
  switch (how) {
    case EndBy::kDeleteOwner:
      delete both.owner;
      break;
    case EndBy::kDeleteCopy:
      delete both.copy;
      break;
    case EndBy::kStop:
      both.owner->Stop();
      break;
  }
  done = true;
}

void NETSERVER_STDCALL BothEndConn(const std::string& ip) {
  BothEnd& both = *g_bothEnd.load();
  if (ip == "127.0.0.177") EndAtOnce(both, both.inConn, both.connIn, both.recvIn, both.connDone);
}

void NETSERVER_STDCALL BothEndDisConn(const std::string&) {}

void NETSERVER_STDCALL BothEndRecv(const std::string&, const char*, int) {
  BothEnd& both = *g_bothEnd.load();
  EndAtOnce(both, both.inRecv, both.recvIn, both.connIn, both.recvDone);
}

TEST(PublicInterface, BothThreadsEndingTheServerInTheirCallbacksAtOnceEachReturn) {
  using testing_support::WaitUntil;
  struct Case {
    const char* name;
    EndBy inConn, inRecv;
  };
  const Case cases[] = {
      {"conn deletes the owner, recv a copy", EndBy::kDeleteOwner, EndBy::kDeleteCopy},
      {"conn deletes a copy, recv the owner", EndBy::kDeleteCopy, EndBy::kDeleteOwner},
      {"conn deletes, recv stops", EndBy::kDeleteOwner, EndBy::kStop},
      {"conn stops, recv deletes", EndBy::kStop, EndBy::kDeleteOwner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left allocated if the case fails: the callbacks may still use it.
    BothEnd& both = *new BothEnd;
    both.inConn = c.inConn;
    both.inRecv = c.inRecv;
    g_bothEnd = &both;
    both.owner = new CNetServer("127.0.0.1", 0);
    both.owner->SetConnFunc(BothEndConn);
    both.owner->SetDisConnFunc(BothEndDisConn);
    both.owner->SetRecvFunc(BothEndRecv);
    if (c.inConn == EndBy::kDeleteCopy || c.inRecv == EndBy::kDeleteCopy) both.copy = new CNetServer(*both.owner);
    ASSERT_EQ(both.owner->Start(), 0) << both.owner->LastError();
    const unsigned short port = both.owner->LocalPort();
    TestClient sender("127.0.0.176", port);
    sender.Send("go");
    ASSERT_TRUE(WaitUntil([&] { return both.recvIn.load(); }, 10s)) << "the receive callback never began";
    TestClient trigger("127.0.0.177", port);
    ASSERT_TRUE(WaitUntil([&] { return both.connDone.load() && both.recvDone.load(); }, 20s))
        << "conn returned: " << both.connDone.load() << ", recv returned: " << both.recvDone.load();
    EXPECT_TRUE(sender.SeesClose());
    EXPECT_THROW(TestClient("127.0.0.178", port), std::system_error);  // nothing listens any more
    g_bothEnd = nullptr;
    delete &both;
  }
}

// ---- copies and moves ------------------------------------------------------

// A client that has connected to `port` and been seen by the host.
std::unique_ptr<TestClient> ConnectSeen(const std::string& source, unsigned short port) {
  auto client = std::make_unique<TestClient>(source, port);
  EXPECT_TRUE(host.WaitFor("conn " + source)) << source;
  return client;
}

// Serves `ip` through `server`: a message reaches the host functions, and a
// Write through the object reaches the client.
void ExpectServes(CNetServer& server, TestClient& client, const std::string& ip) {
  // Each ping its own text, so that the wait is for this one's callback,
  // not an earlier one's.
  static int round = 0;
  const std::string ping = "ping " + ip + " " + std::to_string(++round);
  client.Send(ping);
  EXPECT_TRUE(host.WaitFor("recv " + ip + " " + std::to_string(ping.size()) + " " + ping)) << ip;
  EXPECT_EQ(server.Write(ip, "pong", 4), 0) << ip;
  std::string body;
  EXPECT_TRUE(client.Read(body)) << ip;
  EXPECT_EQ(body, "pong");
}

// Servers kept by value in a growing vector: each reallocation moves them,
// and every server still listens and serves afterwards.
TEST(Copies, ServersInAGrowingVectorKeepServing) {
  host.Clear();
  std::vector<CNetServer> servers;
  std::vector<unsigned short> ports;
  for (int i = 0; i < 5; ++i) {
    servers.emplace_back("127.0.0.1", 0);
    CNetServer& server = servers.back();
    server.SetConnFunc(OnConn);
    server.SetDisConnFunc(OnDisConn);
    server.SetRecvFunc(OnRecv);
    ASSERT_EQ(server.Start(), 0) << server.LastError();
    ports.push_back(server.LocalPort());
  }
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(servers[i].LocalPort(), ports[i]);
    ASSERT_NE(ports[i], 0);
    const std::string ip = "127.0.0." + std::to_string(60 + i);
    clients.push_back(ConnectSeen(ip, ports[i]));
    ExpectServes(servers[i], *clients.back(), ip);
  }
  servers.clear();  // the last objects: each server stops
  for (auto& client : clients) EXPECT_TRUE(client->SeesClose());
}

// The original goes, a copy stays: the server keeps serving, with the host
// functions set through the original, until the copy goes too.
TEST(Copies, ACopyOutlivingTheOriginalKeepsServingWithItsCallbacks) {
  host.Clear();
  auto original = std::make_unique<CNetServer>("127.0.0.1", 0);
  original->SetConnFunc(OnConn);
  original->SetDisConnFunc(OnDisConn);
  original->SetRecvFunc(OnRecv);
  ASSERT_EQ(original->Start(), 0);
  const unsigned short port = original->LocalPort();
  auto before = ConnectSeen("127.0.0.70", port);

  auto copy = std::make_unique<CNetServer>(*original);
  CNetServer assigned("127.0.0.1", 0);  // its own server goes with the assignment
  assigned = *original;
  original.reset();
  EXPECT_EQ(copy->LocalPort(), port);
  ExpectServes(*copy, *before, "127.0.0.70");
  auto after = ConnectSeen("127.0.0.71", port);  // conn through the original's functions
  ExpectServes(assigned, *after, "127.0.0.71");
  before->Close();
  EXPECT_TRUE(host.WaitFor("disconn 127.0.0.70"));

  copy.reset();  // one object left: still serving
  ExpectServes(assigned, *after, "127.0.0.71");
  const int calls = host.calls.load();
  assigned = CNetServer("not an address", 0);  // the last object lets go: the server stops
  EXPECT_TRUE(after->SeesClose());
  EXPECT_THROW(TestClient("127.0.0.72", port), std::system_error);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.calls.load(), calls);  // no disconnect at the stop
}

// A moved-to object serves in the moved-from one's place; the moved-from
// one refuses everything and says why, and may be assigned again.
TEST(Copies, AMovedFromObjectIsUnusableAndSaysSo) {
  host.Clear();
  CNetServer first("127.0.0.1", 0);
  first.SetConnFunc(OnConn);
  first.SetDisConnFunc(OnDisConn);
  first.SetRecvFunc(OnRecv);
  ASSERT_EQ(first.Start(), 0);
  const unsigned short port = first.LocalPort();
  CNetServer second(std::move(first));
  auto client = ConnectSeen("127.0.0.73", port);
  ExpectServes(second, *client, "127.0.0.73");

  CNetServer& moved = first;  // NOLINT: used after the move on purpose
  EXPECT_NE(std::string(moved.LastError()).find("moved from"), std::string::npos) << moved.LastError();
  moved.SetConnFunc(OnConn);
  EXPECT_EQ(moved.Start(), -1);
  EXPECT_EQ(moved.Write("127.0.0.73", "x", 1), -1);
  EXPECT_EQ(moved.Disconnect("127.0.0.73"), -1);
  EXPECT_EQ(moved.SetOption(NETSERVER_OPTION_MAX_CLIENTS, 1), -1);
  EXPECT_EQ(moved.InitUdpSocket(40001), -1);
  EXPECT_EQ(moved.UdpBroadcast("x"), -1);
  EXPECT_EQ(moved.LocalPort(), 0);
  NetServer_Stats stats{};
  stats.size = sizeof stats;
  EXPECT_EQ(moved.GetStats(&stats), -1);
  EXPECT_EQ(moved.Metrics(), "");
  moved.Stop();  // nothing to stop: the server is the moved-to object's
  const CNetServer copyOfMoved(moved);
  EXPECT_NE(std::string(copyOfMoved.LastError()).find("moved from"), std::string::npos);

  // Move assignment: the target's own server goes, the source's comes.
  CNetServer third("127.0.0.1", 0);
  third = std::move(second);
  EXPECT_EQ(third.LocalPort(), port);
  EXPECT_EQ(second.LocalPort(), 0);  // NOLINT: used after the move on purpose
  ExpectServes(third, *client, "127.0.0.73");
  first = CNetServer("127.0.0.1", 0);  // a moved-from object takes a new server
  EXPECT_NE(first.LocalPort(), 0);
  EXPECT_STREQ(first.LastError(), "");
}

}  // namespace
