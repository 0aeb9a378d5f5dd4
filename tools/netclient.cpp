// netclient: a command-line peer for servers that speak the framed protocol
// (4-byte little-endian body length, at most 8192, then the body).
//
// Connects to HOST PORT, sends each --send TEXT (or, without any, each line
// of standard input) as one frame and prints every frame it receives, one
// per line. It stops after --count frames or after --wait MS without a
// frame once everything has been sent, so it always ends by itself when its
// input ends. --udp-listen PORT prints UDP datagrams instead.
//
// Deliberately independent of the NetServer library: it shares only the
// header-only framing helpers and the log's safe form of text (LogEscape,
// compiled in), so that it prints a message as the log shows it.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/conn/ClientAddress.h"
#include "NetServer/conn/Net_Msg.h"
#include "NetServer/log/LogEscape.h"
#include "tools/CommandLine.h"

namespace {

// Exit codes, also listed in --help.
constexpr int kExitOk = 0;
constexpr int kExitNetwork = 1;  // connection, bind or socket failure
constexpr int kExitUsage = 2;    // bad argument or bad input line
constexpr int kExitTooFew = 3;   // fewer than --count frames arrived

constexpr std::size_t kMaxDatagram = 65536;
// How long an ending run waits for the peer to end its side too.
constexpr std::chrono::milliseconds kLinger{500};
constexpr int kIntMax = std::numeric_limits<int>::max();

struct Options {
  std::string host;
  int port = 0;
  std::vector<std::string> sends;
  std::string bind;
  int udpPort = -1;  // -1: TCP mode
  int count = 0;     // 0: no limit
  int waitMs = 2000;
  int connectTimeoutMs = 5000;
  bool hex = false;
  bool showLength = false;
  bool showSource = false;
  bool verbose = false;
};

// True while --count asks for more than `received` messages.
bool TooFew(const Options& o, std::size_t received) {
  return o.count > 0 && received < static_cast<std::size_t>(o.count);
}

void Note(const std::string& text) {
  std::fprintf(stderr, "netclient: %s\n", text.c_str());
  std::fflush(stderr);
}

// Error text for the failures a user most often meets, in the same words on
// every platform; anything else uses the system's text.
std::string Describe(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused (nothing listens there)";
  if (ec == asio::error::host_unreachable) return "host unreachable";
  if (ec == asio::error::network_unreachable) return "network unreachable";
  if (ec == asio::error::address_in_use) return "address already in use";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::timed_out) return "timed out";
  return ec.message();
}

template <typename Endpoint>
std::string ToText(const Endpoint& ep) {
  return NetServer::AddressWithPort(ep.address().to_string(), ep.port());
}

// Writes one received message per line to standard output.
class Printer {
 public:
  explicit Printer(const Options& o) : opt_(o) {}

  void Print(const char* data, std::size_t size, const std::string& source) {
    std::string line;
    if (opt_.showSource) line += source + " ";
    if (opt_.showLength) line += std::to_string(size) + ":" + (size > 0 ? " " : "");
    if (opt_.hex) {
      static const char kDigits[] = "0123456789abcdef";
      for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (i > 0) line += ' ';
        line += kDigits[c >> 4];
        line += kDigits[c & 15];
      }
    } else {
      const std::size_t at = line.size();
      line.resize(at + NetServer::LogEscape::MaxSize(size));
      line.resize(at + NetServer::LogEscape::Write(&line[at], data, size));
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);  // scripts reading a pipe see each line at once
  }

 private:
  const Options& opt_;
};

// Ends the run after a quiet period, or at once for a period of 0.
class QuietTimer {
 public:
  QuietTimer(asio::io_context& io, int ms) : timer_(io), ms_(ms) {}

  template <typename Handler>
  void Restart(Handler&& onExpiry) {
    timer_.expires_after(std::chrono::milliseconds(ms_));
    timer_.async_wait([h = std::forward<Handler>(onExpiry)](const std::error_code& ec) {
      if (!ec) h();
    });
  }
  void Cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  int ms_;
};

// The TCP session: connect, send queued frames in order, print replies.
// Runs entirely on the io_context's thread; the standard-input reader posts
// to it.
class TcpClient {
 public:
  TcpClient(asio::io_context& io, const Options& o)
      : io_(io), opt_(o), printer_(o), socket_(io), connectTimer_(io), lingerTimer_(io), quiet_(io, o.waitMs) {}

