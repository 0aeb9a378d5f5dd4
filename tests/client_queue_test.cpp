// A client's full send queue through the public interface, with real
// sockets: what refusing keeps (every queued message, in order), what
// giving way costs (counted per client and in the stats, told in the log,
// also at the client's end), and the per-client query of the C interface
// and of Server.hpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "NetServer/NetServerC.h"
#include "NetServer/Server.hpp"
#include "support/Files.h"
#include "support/Frames.h"
#include "support/LogFile.h"
#include "support/Paths.h"
#include "support/Sockets.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Clock;
using testing_support::WaitUntil;

// The log of this program: a folder of its own, event lines only (no line
// per message), set before the first server.
std::filesystem::path LogFile() {
  return std::filesystem::u8path(testing_support::ExeDir()) / "client_queue_test_log" /
         ("agent_" + testing_support::Today()) / "netcommlog.log";
}

class LogFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string dir = testing_support::ExeDir() + testing_support::kSeparator + "client_queue_test_log";
    ASSERT_EQ(NetServer_SetLogDir(dir.c_str()), 0);
    ASSERT_EQ(NetServer_SetLogLines("events"), 0);
  }
};
const ::testing::Environment* const kLogFolder = ::testing::AddGlobalTestEnvironment(new LogFolder);

// The log's message texts written since `offset`.
std::vector<std::string> LogSince(std::size_t offset) {
  return testing_support::Messages(testing_support::ReadFile(LogFile(), offset));
}

// Connections and ends, reached through the user pointer.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;  // "conn ip", "disconn ip", "recv ip <len>"

  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(e));
    changed.notify_all();
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] {
      for (const auto& x : seen)
        if (x == e) return true;
      return false;
    });
  }
};

void NETSERVER_CALL OnConn(void* user, const char* ip) { static_cast<Events*>(user)->Add(std::string("conn ") + ip); }
void NETSERVER_CALL OnDisConn(void* user, const char* ip) {
  static_cast<Events*>(user)->Add(std::string("disconn ") + ip);
}
void NETSERVER_CALL OnRecv(void*, const char*, const char*, int) {}

struct Option {
  int option;
  long long value;
};

// A started C server with `options`; destroyed with the object.
class CServer {
 public:
  explicit CServer(std::initializer_list<Option> options) : handle_(NetServer_Create("127.0.0.1", 0)) {
    for (const Option& o : options) EXPECT_EQ(NetServer_SetOption(handle_, o.option, o.value), 0) << o.option;
    EXPECT_EQ(NetServer_SetCallbacks(handle_, OnConn, OnDisConn, OnRecv, &events), 0);
    EXPECT_EQ(NetServer_Start(handle_), 0) << NetServer_LastError(handle_);
  }
  ~CServer() { NetServer_Destroy(handle_); }
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  NetServer_Server* Handle() const { return handle_; }
  unsigned short Port() const { return NetServer_LocalPort(handle_); }
  int Write(const char* ip, const std::string& body) const {
    return NetServer_WriteEx(handle_, ip, body.data(), static_cast<int>(body.size()));
  }
  NetServer_ClientQueue Queue(const char* ip) const {
    NetServer_ClientQueue queue{};
    queue.size = sizeof queue;
    EXPECT_EQ(NetServer_GetClientQueue(handle_, ip, &queue), 0) << ip;
    return queue;
  }
  NetServer_Stats Stats() const {
    NetServer_Stats stats{};
    stats.size = sizeof stats;
    EXPECT_EQ(NetServer_GetStats(handle_, &stats), 0);
    return stats;
  }

  Events events;

 private:
  NetServer_Server* handle_;
};

// Message `i`: its number, then padding to 1000 bytes, so that a few
// thousand fill the socket's buffers and the queue.
std::string Numbered(int i) {
  std::string body = std::to_string(i) + ":";
  body.resize(1000, 'q');
  return body;
}
int NumberOf(const std::string& body) { return std::stoi(body.substr(0, body.find(':'))); }

