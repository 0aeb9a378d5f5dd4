// Runs the netclient tool as a child process against a framed peer inside
// the test (loopback only) and checks what goes over the wire, what the
// tool prints and how it ends.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Frames.h"

#ifndef NETCLIENT_PATH
#error "NETCLIENT_PATH must name the built tool"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Frame;
using testing_support::ReadFile;
using testing_support::SplitLines;

namespace {

// A child still running after this is killed and the test fails.
constexpr auto kKillAfter = 60s;
// Runs that must end before their --wait period (20 s) end well within
// this, even with the start-up time of an emulator.
constexpr auto kPrompt = 12s;
constexpr const char* kLongWait = "20000";

// ---- the child process --------------------------------------------------------

std::string ToolPath() {
  std::string path = NETCLIENT_PATH;
#if defined(_WIN32)
  // The build names a host path; the Windows program sees it on drive Z:.
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) c = (c == '/') ? '\\' : c;
    path = "Z:" + path;
  }
#endif
  return path;
}

// The tool with its standard streams redirected to files, so that nothing
// can block on a full pipe and the output can be read while it runs. The
// peer's sockets stay with the test.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& input) {
    static std::atomic<int> counter{0};
    const std::string tag =
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" + std::to_string(counter++);
    const fs::path dir = fs::temp_directory_path();
    testing_support::ChildOptions options;
    options.input = dir / ("netclient_test_" + tag + ".in");
    options.output = dir / ("netclient_test_" + tag + ".out");
    options.errors = dir / ("netclient_test_" + tag + ".err");
    options.closeOtherDescriptors = true;
    std::ofstream(options.input, std::ios::binary) << input;
    files_ = {options.input, options.output, options.errors};
    std::vector<std::string> command{ToolPath()};
    command.insert(command.end(), args.begin(), args.end());
    process_ = std::make_unique<testing_support::ChildProcess>(command, options);
  }

  ~Child() {
    process_.reset();  // kills a child still running
    std::error_code ec;
    for (const fs::path& p : files_) fs::remove(p, ec);
  }

  // True once the child has ended, waiting at most `limit`.
  bool Wait(std::chrono::steady_clock::duration limit) { return process_->WaitFor(limit); }

  bool Launched() const { return process_->Started(); }
  int ExitCode() const { return process_->ExitCode(); }
  std::chrono::steady_clock::duration Elapsed() const { return process_->Elapsed(); }
  std::string Out() const { return ReadFile(files_[1]); }
  std::string Err() const { return ReadFile(files_[2]); }

 private:
  std::vector<fs::path> files_;
  std::unique_ptr<testing_support::ChildProcess> process_;
};

struct RunResult {
  bool ended = false;
  int exitCode = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;
  std::chrono::steady_clock::duration elapsed{};
};

RunResult RunTool(const std::vector<std::string>& args, const std::string& input = "") {
  Child child(args, input);
  RunResult r;
  if (!child.Launched()) return r;
  r.ended = child.Wait(kKillAfter);
  r.exitCode = child.ExitCode();
  r.out = child.Out();
  r.err = child.Err();
  r.lines = SplitLines(r.out);
  r.elapsed = child.Elapsed();
  return r;
}

std::string Shorten(const std::string& s) {
  return s.size() > 60 ? s.substr(0, 60) + "...(" + std::to_string(s.size()) + " bytes)" : s;
}

// Equal lists, or a failure that names the first difference (the lists can
// hold long strings).
testing::AssertionResult SameLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
    if (actual[i] != expected[i]) {
      return testing::AssertionFailure() << "line " << i << ": got '" << Shorten(actual[i]) << "', expected '"
                                         << Shorten(expected[i]) << "'";
    }
  }
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure() << actual.size() << " lines, expected " << expected.size();
  }
  return testing::AssertionSuccess();
}

std::string Describe(const std::vector<std::string>& args, const RunResult& r) {
  std::string s = "netclient";
  for (const std::string& a : args) s += " '" + Shorten(a) + "'";
  return s + "\n  exit " + std::to_string(r.exitCode) + "\n  stdout: " + r.out.substr(0, 300) +
         "\n  stderr: " + r.err.substr(0, 300);
}