  // Resolves and starts connecting. Returns false (with a message) when
  // there is nothing to connect to.
  bool Start() {
    asio::ip::tcp::resolver resolver(io_);
    std::error_code ec;
    const auto results = resolver.resolve(opt_.host, std::to_string(opt_.port), ec);
    if (ec) return Fail(kExitNetwork, "cannot resolve " + opt_.host + ": " + Describe(ec));
    for (const auto& entry : results) {
      // A source address restricts the candidates to its own family.
      if (!bindAddress_.is_unspecified() && entry.endpoint().address().is_v4() != bindAddress_.is_v4()) continue;
      candidates_.push_back(entry.endpoint());
    }
    if (candidates_.empty()) {
      return Fail(kExitNetwork, opt_.host + " has no address of the family of --bind " + opt_.bind);
    }
    ConnectNext();
    return true;
  }

  void SetBindAddress(const asio::ip::address& a) { bindAddress_ = a; }

  // Queues one frame body; posted by the input reader or called for --send.
  void Queue(std::string body) {
    if (done_) return;
    outbox_.push_back(std::move(body));
    if (connected_ && !writing_) WriteNext();
  }

  // No more frames will be queued.
  void InputDone() {
    if (done_) return;
    inputDone_ = true;
    CheckSendingFinished();
  }

  // A bad input line: the lines before it are still sent, then the run
  // ends with a usage error instead of waiting for replies.
  void InputError(const std::string& message) {
    if (done_) return;
    inputError_ = message;
    InputDone();
  }

  int ExitCode() const { return exitCode_; }

 private:
  void ConnectNext() {
    if (next_ >= candidates_.size()) {
      Fail(kExitNetwork, "cannot connect to " + target_ + ": " + lastError_);
      return;
    }
    const asio::ip::tcp::endpoint ep = candidates_[next_++];
    target_ = ToText(ep);
    std::error_code ec;
    socket_.close(ec);
    socket_.open(ep.protocol(), ec);
    if (ec) {
      lastError_ = Describe(ec);
      ConnectNext();
      return;
    }
    if (!opt_.bind.empty()) {
      socket_.bind({bindAddress_, 0}, ec);
      if (ec) {
        Fail(kExitNetwork, "cannot bind to " + opt_.bind + ": " + Describe(ec));
        return;
      }
    }
    // The attempt number keeps a timer that fired late from closing the
    // socket of a later attempt.
    const std::size_t attempt = next_;
    connectTimer_.expires_after(std::chrono::milliseconds(opt_.connectTimeoutMs));
    connectTimer_.async_wait([this, attempt](const std::error_code& e) {
      if (!e && !connected_ && attempt == next_) {
        timedOut_ = true;
        std::error_code ignored;
        socket_.close(ignored);  // the pending connect completes with an error
      }
    });
    socket_.async_connect(ep, [this](const std::error_code& e) { OnConnect(e); });
  }

  void OnConnect(const std::error_code& ec) {
    connectTimer_.cancel();
    if (done_) return;
    if (ec) {
      lastError_ = timedOut_ ? "no answer within " + std::to_string(opt_.connectTimeoutMs) + " ms" : Describe(ec);
      timedOut_ = false;
      ConnectNext();
      return;
    }
    connected_ = true;
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (opt_.verbose) {
      std::error_code e;
      const auto local = socket_.local_endpoint(e);
      Note("connected to " + target_ + (e ? "" : " from " + ToText(local)));
    }
    ReadHeader();
    if (!outbox_.empty()) WriteNext();
    CheckSendingFinished();
  }

  void WriteNext() {
    writing_ = true;
    const std::string& body = outbox_.front();
    wire_.assign(kHeaderSize, '\0');
    EncodeFrameLength(static_cast<std::uint32_t>(body.size()), reinterpret_cast<unsigned char*>(&wire_[0]));
    wire_ += body;
    asio::async_write(socket_, asio::buffer(wire_), [this](const std::error_code& ec, std::size_t) {
      writing_ = false;
      if (done_) return;
      if (ec) {
        Fail(kExitNetwork, "cannot send to " + target_ + ": " + Describe(ec), false);
        return;
      }
      outbox_.pop_front();
      ++sent_;
      if (!outbox_.empty()) {
        WriteNext();
      } else {
        CheckSendingFinished();
      }
    });
  }

  bool SendingFinished() const { return connected_ && inputDone_ && outbox_.empty() && !writing_; }

  // Once everything is sent the quiet period starts; each frame restarts it.
  void CheckSendingFinished() {
    if (!SendingFinished() || done_) return;
    if (!inputError_.empty()) {
      Fail(kExitUsage, inputError_);
      return;
    }
    if (opt_.waitMs == 0) {
      EndQuietly();
      return;
    }
    quiet_.Restart([this] { EndQuietly(); });
  }