// A client that reads only when told to, from its own address, with a
// small window.
class StalledClient {
 public:
  StalledClient(const std::string& ip, unsigned short port) : socket_(io_) {
    testing_support::ConnectFrom(socket_, ip, port, 4096);
    socket_.non_blocking(true);
  }

  // Reads frames until `count` have arrived in all or `limit` passes.
  const std::vector<std::string>& ReadUntil(std::size_t count, Clock::duration limit) {
    char buffer[65536];
    WaitUntil(
        [&] {
          for (;;) {
            asio::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
            if (ec) break;  // would block, or the end
            unframer_.Feed(buffer, n, [&](std::string body) { frames_.push_back(std::move(body)); });
          }
          return frames_.size() >= count;
        },
        limit, 1ms);
    return frames_;
  }

  void Close() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  testing_support::Unframer unframer_;
  std::vector<std::string> frames_;
};

// Refusing at the bound: Write says so once the queue is full, and every
// message queued before reaches the client whole and in order, with
// nothing dropped and nothing counted as given way.
TEST(FullQueue, RefusingKeepsEveryQueuedMessageInOrder) {
  CServer server({{NETSERVER_OPTION_OUTBOUND_FULL, NETSERVER_OUTBOUND_REFUSE}});
  const char* ip = "127.0.0.61";
  StalledClient client(ip, server.Port());
  ASSERT_TRUE(server.events.WaitFor(std::string("conn ") + ip));

  // The socket's buffers take some thousands; then 1024 wait, and the next
  // is refused.
  int queued = 0;
  int result = NETSERVER_WRITE_QUEUED;
  const auto deadline = Clock::now() + 60s;
  while (queued < 100000 && Clock::now() < deadline) {
    result = server.Write(ip, Numbered(queued));
    if (result != NETSERVER_WRITE_QUEUED) break;
    ++queued;
  }
  ASSERT_EQ(result, NETSERVER_WRITE_REFUSED) << "no refusal after " << queued << " writes";
  std::printf("refused after %d messages queued\n", queued);
  const NetServer_ClientQueue full = server.Queue(ip);
  EXPECT_GT(full.messages, 0u);
  EXPECT_LE(full.messages, 1024u);
  EXPECT_GT(full.bytes, full.messages * 1000);
  EXPECT_EQ(full.given_way, 0u);
  const NetServer_Stats stats = server.Stats();
  EXPECT_EQ(stats.messages_given_way, 0u);
  EXPECT_EQ(stats.writes_refused, 1u);
  EXPECT_EQ(stats.messages_out, static_cast<std::uint64_t>(queued));

  const std::vector<std::string>& frames = client.ReadUntil(static_cast<std::size_t>(queued), 60s);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(queued));
  for (int i = 0; i < queued; ++i) {
    if (frames[static_cast<std::size_t>(i)] != Numbered(i)) {
      FAIL() << "frame " << i << " is message " << NumberOf(frames[static_cast<std::size_t>(i)]);
    }
  }
  // Drained, the client takes messages again, and the refused one was not
  // sent after all.
  ASSERT_TRUE(WaitUntil([&] { return server.Write(ip, "after") == NETSERVER_WRITE_QUEUED; }, 20s));
  const std::vector<std::string>& more = client.ReadUntil(static_cast<std::size_t>(queued) + 1, 20s);
  ASSERT_EQ(more.size(), static_cast<std::size_t>(queued) + 1);
  EXPECT_EQ(more.back(), "after");
  EXPECT_EQ(server.Queue(ip).messages, 0u);
}

// The "Gave way:" lines of `ip` in `lines`, and their counts added up.
std::uint64_t GivenWayTold(const std::vector<std::string>& lines, const std::string& ip, int& count) {
  const std::string prefix = "Gave way:" + ip + ", ";
  const std::string suffix = " queued messages dropped for newer ones";
  std::uint64_t sum = 0;
  count = 0;
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
    sum += std::stoull(line.substr(prefix.size()));
    ++count;
  }
  return sum;
}