// ---- the peer -------------------------------------------------------------------

// What the peer does after each complete frame it receives.
struct Reply {
  std::vector<std::string> chunks;   // raw bytes, written one after another
  std::chrono::milliseconds gap{0};  // pause before each chunk after the first
  bool close = false;                // close the connection afterwards
};
using Responder = std::function<Reply(const std::string& body)>;

Reply Echo(const std::string& body) { return {{Frame(body)}}; }

// What the peer saw of one connection.
struct Seen {
  std::string address;              // remote IP text
  std::string raw;                  // every byte received
  std::vector<std::string> frames;  // bodies, decoded by the peer
  bool closed = false;              // the tool's side has ended
};

// Accepts on 127.0.0.1 (any free port) and answers each frame through its
// responder, on a thread of its own.
class Peer {
 public:
  explicit Peer(Responder respond = Echo)
      : respond_(std::move(respond)), acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Peer() {
    io_.stop();
    thread_.join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string PortText() const { return std::to_string(Port()); }

  // The connections seen once `count` of them have been seen and have
  // ended, or what there is after a few seconds.
  std::vector<Seen> WaitForClosed(std::size_t count) {
    std::vector<Seen> now;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      now = Snapshot();
      std::size_t closed = 0;
      for (const Seen& s : now) closed += s.closed ? 1 : 0;
      if (now.size() >= count && closed >= count) break;
      std::this_thread::sleep_for(5ms);
    }
    return now;
  }

  // Opens and closes one connection from `source` and returns the other
  // connections seen before it ended. Accepts are handled in order, so any
  // connection made earlier is among them.
  std::vector<Seen> SeenBeforeProbe(const std::string& source) {
    {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.open(asio::ip::tcp::v4());
      s.bind({asio::ip::make_address_v4(source), 0});
      s.connect({asio::ip::make_address_v4("127.0.0.1"), Port()});
    }
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      const std::vector<Seen> all = Snapshot();
      bool probed = false;
      std::vector<Seen> others;
      for (const Seen& s : all) {
        if (s.address == source) {
          probed = probed || s.closed;
        } else {
          others.push_back(s);
        }
      }
      if (probed) return others;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the probe connection from " << source << " was never seen";
    return {};
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    char buffer[4096];
    std::string pending;
    std::size_t index = 0;
  };

  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  void Accept() {
    auto conn = std::make_shared<Conn>(io_);
    acceptor_.async_accept(conn->socket, [this, conn](const std::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        conn->index = seen_.size();
        seen_.emplace_back();
        seen_.back().address = conn->socket.remote_endpoint().address().to_string();
      }
      Read(conn);
      Accept();
    });
  }

  void Read(const std::shared_ptr<Conn>& conn) {
    conn->socket.async_read_some(asio::buffer(conn->buffer), [this, conn](const std::error_code& ec, std::size_t n) {
      if (ec) {
        // The tool has ended its side; end ours, as a server does.
        MarkClosed(*conn);
        std::error_code ignored;
        conn->socket.close(ignored);
        return;
      }
      conn->pending.append(conn->buffer, n);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_[conn->index].raw.append(conn->buffer, n);
      }
      while (conn->pending.size() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(conn->pending.data());
        const std::uint32_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
        if (conn->pending.size() < 4 + std::size_t(length)) break;
        const std::string body = conn->pending.substr(4, length);
        conn->pending.erase(0, 4 + std::size_t(length));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          seen_[conn->index].frames.push_back(body);
        }
        if (!Answer(*conn, respond_(body))) return;
      }
      Read(conn);
    });
  }

  // Writes the reply; false when the connection is closed.
  bool Answer(Conn& conn, const Reply& reply) {
    std::error_code ec;
    for (std::size_t i = 0; i < reply.chunks.size() && !ec; ++i) {
      if (i > 0 && reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);
      asio::write(conn.socket, asio::buffer(reply.chunks[i]), ec);
    }
    if (!reply.close && !ec) return true;
    conn.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Drain until the tool closes too, so that its end is seen.
    for (char b[256]; !ec;) conn.socket.read_some(asio::buffer(b), ec);
    MarkClosed(conn);
    return false;
  }

  void MarkClosed(Conn& conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_[conn.index].closed = true;
  }

  Responder respond_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// ---- sending and printing ----------------------------------------------------------