  void EndQuietly() {
    if (TooFew(opt_, received_)) {
      Fail(kExitTooFew, "received " + std::to_string(received_) + " of " + std::to_string(opt_.count) +
                            " frames; nothing more within " + std::to_string(opt_.waitMs) + " ms");
    } else {
      Finish(kExitOk);
    }
  }

  void ReadHeader() {
    asio::async_read(socket_, asio::buffer(header_), [this](const std::error_code& ec, std::size_t) {
      if (ec) {
        OnReadError(ec);
        return;
      }
      if (done_) {
        Drain();
        return;
      }
      const std::uint32_t length = DecodeFrameLength(header_);
      if (length > kMaxBodySize) {
        Fail(kExitNetwork,
             target_ + " sent a frame length of " + std::to_string(length) + " bytes, above the " +
                 std::to_string(kMaxBodySize) + "-byte limit",
             false);
        return;
      }
      body_.resize(length);
      asio::async_read(socket_, asio::buffer(body_), [this](const std::error_code& e, std::size_t) {
        if (e) {
          OnReadError(e);
          return;
        }
        if (done_) {
          Drain();
          return;
        }
        printer_.Print(body_.data(), body_.size(), target_);
        ++received_;
        if (!TooFew(opt_, received_) && opt_.count > 0) {
          Finish(kExitOk);
          Drain();
          return;
        }
        if (SendingFinished()) CheckSendingFinished();  // restart the quiet period
        ReadHeader();
      });
    });
  }

  // Reads and drops what still arrives after the end, until the peer
  // ends too (see Finish).
  void Drain() {
    socket_.async_read_some(asio::buffer(drain_), [this](const std::error_code& ec, std::size_t) {
      if (ec) {
        CloseNow();
      } else {
        Drain();
      }
    });
  }

  // The connection has ended (or failed) under the reader; it needs no
  // orderly end of ours.
  void OnReadError(const std::error_code& ec) {
    if (done_) {
      CloseNow();
    } else if (ec != asio::error::eof) {
      Fail(kExitNetwork, "connection to " + target_ + " failed: " + Describe(ec), false);
    } else if (TooFew(opt_, received_)) {
      Fail(kExitTooFew,
           target_ + " closed the connection after " + std::to_string(received_) + " of " + std::to_string(opt_.count) +
               " frames",
           false);
    } else if (!SendingFinished()) {
      Fail(kExitNetwork,
           target_ + " closed the connection before every frame was sent (" + std::to_string(sent_) + " sent)", false);
    } else {
      if (opt_.verbose) Note(target_ + " closed the connection");
      Finish(kExitOk, false);
    }
  }

  bool Fail(int code, const std::string& message, bool orderly = true) {
    if (done_) return false;
    Note(message);
    Finish(code, orderly);
    return false;
  }

  // Ends the run. An orderly end sends our end of the stream and closes
  // only once the peer has ended too (or after kLinger): closing with
  // replies still unread would reset the connection, and a reset can cost
  // the peer frames it has not read yet. While connected a read is always
  // pending, or the caller starts Drain, so the peer's end is seen.
  void Finish(int code, bool orderly = true) {
    if (done_) return;
    done_ = true;
    exitCode_ = code;
    quiet_.Cancel();
    connectTimer_.cancel();
    if (!orderly || !connected_) {
      CloseNow();
      return;
    }
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    lingerTimer_.expires_after(kLinger);
    lingerTimer_.async_wait([this](const std::error_code& ec) {
      if (!ec) CloseNow();
    });
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    lingerTimer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    io_.stop();
  }

  asio::io_context& io_;
  const Options& opt_;
  Printer printer_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer connectTimer_;
  asio::steady_timer lingerTimer_;
  QuietTimer quiet_;
  asio::ip::address bindAddress_;
  std::vector<asio::ip::tcp::endpoint> candidates_;
  std::size_t next_ = 0;
  std::string target_;
  std::string lastError_;
  bool timedOut_ = false;
  bool connected_ = false;

  std::deque<std::string> outbox_;
  std::string wire_;  // the frame being written
  bool writing_ = false;
  bool inputDone_ = false;
  std::string inputError_;  // set by a bad input line
  std::size_t sent_ = 0;

  unsigned char header_[kHeaderSize] = {};
  std::vector<char> body_;
  char drain_[4096];
  std::size_t received_ = 0;