// Giving way (the default), at a one-byte client bound: every message the
// stalled client does not get is counted for it, in the server's stats and
// in its log lines, which come at most every 5 s and tell the rest at its
// end; a client that reads loses nothing and gets no line.
TEST(FullQueue, MessagesThatGiveWayAreCountedPerClientAndLogged) {
  const std::size_t logStart = testing_support::FileSize(LogFile());
  CServer server({{NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES, 1}});
  const char* stalledIp = "127.0.0.62";
  const char* readerIp = "127.0.0.63";
  StalledClient stalled(stalledIp, server.Port());
  testing_support::TestClient reader(readerIp, server.Port());
  ASSERT_TRUE(server.events.WaitFor(std::string("conn ") + stalledIp));
  ASSERT_TRUE(server.events.WaitFor(std::string("conn ") + readerIp));
  const auto began = Clock::now();

  // Two bursts: the first one's losses get a line soon, the second one's
  // within 5 s of it wait for the client's end.
  constexpr int kBurst = 3000;  // 3 MB: more than the socket's buffers take
  int written = 0;
  for (; written < kBurst; ++written) ASSERT_EQ(server.Write(stalledIp, Numbered(written)), 0) << written;
  int lines = 0;
  ASSERT_TRUE(WaitUntil([&] { return GivenWayTold(LogSince(logStart), stalledIp, lines) > 0; }, 20s));
  for (; written < 2 * kBurst; ++written) ASSERT_EQ(server.Write(stalledIp, Numbered(written)), 0) << written;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(server.Write(readerIp, Numbered(i)), 0);
    std::string body;
    ASSERT_TRUE(reader.Read(body));
    EXPECT_EQ(body, Numbered(i));
  }

  const NetServer_ClientQueue lost = server.Queue(stalledIp);
  EXPECT_GT(lost.given_way, static_cast<std::uint64_t>(kBurst / 2));
  EXPECT_LT(lost.given_way, static_cast<std::uint64_t>(written));
  EXPECT_EQ(server.Queue(readerIp).given_way, 0u);
  EXPECT_EQ(server.Stats().messages_given_way, lost.given_way);

  // What did not give way arrives, the newest last, the older ones in order.
  const std::size_t expected = static_cast<std::size_t>(written) - lost.given_way;
  const std::vector<std::string>& frames = stalled.ReadUntil(expected, 60s);
  ASSERT_EQ(frames.size(), expected);
  for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_LT(NumberOf(frames[i - 1]), NumberOf(frames[i])) << i;
  EXPECT_EQ(frames.back(), Numbered(written - 1));

  stalled.Close();
  ASSERT_TRUE(server.events.WaitFor(std::string("disconn ") + stalledIp));
  std::vector<std::string> log;
  ASSERT_TRUE(WaitUntil(
      [&] {
        log = LogSince(logStart);
        return std::find(log.begin(), log.end(), std::string("DisConn:") + stalledIp) != log.end();
      },
      20s));
  const auto elapsed = Clock::now() - began;
  EXPECT_EQ(GivenWayTold(log, stalledIp, lines), lost.given_way);
  EXPECT_LE(lines, 2 + static_cast<int>(testing_support::Seconds(elapsed) / 5)) << "lines more often than every 5 s";
  int readerLines = 0;
  EXPECT_EQ(GivenWayTold(log, readerIp, readerLines), 0u);
  // The last line comes before the client's end.
  const auto end = std::find(log.begin(), log.end(), std::string("DisConn:") + stalledIp);
  const std::string lastLine = "Gave way:" + std::string(stalledIp);
  EXPECT_TRUE(std::find_if(end, log.end(), [&](const std::string& l) { return l.rfind(lastLine, 0) == 0; }) ==
              log.end());
}