TEST(NetclientFrames, SendsEachArgumentAsOneFrameAndPrintsEachReply) {
  Peer peer;
  const std::vector<std::string> args{"127.0.0.1", peer.PortText(), "--send",  "hello", "--send", "",       "--send",
                                      "two words", "--send=-dash",  "--count", "4",     "--wait", kLongWait};
  const RunResult r = RunTool(args);
  ASSERT_TRUE(r.ended) << Describe(args, r);
  EXPECT_EQ(r.exitCode, 0) << Describe(args, r);
  EXPECT_TRUE(SameLines(r.lines, (std::vector<std::string>{"hello", "", "two words", "-dash"}))) << Describe(args, r);
  EXPECT_LT(r.elapsed, kPrompt) << "--count should have ended the run";

  const std::vector<Seen> seen = peer.WaitForClosed(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, "127.0.0.1");
  // Exactly these bytes, in order: little-endian lengths, nothing between.
  const std::string wire = std::string("\x05\0\0\0hello", 9) + std::string("\0\0\0\0", 4) +
                           std::string("\x09\0\0\0two words", 13) + std::string("\x05\0\0\0-dash", 9);
  EXPECT_EQ(seen[0].raw, wire);
}

TEST(NetclientFrames, FullSizeFramesGoBothWays) {
  Peer peer;
  std::string body(8192, 'a');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> args{"127.0.0.1", peer.PortText(), "--send", body, "--length", "--count",
                                      "1",         "--wait",        kLongWait};
  const RunResult r = RunTool(args);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 0) << Describe(args, r);
  EXPECT_TRUE(SameLines(r.lines, {"8192: " + body})) << Describe(args, r);
  const std::vector<Seen> seen = peer.WaitForClosed(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw.substr(0, 4), std::string("\x00\x20\x00\x00", 4));
  EXPECT_TRUE(seen[0].raw.substr(4) == body) << Shorten(seen[0].raw.substr(4));
}

TEST(NetclientFrames, ReadsFramesHoweverTheBytesArrive) {
  const std::string split = Frame("split over many writes");
  Peer peer([&](const std::string&) {
    Reply reply;
    reply.chunks.push_back(Frame("ab") + Frame("") + Frame("cd"));  // three frames in one write
    for (char c : split) reply.chunks.emplace_back(1, c);           // one byte per write
    reply.chunks.push_back(Frame(std::string(258, 'q')));           // length bytes 02 01 00 00
    reply.gap = 2ms;
    return reply;
  });
  const std::vector<std::string> args{"127.0.0.1", peer.PortText(), "-s", "go", "--count", "5", "--wait", kLongWait};
  const RunResult r = RunTool(args);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 0) << Describe(args, r);
  EXPECT_TRUE(
      SameLines(r.lines, (std::vector<std::string>{"ab", "", "cd", "split over many writes", std::string(258, 'q')})))
      << Describe(args, r);
}