  bool done_ = false;    // the result is decided
  bool closed_ = false;  // the socket is closed and the loop stopped
  int exitCode_ = kExitOk;
};

// Reads standard input line by line on its own thread (a console cannot be
// read asynchronously everywhere) and hands each line to the client.
class InputReader {
 public:
  InputReader(asio::io_context& io, TcpClient& client) : io_(io), client_(client) {}

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // Joins when the reader has ended; a reader still blocked on a console
  // cannot be woken portably, so the caller then exits without joining.
  bool Finished() const { return finished_; }
  void Join() { thread_.join(); }
  void Abandon() { thread_.detach(); }

 private:
  void Run() {
    std::string line;
    std::size_t number = 0;
    while (std::getline(std::cin, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();  // CRLF input
      if (line.size() > kMaxBodySize) {
        const std::string message = "input line " + std::to_string(number) + " is " + std::to_string(line.size()) +
                                    " bytes; a frame body holds at most " + std::to_string(kMaxBodySize) + " bytes";
        asio::post(io_, [this, message] { client_.InputError(message); });
        finished_ = true;
        return;
      }
      asio::post(io_, [this, body = std::move(line)]() mutable { client_.Queue(std::move(body)); });
      line.clear();
    }
    asio::post(io_, [this] { client_.InputDone(); });
    finished_ = true;
  }

  asio::io_context& io_;
  TcpClient& client_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

int RunTcp(const Options& opt, const asio::ip::address& bindAddress) {
  asio::io_context io;
  TcpClient client(io, opt);
  client.SetBindAddress(bindAddress);
  InputReader reader(io, client);
  const bool fromStdin = opt.sends.empty();
  if (!fromStdin) {
    for (const std::string& body : opt.sends) client.Queue(body);
    client.InputDone();
  }
  if (!client.Start()) return client.ExitCode();
  if (fromStdin) reader.Start();
  // Keeps run() going while the reader may still post lines.
  auto guard = asio::make_work_guard(io);
  io.run();
  const int code = client.ExitCode();
  if (fromStdin) {
    if (reader.Finished()) {
      reader.Join();
    } else {
      reader.Abandon();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(code);
    }
  }
  return code;
}

int RunUdp(const Options& opt, const asio::ip::address& bindAddress) {
  asio::io_context io;
  const asio::ip::address address = opt.bind.empty() ? asio::ip::address(asio::ip::address_v4::any()) : bindAddress;
  const asio::ip::udp::endpoint local(address, static_cast<unsigned short>(opt.udpPort));
  asio::ip::udp::socket socket(io);
  std::error_code ec;
  socket.open(local.protocol(), ec);
  // Several listeners may share a broadcast port.
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) {
    Note("cannot listen for UDP on " + ToText(local) + ": " + Describe(ec));
    return kExitNetwork;
  }
  if (opt.verbose) Note("listening for UDP datagrams on " + ToText(socket.local_endpoint(ec)));

  Printer printer(opt);
  QuietTimer quiet(io, opt.waitMs);
  std::vector<char> buffer(kMaxDatagram);
  asio::ip::udp::endpoint sender;
  std::size_t received = 0;
  int code = kExitOk;

  bool finished = false;
  auto finish = [&](int c) {
    if (finished) return;
    finished = true;
    code = c;
    quiet.Cancel();
    std::error_code ignored;
    socket.close(ignored);
    io.stop();
  };
  auto onQuiet = [&] {
    if (TooFew(opt, received)) {
      Note("received " + std::to_string(received) + " of " + std::to_string(opt.count) +
           " datagrams; nothing more within " + std::to_string(opt.waitMs) + " ms");
      finish(kExitTooFew);
    } else {
      finish(kExitOk);
    }
  };
  std::function<void()> receive = [&] {
    socket.async_receive_from(asio::buffer(buffer), sender, [&](const std::error_code& e, std::size_t n) {
      // Closing the socket may complete the pending receive with any error.
      if (finished) return;
      if (e && e != asio::error::message_size) {
        Note("UDP receive failed: " + Describe(e));
        finish(kExitNetwork);
        return;
      }
      printer.Print(buffer.data(), n, ToText(sender));
      ++received;
      if (!TooFew(opt, received) && opt.count > 0) {
        finish(kExitOk);
        return;
      }
      quiet.Restart(onQuiet);
      receive();
    });
  };
  if (opt.waitMs == 0) return kExitOk;
  quiet.Restart(onQuiet);
  receive();
  io.run();
  return code;
}

int Usage(const std::string& message) {
  Note("error: " + message);
  std::fprintf(stderr, "Run with --help for more information.\n");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{
      "Command-line peer for servers that exchange length-prefixed frames: a 4-byte little-endian body length "
      "(at most 8192) followed by the body, in both directions.\n"
      "  netclient [OPTIONS] HOST PORT [--send TEXT]...\n"
      "  netclient [OPTIONS] --udp-listen PORT",
      "netclient"};
  app.add_option("HOST", opt.host, "Server host name or IP address");
  app.add_option("PORT", opt.port, "Server TCP port (1-65535)")->check(CLI::Range(1, 65535));
  app.add_option("-s,--send", opt.sends,
                 "Send TEXT as one frame; repeat for more, sent in order. Without --send every line of standard "
                 "input is sent as one frame (line end removed, CRLF too)")
      ->type_name("TEXT")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("-b,--bind", opt.bind,
                 "Source IP address of the connection (e.g. 127.0.0.5); with --udp-listen, the address to listen on")
      ->type_name("ADDRESS");
  app.add_option("-c,--count", opt.count,
                 "Stop after N received frames (or datagrams); exit 3 if fewer arrive. 0: no limit (default)")
      ->type_name("N")
      ->check(CLI::Range(0, kIntMax));
  app.add_option("-w,--wait", opt.waitMs,
                 "Once everything is sent, stop after MS milliseconds without a received frame (default 2000; "
                 "0 ends right after sending)")
      ->type_name("MS")
      ->check(CLI::Range(0, kIntMax));
  app.add_option("--connect-timeout", opt.connectTimeoutMs, "Give up connecting after MS milliseconds (default 5000)")
      ->type_name("MS")
      ->check(CLI::Range(1, kIntMax));
  app.add_option("-u,--udp-listen", opt.udpPort,
                 "Instead of TCP, print the UDP datagrams that arrive on 0.0.0.0:PORT (0: any free port, shown "
                 "with --verbose)")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  app.add_flag("-x,--hex", opt.hex, "Print each message as hexadecimal bytes (\"68 69\") instead of text");
  app.add_flag("-l,--length", opt.showLength, "Put the body length and a colon before each message (\"2: hi\")");
  app.add_flag("--source", opt.showSource, "Put the sender's ADDRESS:PORT before each message");
  app.add_flag("-v,--verbose", opt.verbose, "Report connection and listening details on standard error");
  app.footer(
      "Output: one line per received message, in the safe form of the library's log: valid UTF-8 is printed as "
      "is, the backslash as \\\\, control bytes and bytes that are not valid UTF-8 as \\xHH, C1 controls, "
      "U+2028, U+2029 and bidirectional controls as \\u{X}; use --hex for exact bytes.\n"
      "Errors go to standard error.\n"
      "Exit status: 0 success; 1 connection or socket failure (refused, unreachable, timed out, closed early, "
      "oversized frame from the peer); 2 bad argument or input line; 3 fewer than --count messages.\n"
      "Examples:\n"
      "  netclient 127.0.0.1 9000 --send hello --send world --count 2\n"
      "  printf 'one\\ntwo\\n' | netclient --bind 127.0.0.5 --hex 127.0.0.1 9000\n"
      "  netclient --udp-listen 9001 --count 1 --wait 10000");

  app.set_version_flag("--version", "netclient " NETCLIENT_VERSION);
  if (const int code = netserver_tools::ParseCommandLine(app, "netclient", argc, argv); code >= 0) return code;

  const bool udp = opt.udpPort >= 0;
  if (udp) {
    if (!opt.host.empty()) return Usage("--udp-listen takes no HOST or PORT");
    if (!opt.sends.empty()) return Usage("--send cannot be used with --udp-listen");
  } else {
    if (opt.host.empty()) return Usage("HOST and PORT are required (or --udp-listen PORT)");
    if (opt.port == 0) return Usage("PORT is required after HOST");
  }
  for (std::size_t i = 0; i < opt.sends.size(); ++i) {
    if (opt.sends[i].size() > kMaxBodySize) {
      return Usage("--send message " + std::to_string(i + 1) + " is " + std::to_string(opt.sends[i].size()) +
                   " bytes; a frame body holds at most " + std::to_string(kMaxBodySize) + " bytes");
    }
  }
  asio::ip::address bindAddress;
  if (!opt.bind.empty()) {
    std::error_code ec;
    bindAddress = asio::ip::make_address(opt.bind, ec);
    if (ec) return Usage("--bind " + opt.bind + ": not an IP address");
  }
  return udp ? RunUdp(opt, bindAddress) : RunTcp(opt, bindAddress);
}