// The query: -1 (or empty) for whatever names no open client, and the
// size rule of the stats.
TEST(ClientQueue, AnswersForOpenClientsOnlyAndFillsWhatTheSizeHolds) {
  CServer server({});
  const char* ip = "127.0.0.64";
  testing_support::TestClient client(ip, server.Port());
  ASSERT_TRUE(server.events.WaitFor(std::string("conn ") + ip));

  NetServer_ClientQueue queue{};
  const struct {
    NetServer_Server* server;
    const char* ip;
    NetServer_ClientQueue* queue;
    std::uint64_t size;
    int result;
  } cases[] = {
      {server.Handle(), ip, &queue, sizeof queue, 0},
      {server.Handle(), "127.0.0.99", &queue, sizeof queue, -1},  // nobody
      {server.Handle(), "127.0.0.6", &queue, sizeof queue, -1},   // a prefix of a client's text
      {server.Handle(), nullptr, &queue, sizeof queue, -1},
      {server.Handle(), ip, nullptr, sizeof queue, -1},
      {server.Handle(), ip, &queue, NETSERVER_CLIENT_QUEUE_SIZE_V1 - 8, -1},
      {nullptr, ip, &queue, sizeof queue, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip != nullptr ? c.ip : "NULL") + " size " + std::to_string(c.size));
    queue = NetServer_ClientQueue{};
    queue.size = c.size;
    EXPECT_EQ(NetServer_GetClientQueue(c.server, c.ip, c.queue), c.result);
  }

  // A newer caller's larger struct: what this library does not know stays
  // untouched.
  struct {
    NetServer_ClientQueue queue;
    std::uint64_t beyond;
  } newer{};
  newer.queue.size = sizeof newer;
  newer.queue.messages = 77;
  newer.queue.given_way = 77;
  newer.beyond = 77;
  ASSERT_EQ(NetServer_GetClientQueue(server.Handle(), ip, &newer.queue), 0);
  EXPECT_EQ(newer.queue.messages, 0u);
  EXPECT_EQ(newer.queue.given_way, 0u);
  EXPECT_EQ(newer.beyond, 77u);

  client.Close();
  ASSERT_TRUE(server.events.WaitFor(std::string("disconn ") + ip));
  queue.size = sizeof queue;
  EXPECT_EQ(NetServer_GetClientQueue(server.Handle(), ip, &queue), -1);  // gone
}

// Server.hpp: an optional that holds the queue of an open client only;
// Options::outboundFull sets the choice.
TEST(ClientQueue, ServerHppGivesTheQueueOfOpenClientsAndTakesTheChoice) {
  netserver::Options options;
  options.outboundFull = netserver::OutboundFull::Refuse;
  netserver::Server server("127.0.0.1", 0, options);
  EXPECT_FALSE(server.ClientQueue("127.0.0.65").has_value());  // not started
  ASSERT_TRUE(server.Start()) << server.LastError();
  const char* ip = "127.0.0.65";
  StalledClient client(ip, server.LocalPort());
  ASSERT_TRUE(WaitUntil([&] { return server.ClientQueue(ip).has_value(); }, 20s));
  EXPECT_FALSE(server.ClientQueue("127.0.0.99").has_value());

  netserver::WriteResult result = netserver::WriteResult::Queued;
  int queued = 0;
  const auto deadline = Clock::now() + 60s;
  while (queued < 100000 && Clock::now() < deadline && result == netserver::WriteResult::Queued) {
    result = server.Write(ip, Numbered(queued));
    if (result == netserver::WriteResult::Queued) ++queued;
  }
  EXPECT_EQ(result, netserver::WriteResult::Refused);
  const std::optional<NetServer_ClientQueue> full = server.ClientQueue(ip);
  ASSERT_TRUE(full.has_value());
  EXPECT_GT(full->messages, 0u);
  EXPECT_EQ(full->given_way, 0u);
  server.Stop();
  EXPECT_FALSE(server.ClientQueue(ip).has_value());
}

}  // namespace