TEST(NetclientFrames, PrintsTextHexAndLengthsAsAsked) {
  const std::string binary("a\0b\\\n\r\t\x01\x7f\xc3\xa9\xc2\x9b\xff", 14);
  const std::string safe = "a\\x00b\\\\\\x0A\\x0D\\x09\\x01\\x7F\xc3\xa9\\u{9B}\\xFF";
  Peer peer([&](const std::string&) { return Reply{{Frame("hi") + Frame(binary) + Frame("")}}; });
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // The log's safe form: control bytes, the backslash, a C1 control and
      // a byte that is not UTF-8 escaped; valid UTF-8 as it is.
      {{}, {"hi", safe, ""}},
      {{"--hex"}, {"68 69", "61 00 62 5c 0a 0d 09 01 7f c3 a9 c2 9b ff", ""}},
      {{"--length"}, {"2: hi", "14: " + safe, "0:"}},
      {{"-x", "-l"}, {"2: 68 69", "14: 61 00 62 5c 0a 0d 09 01 7f c3 a9 c2 9b ff", "0:"}},
      {{"--source"},
       {"127.0.0.1:" + peer.PortText() + " hi", "127.0.0.1:" + peer.PortText() + " " + safe,
        "127.0.0.1:" + peer.PortText() + " "}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"127.0.0.1", peer.PortText(), "-s", "x", "-c", "3", "-w", kLongWait};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = RunTool(args);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 0) << Describe(args, r);
    EXPECT_TRUE(SameLines(r.lines, c.expected)) << Describe(args, r);
  }
}

TEST(NetclientFrames, SendsEachLineOfStandardInputWithoutSendArguments) {
  Peer peer;
  // LF and CRLF line ends, an empty line (an empty frame) and a last line
  // without a line end.
  const std::vector<std::string> args{"127.0.0.1", peer.PortText(), "--count", "4", "--wait", kLongWait};
  const RunResult r = RunTool(args, "first\nsecond line\r\n\nlast");
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 0) << Describe(args, r);
  const std::vector<std::string> expected{"first", "second line", "", "last"};
  EXPECT_TRUE(SameLines(r.lines, expected)) << Describe(args, r);
  const std::vector<Seen> seen = peer.WaitForClosed(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(SameLines(seen[0].frames, expected));
}

TEST(NetclientFrames, AnOverlongInputLineEndsTheRunAfterTheLinesBeforeIt) {
  Peer peer;
  // Many good lines first, so that ending at once would lose some of them.
  std::vector<std::string> good;
  std::string input;
  for (int i = 0; i < 100; ++i) {
    good.push_back("line " + std::to_string(i + 1));
    input += good.back() + "\n";
  }
  input += std::string(8193, 'z') + "\nnever\n";
  const std::vector<std::string> args{"127.0.0.1", peer.PortText(), "--wait", kLongWait};
  const RunResult r = RunTool(args, input);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 2) << Describe(args, r);
  EXPECT_NE(r.err.find("line 101"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("8192"), std::string::npos) << r.err;
  EXPECT_LT(r.elapsed, kPrompt) << "a bad line should not wait for replies";
  const std::vector<Seen> seen = peer.WaitForClosed(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(SameLines(seen[0].frames, good));
}

TEST(NetclientFrames, BindsTheGivenSourceAddress) {
  Peer peer;
  for (const std::string source : {"127.0.0.7", "127.0.0.42"}) {
    const std::vector<std::string> args{"--bind", source,    "127.0.0.1", peer.PortText(), "-s",
                                        "x",      "--count", "1",         "--wait",        kLongWait};
    const RunResult r = RunTool(args);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 0) << Describe(args, r);
  }
  const std::vector<Seen> seen = peer.WaitForClosed(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].address, "127.0.0.7");
  EXPECT_EQ(seen[1].address, "127.0.0.42");
}

// ---- how a run ends --------------------------------------------------------------------

TEST(NetclientEnding, StopsOnCountQuietPeriodOrPeerClose) {
  struct Case {
    const char* what;
    Responder respond;
    std::vector<std::string> args;  // after HOST PORT
    int exitCode;
    std::vector<std::string> lines;
    const char* stderrHas;  // "" when anything goes
    bool prompt;            // ends well before its 20 s --wait
  };
  auto replies = [](std::vector<std::string> bodies, std::chrono::milliseconds gap, bool close) -> Responder {
    return [=](const std::string&) {
      Reply r{{}, gap, close};
      for (const std::string& b : bodies) r.chunks.push_back(Frame(b));
      return r;
    };
  };
  const Responder silent = [](const std::string&) { return Reply{}; };
  const Case cases[] = {
      {"count reached before more replies",
       replies({"1", "2", "3"}, 0ms, false),
       {"-s", "x", "--count", "2", "--wait", kLongWait},
       0,
       {"1", "2"},
       "",
       true},
      {"quiet period with no replies", silent, {"-s", "x", "--wait", "300"}, 0, {}, "", false},
      // Gaps of 400 ms, the last frame 1600 ms after the first: only a period
      // restarted by each frame lasts that long.
      {"quiet period restarts with every frame",
       replies({"1", "2", "3", "4", "5"}, 400ms, false),
       {"-s", "x", "--wait", "1000"},
       0,
       {"1", "2", "3", "4", "5"},
       "",
       false},
      {"fewer than count before the quiet period",
       replies({"1"}, 0ms, false),
       {"-s", "x", "--count", "3", "--wait", "300"},
       3,
       {"1"},
       "1 of 3",
       false},
      {"peer closes after replying",
       replies({"bye"}, 0ms, true),
       {"-s", "x", "--wait", kLongWait},
       0,
       {"bye"},
       "",
       true},
      {"peer closes before count",
       replies({}, 0ms, true),
       {"-s", "x", "--count", "1", "--wait", kLongWait},
       3,
       {},
       "0 of 1",
       true},
      {"peer announces an overlong frame",
       [](const std::string&) { return Reply{{std::string("\x01\x20\x00\x00zzzz", 8)}}; },
       {"-s", "x", "--wait", kLongWait},
       1,
       {},
       "8193",
       true},
      {"wait 0 ends right after sending", silent, {"-s", "sent", "--wait", "0"}, 0, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(c.respond);
    std::vector<std::string> args{"127.0.0.1", peer.PortText()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunTool(args);
    ASSERT_TRUE(r.ended) << Describe(args, r);
    EXPECT_EQ(r.exitCode, c.exitCode) << Describe(args, r);
    EXPECT_TRUE(SameLines(r.lines, c.lines)) << Describe(args, r);
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << Describe(args, r);
    if (c.prompt) {
      EXPECT_LT(r.elapsed, kPrompt) << Describe(args, r);
    }
    // Whatever ended the run, the frame went out whole.
    const std::vector<Seen> seen = peer.WaitForClosed(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].frames.size(), 1u);
  }
}

TEST(NetclientEnding, AQuietPeriodLastsAtLeastItsLength) {
  Peer peer([](const std::string&) { return Reply{}; });
  const std::vector<std::string> args{"127.0.0.1", peer.PortText(), "-s", "x", "--wait", "1500"};
  const RunResult r = RunTool(args);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 0) << Describe(args, r);
  EXPECT_GE(r.elapsed, 1500ms);
}

// ---- failures ------------------------------------------------------------------------

unsigned short UnusedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again on return
}

TEST(NetclientFailures, ConnectionAndBindFailuresExitWithOneAndAReason) {
  const std::string port = std::to_string(UnusedPort());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> stderrHas;
  };
  const Case cases[] = {
      {{"127.0.0.1", port, "-s", "x"}, {"127.0.0.1:" + port, "refused"}},
      // TEST-NET-1 is assigned to no interface here: bind fails, nothing is sent.
      {{"--bind", "192.0.2.1", "127.0.0.1", port, "-s", "x"}, {"192.0.2.1"}},
  };
  for (const Case& c : cases) {
    const RunResult r = RunTool(c.args);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 1) << Describe(c.args, r);
    EXPECT_TRUE(r.out.empty()) << Describe(c.args, r);
    for (const std::string& text : c.stderrHas) EXPECT_NE(r.err.find(text), std::string::npos) << Describe(c.args, r);
  }
}

TEST(NetclientFailures, BadArgumentsExitWithTwoAndConnectNowhere) {
  Peer peer;
  const std::string port = peer.PortText();
  struct Case {
    std::vector<std::string> args;
    const char* stderrHas;
  };
  const Case cases[] = {
      {{}, "HOST"},
      {{"127.0.0.1"}, "PORT"},
      {{"127.0.0.1", "0", "-s", "x"}, "0"},
      {{"127.0.0.1", "65536", "-s", "x"}, "65536"},
      {{"127.0.0.1", "http", "-s", "x"}, "http"},
      {{"127.0.0.1", port, "unexpected"}, "unexpected"},
      {{"127.0.0.1", port, "--frobnicate"}, "frobnicate"},
      {{"--bind", "127.0.0.300", "127.0.0.1", port, "-s", "x"}, "127.0.0.300"},
      {{"--bind", "loopback", "127.0.0.1", port, "-s", "x"}, "loopback"},
      {{"127.0.0.1", port, "-s", "ok", "-s", std::string(8193, 'm')}, "8192"},
      {{"127.0.0.1", port, "-s", "x", "--count", "-1"}, "--count"},
      {{"127.0.0.1", port, "-s", "x", "--wait", "soon"}, "--wait"},
      {{"127.0.0.1", port, "-s", "x", "--udp-listen", "0"}, "--udp-listen"},
      {{"--udp-listen", "0", "-s", "x"}, "--send"},
      {{"--udp-listen", "65536"}, "65536"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunTool(c.args);
    ASSERT_TRUE(r.ended) << Describe(c.args, r);
    EXPECT_EQ(r.exitCode, 2) << Describe(c.args, r);
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << Describe(c.args, r);
  }
  EXPECT_TRUE(peer.SeenBeforeProbe("127.0.0.99").empty()) << "a rejected command line connected";
}

TEST(NetclientFailures, HelpDescribesTheUsageAndSucceeds) {
  const RunResult r = RunTool({"--help"});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 0);
  for (const char* option : {"HOST", "PORT", "--send", "--bind", "--count", "--wait", "--hex", "--udp-listen"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

// ---- UDP --------------------------------------------------------------------------------

// The port the tool reports on standard error once it listens.
unsigned short ListeningPort(Child& child) {
  const std::string marker = "listening for UDP datagrams on 0.0.0.0:";
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    const std::string err = child.Err();
    const std::size_t at = err.find(marker);
    if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
      return static_cast<unsigned short>(std::stoi(err.substr(at + marker.size())));
    }
    if (child.Wait(0ms)) break;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(NetclientUdp, PrintsEachDatagramWithItsSenderAndLength) {
  Child child({"--udp-listen", "0", "--verbose", "--source", "--length", "--count", "3", "--wait", kLongWait}, "");
  ASSERT_TRUE(child.Launched());
  const unsigned short port = ListeningPort(child);
  ASSERT_NE(port, 0) << child.Err();

#if defined(_WIN32)
  // The emulator that runs Windows programs here sends a datagram from a
  // socket bound to 127.0.0.3 with the source address 127.0.0.1 (keeping
  // the port), so the sender uses that address.
  const std::string source = "127.0.0.1";
#else
  const std::string source = "127.0.0.3";
#endif
  asio::io_context io;
  asio::ip::udp::socket sender(io, {asio::ip::make_address_v4(source), 0});
  const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  // Datagrams are not framed: no header, and no 8192-byte limit.
  const std::string big(9000, 'u');
  for (const std::string& d : {std::string("ping"), std::string(), big}) sender.send_to(asio::buffer(d), to);

  ASSERT_TRUE(child.Wait(kKillAfter));
  EXPECT_EQ(child.ExitCode(), 0) << child.Err();
  const std::string from = source + ":" + std::to_string(sender.local_endpoint().port());
  EXPECT_TRUE(SameLines(SplitLines(child.Out()),
                        (std::vector<std::string>{from + " 4: ping", from + " 0:", from + " 9000: " + big})));
  EXPECT_LT(child.Elapsed(), kPrompt);
}

TEST(NetclientUdp, EndsAfterTheQuietPeriod) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {{"--udp-listen", "0", "--wait", "300"}, 0},
      {{"--udp-listen", "0", "--count", "1", "--wait", "300"}, 3},
  };
  for (const Case& c : cases) {
    const RunResult r = RunTool(c.args);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, c.exitCode) << Describe(c.args, r);
    EXPECT_TRUE(r.out.empty()) << Describe(c.args, r);
  }
}

}  // namespace
