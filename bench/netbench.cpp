// netbench: a load generator for servers that speak the length-prefixed
// frame (4-byte little-endian body length, then the body) and echo what
// they receive.
//
//   netbench --port P [--mode pingpong|flood|open|connect|idle|wait] [options]
//
// open is open-loop load: every connection sends at a fixed rate whatever
// the server does, and a frame's round trip counts from the time it was
// due to be sent, so a server that stalls shows the stall in every frame
// that waited for it. pingpong and flood are closed-loop: a frame goes out
// when an echo comes back.
//
// Every connection binds its own loopback source address, because the
// server under test keeps one connection per client IP:
//   steady connections: 127.N.{1 + i/250}.{1 + i%250}   (N = --src-net, default 0)
//   connect mode:       a fresh 127.a.b.c (a >= 1) for every cycle
//
// Every echoed byte is checked against what was sent; mismatches, early
// closes, lost frames and connect failures count as errors, and the exit
// status is 1 when there was any error or nothing was measured.
//
// Linux only (epoll). No dependency beyond the C++17 standard library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/CommandLine.h"

namespace {

constexpr std::uint32_t kMaxBody = 8192;
constexpr std::uint32_t kHeader = 4;
constexpr int kMaxInflight = 256;          // ring of send time stamps
constexpr std::size_t kBlockSpan = 65536;  // distinct payload offsets
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::uint32_t kTimerTag = UINT32_MAX;  // epoll tag of a worker's timer

// ---------------------------------------------------------------- clock

std::uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// ------------------------------------------------------------ histogram
// Log-linear buckets over nanoseconds: exact below 128 ns, then 64 buckets
// per power of two (under 1.6 % relative error).

class Histogram {
 public:
  static constexpr int kBuckets = 128 + 58 * 64;

  Histogram() : counts_(kBuckets, 0) {}

  static int Index(std::uint64_t v) {
    if (v < 128) return static_cast<int>(v);
    const int msb = 63 - __builtin_clzll(v);
    const int shift = msb - 6;
    const int mantissa = static_cast<int>(v >> shift);  // 64..127
    return 128 + (shift - 1) * 64 + (mantissa - 64);
  }
  static double Mid(int idx) {
    if (idx < 128) return idx;
    const int shift = (idx - 128) / 64 + 1;
    const std::uint64_t m = static_cast<std::uint64_t>((idx - 128) % 64 + 64);
    const double lo = static_cast<double>(m << shift);
    const double hi = static_cast<double>(((m + 1) << shift) - 1);
    return (lo + hi) / 2;
  }

  void Record(std::uint64_t v) {
    ++counts_[static_cast<std::size_t>(Index(v))];
    ++total_;
    sum_ += static_cast<double>(v);
    if (v < min_) min_ = v;
    if (v > max_) max_ = v;
  }
  void Merge(const Histogram& o) {
    for (int i = 0; i < kBuckets; ++i) counts_[static_cast<std::size_t>(i)] += o.counts_[static_cast<std::size_t>(i)];
    total_ += o.total_;
    sum_ += o.sum_;
    min_ = std::min(min_, o.min_);
    max_ = std::max(max_, o.max_);
  }
  // Value at quantile q (0..1), clamped to the observed range.
  double Quantile(double q) const {
    if (total_ == 0) return 0;
    std::uint64_t want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
    if (want < 1) want = 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[static_cast<std::size_t>(i)];
      if (seen >= want) {
        double v = Mid(i);
        v = std::max(v, static_cast<double>(min_));
        v = std::min(v, static_cast<double>(max_));
        return v;
      }
    }
    return static_cast<double>(max_);
  }
  std::uint64_t Total() const { return total_; }
  double Mean() const { return total_ ? sum_ / static_cast<double>(total_) : 0; }
  std::uint64_t Min() const { return total_ ? min_ : 0; }
  std::uint64_t Max() const { return max_; }

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  double sum_ = 0;
  std::uint64_t min_ = UINT64_MAX;
  std::uint64_t max_ = 0;
};

// -------------------------------------------------------------- options

enum class Mode { PingPong, Flood, Open, Connect, Idle, Wait };

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  Mode mode = Mode::PingPong;
  std::string modeName = "pingpong";
  int conns = 1;
  int size = 64;
  int inflight = 0;           // 0: 1 for pingpong, 8 for flood, 64 for open
  bool perFrameSend = false;  // one send() per frame instead of one per batch of ready frames
  double rate = 0;            // open mode: frames per second per connection
  int serverPid = 0;          // whose CPU time to read at the window's ends (0: none)
  double duration = 5;
  bool durationGiven = false;
  std::uint64_t count = 0;
  double warmup = 0;
  int threads = 0;
  int frames = 1;  // connect mode: round trips per connection
  double connectTimeout = 10;
  double drain = 3;
  int srcNet = 0;
  bool textPayload = false;
  int progress = -1;  // -1: when stderr is a terminal
  std::string json;
  std::string label;
  std::string readyFile;
};

// Reads the command line into `o`. Returns -1 to go on, or the exit status
// (0 after --help, 2 for a bad argument, with the error on stderr).
int ParseArgs(int argc, char** argv, Options& o) {
  CLI::App app{
      "Load generator for servers of length-prefixed frames (loopback only).\n"
      "idle mode: hold the connections for --duration, or until SIGINT/SIGTERM (a normal end).\n"
      "wait mode: connect from 127.0.0.1 until it succeeds, for at most --duration.",
      "netbench"};
  app.add_option("--host", o.host, "Server IPv4 address (default 127.0.0.1; loopback only)");
  app.add_option("--port", o.port, "Server TCP port")->required()->check(CLI::Range(1, 65535));
  app.add_option("--mode", o.modeName, "pingpong | flood | open | connect | idle | wait (default pingpong)")
      ->check(CLI::IsMember({"pingpong", "flood", "open", "connect", "idle", "wait"}));
  app.add_option("--conns", o.conns, "Connections (connect mode: concurrent cycles) (default 1)")
      ->check(CLI::Range(1, 62500));
  app.add_option("--size", o.size, "Body bytes per frame (default 64)")
      ->check(CLI::Range(2, static_cast<int>(kMaxBody)));
  app.add_option("--inflight", o.inflight,
                 "Frames in flight per connection (flood: default 8; open: at most, default 64)")
      ->check(CLI::Range(1, kMaxInflight));
  std::string send = "coalesced";
  app.add_option("--send", send,
                 "coalesced | per-frame: frames ready at once go out in one send, or each in its own "
                 "(pingpong, flood, open; default coalesced)")
      ->check(CLI::IsMember({"coalesced", "per-frame"}));
  app.add_option("--rate", o.rate, "Open mode: frames per second per connection (required there)")
      ->check(CLI::Range(1e-9, 1e7));
  app.add_option("--server-pid", o.serverPid, "Read that process's CPU time at the start and end of the window")
      ->check(CLI::Range(1, 1 << 30));
  app.add_option("--duration", o.duration, "Measured seconds (default 5; with --count: time limit, default 60)")
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--count", o.count, "Stop after M messages (connect mode: M cycles)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1000000000000}));
  app.add_option("--warmup", o.warmup, "Unmeasured seconds before the measurement (default 0)")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--threads", o.threads, "Worker threads (default min(4, max(1, cores/2)))")->check(CLI::Range(1, 256));
  app.add_option("--frames", o.frames, "Connect mode: round trips per connection (default 1; 0 = none)")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--connect-timeout", o.connectTimeout, "Seconds (default 10)")->check(CLI::Range(0.001, 600.0));
  app.add_option("--drain", o.drain, "Grace seconds for the last echoes (default 3)")->check(CLI::Range(0.0, 600.0));
  app.add_option("--src-net", o.srcNet, "Second octet of the steady source addresses (default 0)")
      ->check(CLI::Range(0, 255));
  std::string payload = "binary";
  app.add_option("--payload", payload, "binary | text (default binary)")->check(CLI::IsMember({"binary", "text"}));
  app.add_option("--json", o.json, "Write the JSON result there (default stdout)");
  app.add_option("--label", o.label, "Copied into the JSON result");
  app.add_option("--ready-file", o.readyFile, "Idle mode: created once every connection has echoed once");
  app.add_flag_callback(
      "--progress", [&o] { o.progress = 1; }, "Progress line on stderr (default: when a tty)");
  app.add_flag_callback(
      "--no-progress", [&o] { o.progress = 0; }, "No progress line");
  if (const int code = netserver_tools::ParseCommandLine(app, "netbench", argc, argv); code >= 0) return code;

  o.durationGiven = app.count("--duration") > 0;
  o.textPayload = payload == "text";
  o.perFrameSend = send == "per-frame";
  o.mode = o.modeName == "flood"     ? Mode::Flood
           : o.modeName == "open"    ? Mode::Open
           : o.modeName == "connect" ? Mode::Connect
           : o.modeName == "idle"    ? Mode::Idle
           : o.modeName == "wait"    ? Mode::Wait
                                     : Mode::PingPong;
  in_addr host{};
  if (inet_pton(AF_INET, o.host.c_str(), &host) != 1 || (ntohl(host.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "netbench: --host must be an IPv4 loopback address (127.0.0.0/8)\n");
    return netserver_tools::kExitUsage;
  }
  const bool streams = o.mode == Mode::Flood || o.mode == Mode::Open;
  if (o.inflight == 0) o.inflight = o.mode == Mode::Flood ? 8 : o.mode == Mode::Open ? 64 : 1;
  if (!streams && o.inflight != 1) {
    std::fprintf(stderr, "netbench: --inflight applies to flood and open mode only\n");
    return netserver_tools::kExitUsage;
  }
  if ((o.mode == Mode::Open) != (o.rate > 0)) {
    std::fprintf(stderr, "netbench: open mode needs --rate, and --rate applies to open mode only\n");
    return netserver_tools::kExitUsage;
  }
  if (o.perFrameSend && !streams && o.mode != Mode::PingPong) {
    std::fprintf(stderr, "netbench: --send applies to pingpong, flood and open mode only\n");
    return netserver_tools::kExitUsage;
  }
  if (o.mode == Mode::Open && o.count > 0) {
    std::fprintf(stderr, "netbench: open mode runs for --duration, not --count\n");
    return netserver_tools::kExitUsage;
  }
  if (o.count > 0 && o.warmup > 0) {
    std::fprintf(stderr, "netbench: --count and --warmup exclude each other\n");
    return netserver_tools::kExitUsage;
  }
  if (o.count > 0 && !o.durationGiven) o.duration = 60;
  if (o.threads == 0) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    o.threads = static_cast<int>(std::min(4u, std::max(1u, hw / 2)));
  }
  o.threads = std::min(o.threads, o.conns);
  return -1;
}

// -------------------------------------------------------- shared state

enum Phase : int { kConnecting = 0, kRunning = 1, kDraining = 2, kStopped = 3 };

struct Shared {
  const Options* opt = nullptr;
  std::vector<unsigned char> block;  // payload source, kBlockSpan + kMaxBody bytes
  in_addr_t serverAddr = 0;
  std::atomic<int> phase{kConnecting};
  std::atomic<std::uint64_t> windowStart{0};  // ns; completions before it are not counted
  std::atomic<std::uint64_t> windowEnd{UINT64_MAX};
  std::atomic<std::uint64_t> issued{0};  // count mode budget
  std::atomic<std::uint64_t> nextCycleAddr{0};
};

struct alignas(64) WorkerStats {
  // Read by the main thread while running (progress, count mode).
  std::atomic<std::uint64_t> completed{0};  // in the window
  std::atomic<std::uint64_t> connected{0};  // steady modes: connections open
  std::atomic<std::uint64_t> failedConnects{0};
  std::atomic<std::uint64_t> idleReady{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> drained{false};
  // Read by the main thread after join.
  std::uint64_t bytes = 0;  // echoed body bytes in the window
  std::uint64_t lastCompletion = 0;
  std::uint64_t allCompleted = 0;  // including warm-up and drain
  std::uint64_t errMismatch = 0, errClosed = 0, errLost = 0, errIo = 0, errConnect = 0;
  std::uint64_t sendCalls = 0, framesSent = 0;  // whole run
  std::string firstError;
  Histogram hist;
  Histogram lag;  // open mode: from a frame's due time to its send, in the window
};

struct Conn {
  int fd = -1;
  std::uint32_t id = 0;  // steady: connection index; connect mode: slot index
  bool open = false;     // connected and usable
  bool connecting = false;
  bool writable = false;
  std::uint64_t txSeq = 0, rxSeq = 0;
  std::uint32_t rxOff = 0;
  std::uint64_t budget = 0;  // frames this connection may still issue (idle, connect modes)
  std::vector<unsigned char> tx;
  std::size_t txOff = 0;
  std::uint64_t connectStart = 0;
  std::uint64_t cycleAddr = 0;
  bool restart = false;                // connect mode: start the next cycle from the loop
  std::uint64_t nextDue = 0;           // open mode: when the next frame is due to be sent
  std::uint64_t sentAt[kMaxInflight];  // when each frame went out (open mode: was due)
};

in_addr_t SteadySource(int net, std::uint32_t i) {
  const std::uint32_t a = (127u << 24) | (static_cast<std::uint32_t>(net) << 16) | ((1 + i / 250) << 8) | (1 + i % 250);
  return htonl(a);
}
in_addr_t CycleSource(std::uint64_t j) {
  const std::uint64_t idx = j % (250ull * 250 * 250);
  const std::uint32_t a = (127u << 24) | static_cast<std::uint32_t>((1 + idx / 62500) << 16) |
                          static_cast<std::uint32_t>((1 + (idx / 250) % 250) << 8) |
                          static_cast<std::uint32_t>(1 + idx % 250);
  return htonl(a);
}

std::string AddrText(in_addr_t a) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr x{};
  x.s_addr = a;
  inet_ntop(AF_INET, &x, buf, sizeof(buf));
  return buf;
}

// ---------------------------------------------------------------- worker

class Worker {
 public:
  Worker(Shared& sh, WorkerStats& st, std::vector<std::uint32_t> ids)
      : sh_(sh), st_(st), o_(*sh.opt), frameLen_(kHeader + static_cast<std::uint32_t>(o_.size)) {
    header_[0] = static_cast<unsigned char>(o_.size & 0xff);
    header_[1] = static_cast<unsigned char>((o_.size >> 8) & 0xff);
    header_[2] = 0;
    header_[3] = 0;
    conns_.resize(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) conns_[k].id = ids[k];
    buf_.resize(kReadChunk);
  }
  ~Worker() {
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    if (timer_ >= 0) ::close(timer_);
    if (ep_ >= 0) ::close(ep_);
  }

  void Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      Error(st_.errIo, "epoll_create1: " + std::string(std::strerror(errno)));
      st_.drained = true;
      return;
    }
    if (o_.mode == Mode::Open && !StartTimer()) {
      st_.drained = true;
      return;
    }
    if (o_.mode != Mode::Connect)
      for (auto& c : conns_) StartConnect(c, SteadySource(o_.srcNet, c.id));

    bool started = false, draining = false;
    std::vector<epoll_event> events(1024);
    for (;;) {
      const int phase = sh_.phase.load(std::memory_order_acquire);
      if (phase == kStopped) break;
      if (phase >= kRunning && !started) {
        started = true;
        OnStart();
      }
      if (phase == kDraining && !draining) draining = true;
      if (started && !draining && NowNs() >= sh_.windowEnd.load(std::memory_order_relaxed)) draining = true;
      draining_ = draining;
      if (o_.mode == Mode::Open && started) PaceAll();
      if (draining && !st_.drained.load(std::memory_order_relaxed) && Outstanding() == 0) st_.drained = true;
      if (o_.mode == Mode::Connect && started) {
        CheckCycleTimeouts();
        if (pendingRestarts_) {
          // Restarted here rather than from the failure itself, so that a
          // server that refuses every connection costs a loop, not a stack.
          pendingRestarts_ = false;
          for (auto& c : conns_)
            if (c.restart) {
              c.restart = false;
              NextCycle(c);
            }
        }
      }

      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), pendingRestarts_ ? 1 : 5);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error(st_.errIo, "epoll_wait: " + std::string(std::strerror(errno)));
        break;
      }
      for (int k = 0; k < n; ++k) {
        if (events[k].data.u32 == kTimerTag) {
          // Only wakes the loop, which paces every connection.
          std::uint64_t expirations = 0;
          const ssize_t r = ::read(timer_, &expirations, sizeof(expirations));
          (void)r;
          timerDue_ = 0;
          continue;
        }
        Conn& c = conns_[events[k].data.u32];
        const std::uint32_t ev = events[k].events;
        if (c.fd < 0) continue;
        if (c.connecting) {
          if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) FinishConnect(c);
          if (c.fd < 0 || c.connecting) continue;
        }
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) OnReadable(c);
        if (c.fd >= 0 && (ev & EPOLLOUT)) {
          c.writable = true;
          Flush(c);
        }
      }
    }
    // Whatever is still outstanding now is lost.
    const std::uint64_t lost = Outstanding();
    if (lost > 0) {
      st_.errLost += lost;
      st_.errors += lost;
      if (st_.firstError.empty())
        st_.firstError = std::to_string(lost) + " frame(s) or cycle(s) not completed before the drain deadline";
    }
  }

 private:
  void Error(std::uint64_t& kind, const std::string& what) {
    ++kind;
    st_.errors.fetch_add(1, std::memory_order_relaxed);
    if (st_.firstError.empty()) st_.firstError = what;
  }

  std::uint64_t Outstanding() const {
    std::uint64_t n = 0;
    for (const auto& c : conns_) {
      if (o_.mode == Mode::Connect) {
        if (c.fd >= 0) ++n;  // a cycle in progress
      } else if (c.fd >= 0) {
        n += c.txSeq - c.rxSeq + Unqueued(c);
      }
    }
    return n;
  }

  // Open mode: frames due before the window's end that are not queued yet.
  std::uint64_t Unqueued(const Conn& c) const {
    const std::uint64_t end = sh_.windowEnd.load(std::memory_order_relaxed);
    if (o_.mode != Mode::Open || c.nextDue >= end) return 0;
    return (end - c.nextDue + interval_ - 1) / interval_;
  }

  bool StartTimer() {
    // The default slack of 50 us would delay every due frame by up to that.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    interval_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(1e9 / o_.rate));
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = kTimerTag;
    if (timer_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &ev) != 0) {
      Error(st_.errIo, "timerfd: " + std::string(std::strerror(errno)));
      return false;
    }
    return true;
  }

  // Open mode: queues and sends what is due on every connection, then sets
  // the timer to the next due frame. A connection at its --inflight limit
  // waits for an echo (FrameDone paces it again); its frames keep their
  // due times meanwhile, so the wait is part of their round trip.
  void PaceAll() {
    const std::uint64_t now = NowNs();
    const std::uint64_t end = sh_.windowEnd.load(std::memory_order_relaxed);
    std::uint64_t next = UINT64_MAX;
    for (auto& c : conns_) {
      if (!c.open) continue;
      Pace(c, now);
      if (c.fd < 0) continue;
      if (c.nextDue < end && c.txSeq - c.rxSeq < static_cast<std::uint64_t>(o_.inflight))
        next = std::min(next, c.nextDue);
    }
    if (next == UINT64_MAX || next == timerDue_) return;
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(next / 1000000000ull);
    at.it_value.tv_nsec = static_cast<long>(next % 1000000000ull);
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr);
    timerDue_ = next;
  }

  void Pace(Conn& c, std::uint64_t now) {
    const std::uint64_t end = sh_.windowEnd.load(std::memory_order_relaxed);
    while (c.nextDue <= now && c.nextDue < end && c.txSeq - c.rxSeq < static_cast<std::uint64_t>(o_.inflight)) {
      QueueFrame(c, c.nextDue);
      c.nextDue += interval_;
      if (o_.perFrameSend) Flush(c);
      if (c.fd < 0) return;
    }
    Flush(c);
  }

  const unsigned char* Body(std::uint32_t connId, std::uint64_t seq) const {
    std::uint64_t h = seq * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(connId) * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 29;
    return sh_.block.data() + (h % kBlockSpan);
  }

  void StartConnect(Conn& c, in_addr_t source) {
    c.rxSeq = c.txSeq = 0;
    c.rxOff = 0;
    c.tx.clear();
    c.txOff = 0;
    c.open = false;
    c.writable = false;
    c.connectStart = NowNs();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ConnectFailed(c, "socket: " + std::string(std::strerror(errno)));
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
#ifdef IP_BIND_ADDRESS_NO_PORT
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
#endif
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = source;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
      const std::string e = "bind " + AddrText(source) + ": " + std::strerror(errno);
      ::close(fd);
      ConnectFailed(c, e);
      return;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = sh_.serverAddr;
    dst.sin_port = htons(static_cast<std::uint16_t>(o_.port));
    c.fd = fd;
    c.connecting = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u32 = static_cast<std::uint32_t>(&c - conns_.data());
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const std::string e = "epoll_ctl: " + std::string(std::strerror(errno));
      ::close(fd);
      c.fd = -1;
      c.connecting = false;
      ConnectFailed(c, e);
      return;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0 && errno != EINPROGRESS) {
      const std::string e = "connect from " + AddrText(source) + ": " + std::strerror(errno);
      CloseConn(c);
      ConnectFailed(c, e);
      return;
    }
  }

  void ConnectFailed(Conn& c, const std::string& why) {
    Error(st_.errConnect, why);
    if (o_.mode != Mode::Connect) {
      st_.failedConnects.fetch_add(1, std::memory_order_relaxed);
    } else {
      ScheduleRestart(c);  // keep the slot busy; the error is counted
    }
  }

  void FinishConnect(Conn& c) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      CloseConn(c);
      ConnectFailed(c, "connect: " + std::string(std::strerror(err)));
      return;
    }
    c.connecting = false;
    c.open = true;
    c.writable = true;
    if (o_.mode == Mode::Connect) {
      c.budget = static_cast<std::uint64_t>(o_.frames);
      if (c.budget == 0) {
        CompleteCycle(c);
        return;
      }
      Issue(c, 1);
      Flush(c);
    } else {
      st_.connected.fetch_add(1, std::memory_order_relaxed);
      if (sh_.phase.load(std::memory_order_acquire) >= kRunning) {
        // Too late: the run started without it.
        CloseConn(c);
        Error(st_.errConnect, "connection established after the connect deadline");
      }
    }
  }

  void OnStart() {
    if (o_.mode == Mode::Connect) {
      for (auto& c : conns_) NextCycle(c);
      return;
    }
    for (auto& c : conns_) {
      if (c.fd < 0) continue;
      if (!c.open) {
        CloseConn(c);
        Error(st_.errConnect, "connect did not finish before the connect deadline");
        continue;
      }
      if (o_.mode == Mode::Open) {
        // Connections start spread over one interval rather than in step.
        c.nextDue = NowNs() + (static_cast<std::uint64_t>(c.id) * 0x9E3779B97F4A7C15ull >> 11) % interval_;
        continue;
      }
      if (o_.mode == Mode::Idle) c.budget = 1;
      Issue(c, o_.inflight);
      Flush(c);
    }
  }

  bool MayIssue(Conn& c) {
    // A connect cycle that has started is finished even while draining.
    if (draining_ && o_.mode != Mode::Connect) return false;
    if (o_.mode == Mode::Idle || o_.mode == Mode::Connect) {
      if (c.budget == 0) return false;
    }
    if (o_.count > 0 && o_.mode != Mode::Connect && sh_.issued.fetch_add(1, std::memory_order_relaxed) >= o_.count)
      return false;
    return true;
  }

  // Queues up to `n` new frames, keeping at most --inflight outstanding.
  void Issue(Conn& c, int n) {
    for (int k = 0; k < n; ++k) {
      if (c.txSeq - c.rxSeq >= static_cast<std::uint64_t>(o_.inflight)) return;
      if (!MayIssue(c)) return;
      if (o_.mode == Mode::Idle || o_.mode == Mode::Connect) --c.budget;
      QueueFrame(c, NowNs());
      if (o_.perFrameSend) Flush(c);
      if (c.fd < 0) return;
    }
  }

  // Appends the next frame to the connection's output; `stamp` is where its
  // round trip starts.
  void QueueFrame(Conn& c, std::uint64_t stamp) {
    const std::size_t at = c.tx.size();
    c.tx.resize(at + frameLen_);
    std::memcpy(&c.tx[at], header_, kHeader);
    std::memcpy(&c.tx[at + kHeader], Body(c.id, c.txSeq), static_cast<std::size_t>(o_.size));
    c.sentAt[c.txSeq % kMaxInflight] = stamp;
    ++c.txSeq;
    ++st_.framesSent;
    if (o_.mode == Mode::Open && InWindow(stamp)) st_.lag.Record(NowNs() - stamp);
  }

  // Writes the queued output. With --send per-frame every call ends at a
  // frame boundary: the output always starts at one and holds whole frames.
  void Flush(Conn& c) {
    while (c.writable && c.txOff < c.tx.size()) {
      std::size_t len = c.tx.size() - c.txOff;
      if (o_.perFrameSend) len = std::min<std::size_t>(len, frameLen_ - c.txOff % frameLen_);
      ++st_.sendCalls;
      const ssize_t w = ::send(c.fd, c.tx.data() + c.txOff, len, MSG_NOSIGNAL);
      if (w > 0) {
        c.txOff += static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.writable = false;
      } else {
        Broken(c, st_.errIo, "send: " + std::string(std::strerror(errno)));
        return;
      }
    }
    if (c.txOff == c.tx.size()) {
      c.tx.clear();
      c.txOff = 0;
    }
  }

  void OnReadable(Conn& c) {
    for (;;) {
      const ssize_t r = ::recv(c.fd, buf_.data(), buf_.size(), 0);
      if (r > 0) {
        if (!Consume(c, buf_.data(), static_cast<std::size_t>(r))) return;
        if (c.fd < 0) return;
        Flush(c);  // coalesced: the frames that this read's echoes released
        if (c.fd < 0) return;
        continue;
      }
      if (r == 0) {
        if (c.txSeq != c.rxSeq || c.rxOff != 0 || o_.mode == Mode::Connect || !draining_)
          Broken(c, st_.errClosed,
                 "connection from " + std::to_string(c.id) + " closed by the server with " +
                     std::to_string(c.txSeq - c.rxSeq) + " frame(s) outstanding");
        else
          CloseConn(c);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Broken(c, st_.errIo, "recv: " + std::string(std::strerror(errno)));
      return;
    }
  }

  // Checks received bytes against the expected echo; completes frames.
  bool Consume(Conn& c, const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (c.rxSeq == c.txSeq) {
        Broken(c, st_.errMismatch, "received " + std::to_string(n) + " byte(s) beyond the frames sent");
        return false;
      }
      std::size_t take;
      bool ok;
      if (c.rxOff < kHeader) {
        take = std::min<std::size_t>(n, kHeader - c.rxOff);
        ok = std::memcmp(p, header_ + c.rxOff, take) == 0;
      } else {
        take = std::min<std::size_t>(n, frameLen_ - c.rxOff);
        ok = std::memcmp(p, Body(c.id, c.rxSeq) + (c.rxOff - kHeader), take) == 0;
      }
      if (!ok) {
        Broken(c, st_.errMismatch,
               "echo mismatch in frame " + std::to_string(c.rxSeq) + " near byte " + std::to_string(c.rxOff));
        return false;
      }
      p += take;
      n -= take;
      c.rxOff += static_cast<std::uint32_t>(take);
      if (c.rxOff == frameLen_) {
        c.rxOff = 0;
        FrameDone(c);
        if (c.fd < 0) return false;
      }
    }
    return true;
  }

  void FrameDone(Conn& c) {
    const std::uint64_t now = NowNs();
    const std::uint64_t sent = c.sentAt[c.rxSeq % kMaxInflight];
    ++c.rxSeq;
    if (o_.mode != Mode::Connect) ++st_.allCompleted;
    if (o_.mode == Mode::Idle) {
      if (c.rxSeq == 1) st_.idleReady.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (o_.mode == Mode::Connect) {
      if (c.rxSeq == static_cast<std::uint64_t>(o_.frames)) {
        CompleteCycle(c);
      } else {
        Issue(c, 1);
        Flush(c);
      }
      return;
    }
    // Open mode counts the frames due inside the window, whenever they
    // come back; closed-loop modes the echoes that arrive inside it.
    if (InWindow(o_.mode == Mode::Open ? sent : now)) {
      st_.hist.Record(now - sent);
      st_.bytes += static_cast<std::uint64_t>(o_.size);
      st_.lastCompletion = now;
      st_.completed.fetch_add(1, std::memory_order_relaxed);
    }
    // Coalesced sends wait for the end of the read (OnReadable flushes).
    if (o_.mode == Mode::Open) {
      const std::uint64_t end = sh_.windowEnd.load(std::memory_order_relaxed);
      if (c.nextDue <= now && c.nextDue < end) {
        QueueFrame(c, c.nextDue);
        c.nextDue += interval_;
        if (o_.perFrameSend) Flush(c);
      }
    } else {
      Issue(c, 1);
    }
  }

  bool InWindow(std::uint64_t t) const {
    return t >= sh_.windowStart.load(std::memory_order_relaxed) && t < sh_.windowEnd.load(std::memory_order_relaxed);
  }

  void CompleteCycle(Conn& c) {
    const std::uint64_t now = NowNs();
    ::close(c.fd);
    c.fd = -1;
    c.open = false;
    ++st_.allCompleted;
    if (InWindow(now)) {
      st_.hist.Record(now - c.connectStart);
      st_.bytes += static_cast<std::uint64_t>(o_.size) * static_cast<std::uint64_t>(o_.frames);
      st_.lastCompletion = now;
      st_.completed.fetch_add(1, std::memory_order_relaxed);
    }
    NextCycle(c);
  }

  void NextCycle(Conn& c) {
    if (draining_) return;
    if (o_.count > 0 && sh_.issued.fetch_add(1, std::memory_order_relaxed) >= o_.count) return;
    c.cycleAddr = sh_.nextCycleAddr.fetch_add(1, std::memory_order_relaxed);
    StartConnect(c, CycleSource(c.cycleAddr));
  }

  void CheckCycleTimeouts() {
    const std::uint64_t now = NowNs();
    if (now < nextTimeoutCheck_) return;
    nextTimeoutCheck_ = now + 100000000ull;
    const std::uint64_t limit = static_cast<std::uint64_t>(o_.connectTimeout * 1e9);
    for (auto& c : conns_) {
      if (c.fd >= 0 && now - c.connectStart > limit) {
        Broken(c, st_.errConnect, "cycle from " + AddrText(CycleSource(c.cycleAddr)) + " timed out");
      }
    }
  }

  // Counts an error and drops the connection (connect mode: starts the next cycle).
  void Broken(Conn& c, std::uint64_t& kind, const std::string& why) {
    Error(kind, why);
    CloseConn(c);
    if (o_.mode == Mode::Connect) ScheduleRestart(c);
  }

  void ScheduleRestart(Conn& c) {
    if (draining_) return;
    c.restart = true;
    pendingRestarts_ = true;
  }

  void CloseConn(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);  // closing removes it from the epoll set
    c.fd = -1;
    c.open = false;
    c.connecting = false;
    c.tx.clear();
    c.txOff = 0;
    c.rxSeq = c.txSeq;
  }

  Shared& sh_;
  WorkerStats& st_;
  const Options& o_;
  const std::uint32_t frameLen_;
  unsigned char header_[kHeader];
  std::vector<Conn> conns_;
  std::vector<unsigned char> buf_;
  int ep_ = -1;
  int timer_ = -1;              // open mode: wakes the loop when the next frame is due
  std::uint64_t timerDue_ = 0;  // what the timer is set to (0: not set)
  std::uint64_t interval_ = 1;  // open mode: ns between a connection's frames
  bool draining_ = false;
  bool pendingRestarts_ = false;
  std::uint64_t nextTimeoutCheck_ = 0;
};

// ------------------------------------------------------------------ main

volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

void RaiseFdLimit(int needed) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t want = static_cast<rlim_t>(needed) + 64;
  if (rl.rlim_cur >= want) return;
  if (rl.rlim_max < want) {
    // Allowed with the privilege to raise resource limits; else the soft
    // limit goes as far as the hard one below.
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  rl.rlim_cur = std::min(rl.rlim_max, std::max(want, rl.rlim_cur));
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want)
    std::fprintf(stderr, "netbench: warning: only %llu file descriptors allowed, %llu wanted\n",
                 static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(want));
}

int WaitMode(const Options& o, in_addr_t server) {
  const std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(o.duration * 1e9);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = server;
    dst.sin_port = htons(static_cast<std::uint16_t>(o.port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0;
    ::close(fd);
    if (ok) return 0;
    if (NowNs() >= deadline || interrupted) {
      std::fprintf(stderr, "netbench: nothing accepts on %s:%d\n", o.host.c_str(), o.port);
      return 1;
    }
    usleep(20000);
  }
}

// utime + stime of a process in seconds, or -1 when it cannot be read.
double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');  // the command name may hold spaces
  if (paren == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // After the name: state, then fields 4..13, then utime and stime.
  if (std::sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20) {
      char b[8];
      std::snprintf(b, sizeof(b), "\\u%04x", u);
      out += b;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int code = ParseArgs(argc, argv, o); code >= 0) return code;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  Shared sh;
  sh.opt = &o;
  in_addr server{};
  inet_pton(AF_INET, o.host.c_str(), &server);
  sh.serverAddr = server.s_addr;
  if (o.mode == Mode::Wait) return WaitMode(o, sh.serverAddr);

  RaiseFdLimit(o.conns + 16);
  const bool progress = o.progress == 1 || (o.progress == -1 && isatty(STDERR_FILENO));

  // Payload source: a fixed pseudo-random block (binary: any byte value,
  // zeros included; text: printable ASCII only).
  sh.block.resize(kBlockSpan + kMaxBody);
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (auto& b : sh.block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = o.textPayload ? static_cast<unsigned char>(0x21 + (x >> 24) % 94) : static_cast<unsigned char>(x >> 24);
  }

  std::vector<std::unique_ptr<WorkerStats>> stats;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    std::vector<std::uint32_t> ids;
    for (int i = t; i < o.conns; i += o.threads) ids.push_back(static_cast<std::uint32_t>(i));
    stats.push_back(std::make_unique<WorkerStats>());
    workers.push_back(std::make_unique<Worker>(sh, *stats.back(), std::move(ids)));
  }
  auto sum = [&](std::atomic<std::uint64_t> WorkerStats::*field) {
    std::uint64_t s = 0;
    for (auto& st : stats) s += ((*st).*field).load(std::memory_order_relaxed);
    return s;
  };

  const std::uint64_t tBegin = NowNs();
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });

  // Connect phase (steady modes): wait for every connection to finish.
  const std::uint64_t connectDeadline = tBegin + static_cast<std::uint64_t>(o.connectTimeout * 1e9);
  if (o.mode != Mode::Connect) {
    while (!interrupted &&
           sum(&WorkerStats::connected) + sum(&WorkerStats::failedConnects) < static_cast<std::uint64_t>(o.conns) &&
           NowNs() < connectDeadline)
      usleep(2000);
  }
  const std::uint64_t tConnected = NowNs();
  const std::uint64_t t0 = tConnected;
  const std::uint64_t wStart = t0 + static_cast<std::uint64_t>(o.warmup * 1e9);
  const std::uint64_t wEnd = wStart + static_cast<std::uint64_t>(o.duration * 1e9);
  sh.windowStart.store(wStart);
  sh.windowEnd.store(o.count > 0 || o.mode == Mode::Idle ? UINT64_MAX : wEnd);
  sh.phase.store(kRunning, std::memory_order_release);

  bool readyWritten = false;
  std::uint64_t lastProgress = 0, lastCompleted = 0, lastProgressT = t0;
  std::uint64_t tEnd = 0;
  double cpuStart = -1;  // the server's CPU seconds when the window opened
  for (;;) {
    const std::uint64_t now = NowNs();
    const std::uint64_t done = sum(&WorkerStats::completed);
    if (o.serverPid > 0 && cpuStart < 0 && now >= wStart) cpuStart = ProcessCpuSeconds(o.serverPid);
    if (interrupted) break;
    if (o.count > 0 && done >= o.count) break;
    if (o.mode == Mode::Idle && !readyWritten &&
        sum(&WorkerStats::idleReady) + sum(&WorkerStats::errors) >= static_cast<std::uint64_t>(o.conns)) {
      readyWritten = true;
      if (!o.readyFile.empty()) {
        if (FILE* f = std::fopen(o.readyFile.c_str(), "w")) {
          std::fprintf(f, "%" PRIu64 " ready, %" PRIu64 " errors\n", sum(&WorkerStats::idleReady),
                       sum(&WorkerStats::errors));
          std::fclose(f);
        }
      }
    }
    if (now >= wEnd) break;
    if (progress && now - lastProgress >= 250000000ull) {
      const double rate = static_cast<double>(done - lastCompleted) / (static_cast<double>(now - lastProgressT) / 1e9);
      std::fprintf(stderr, "\r%-8s %5.1f/%.1f s  %10.0f %s/s  errors %" PRIu64 "   ", o.modeName.c_str(),
                   static_cast<double>(now - t0) / 1e9, (o.warmup + o.duration), o.mode == Mode::Idle ? 0.0 : rate,
                   o.mode == Mode::Connect ? "conn" : "msg", sum(&WorkerStats::errors));
      lastProgress = now;
      lastCompleted = done;
      lastProgressT = now;
    }
    std::uint64_t nap = o.count > 0 ? 1000000ull : 10000000ull;
    if (o.serverPid > 0 && cpuStart < 0 && wStart > now) nap = std::min(nap, wStart - now);
    usleep(static_cast<useconds_t>(nap / 1000));
  }
  tEnd = NowNs();
  const double cpuEnd = o.serverPid > 0 && cpuStart >= 0 ? ProcessCpuSeconds(o.serverPid) : -1;
  if (o.count > 0 || o.mode == Mode::Idle || interrupted) sh.windowEnd.store(tEnd);
  sh.phase.store(kDraining, std::memory_order_release);
  const std::uint64_t drainDeadline = NowNs() + static_cast<std::uint64_t>(o.drain * 1e9);
  for (;;) {
    bool all = true;
    for (auto& st : stats) all = all && st->drained.load();
    if (all || NowNs() >= drainDeadline) break;
    usleep(1000);
  }
  sh.phase.store(kStopped, std::memory_order_release);
  for (auto& t : threads) t.join();
  workers.clear();  // closes every socket
  if (progress) std::fprintf(stderr, "\r%-78s\r", "");

  // ---- results
  Histogram hist, lag;
  std::uint64_t messages = 0, bytes = 0, last = 0, all = 0, errors = 0;
  std::uint64_t eMis = 0, eClosed = 0, eLost = 0, eIo = 0, eConn = 0, connected = 0, sends = 0, framesSent = 0;
  std::string firstError;
  for (auto& st : stats) {
    hist.Merge(st->hist);
    lag.Merge(st->lag);
    messages += st->completed.load();
    bytes += st->bytes;
    last = std::max(last, st->lastCompletion);
    all += st->allCompleted;
    errors += st->errors.load();
    eMis += st->errMismatch;
    eClosed += st->errClosed;
    eLost += st->errLost;
    eIo += st->errIo;
    eConn += st->errConnect;
    connected += st->connected.load();
    sends += st->sendCalls;
    framesSent += st->framesSent;
    if (firstError.empty()) firstError = st->firstError;
  }
  double seconds;
  if (o.count > 0) {
    seconds = last > wStart ? static_cast<double>(last - wStart) / 1e9 : 0;
  } else {
    seconds = static_cast<double>(std::min(tEnd, wEnd) - wStart) / 1e9;
  }
  if (o.mode == Mode::Idle) seconds = static_cast<double>(tEnd - t0) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(messages) / seconds : 0;
  const double mbps = seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
  const bool measured = o.mode == Mode::Idle ? all > 0 : messages > 0;
  // An idle hold normally ends by a signal from whoever measures the server.
  const bool ok = errors == 0 && measured && (!interrupted || o.mode == Mode::Idle);
  if (!measured && firstError.empty()) firstError = "nothing completed in the measured window";

  auto us = [](double ns) { return ns / 1000.0; };
  // The server's CPU over the window and per message measured in it.
  char cpu[160] = "\"server_cpu_s\":null,\"server_cpu_pct\":null,\"cpu_us_per_msg\":null";
  if (cpuStart >= 0 && cpuEnd >= cpuStart && std::min(tEnd, wEnd) > wStart) {
    const double tCpuEnd = static_cast<double>(std::min(tEnd, wEnd) - wStart) / 1e9;
    const double used = cpuEnd - cpuStart;
    std::snprintf(cpu, sizeof(cpu), "\"server_cpu_s\":%.3f,\"server_cpu_pct\":%.1f,\"cpu_us_per_msg\":%.3f", used,
                  used / tCpuEnd * 100, messages ? used * 1e6 / static_cast<double>(messages) : 0.0);
  }
  char text[4096];
  std::snprintf(text, sizeof(text),
                "{\"tool\":\"netbench\",\"label\":\"%s\",\"mode\":\"%s\",\"host\":\"%s\",\"port\":%d,"
                "\"conns\":%d,\"connected\":%" PRIu64
                ",\"size\":%d,\"inflight\":%d,\"frames\":%d,\"threads\":%d,"
                "\"send\":\"%s\",\"rate_per_conn\":%.3f,\"send_calls\":%" PRIu64 ",\"frames_sent\":%" PRIu64
                ",\"send_lag_p50_us\":%.2f,\"send_lag_p99_us\":%.2f,\"server_pid\":%d,%s,"
                "\"payload\":\"%s\",\"warmup_s\":%.3f,\"seconds\":%.6f,\"connect_s\":%.6f,"
                "\"messages\":%" PRIu64 ",\"bytes\":%" PRIu64
                ",\"msgs_per_s\":%.1f,\"mb_per_s\":%.3f,"
                "\"completed_total\":%" PRIu64 ",\"rtt_samples\":%" PRIu64
                ",\"rtt_min_us\":%.2f,\"rtt_mean_us\":%.2f,\"rtt_p50_us\":%.2f,\"rtt_p90_us\":%.2f,"
                "\"rtt_p99_us\":%.2f,\"rtt_p999_us\":%.2f,\"rtt_max_us\":%.2f,"
                "\"errors\":%" PRIu64 ",\"err_mismatch\":%" PRIu64 ",\"err_closed\":%" PRIu64 ",\"err_lost\":%" PRIu64
                ",\"err_io\":%" PRIu64 ",\"err_connect\":%" PRIu64 ",\"first_error\":\"%s\",\"ok\":%s}\n",
                JsonEscape(o.label).c_str(), o.modeName.c_str(), o.host.c_str(), o.port, o.conns, connected, o.size,
                o.inflight, o.frames, o.threads, o.perFrameSend ? "per-frame" : "coalesced", o.rate, sends, framesSent,
                us(lag.Quantile(0.50)), us(lag.Quantile(0.99)), o.serverPid, cpu, o.textPayload ? "text" : "binary",
                o.warmup, seconds, static_cast<double>(tConnected - tBegin) / 1e9, messages, bytes, rate, mbps, all,
                hist.Total(), us(static_cast<double>(hist.Min())), us(hist.Mean()), us(hist.Quantile(0.50)),
                us(hist.Quantile(0.90)), us(hist.Quantile(0.99)), us(hist.Quantile(0.999)),
                us(static_cast<double>(hist.Max())), errors, eMis, eClosed, eLost, eIo, eConn,
                JsonEscape(firstError).c_str(), ok ? "true" : "false");
  if (o.json.empty() || o.json == "-") {
    std::fputs(text, stdout);
  } else {
    FILE* f = std::fopen(o.json.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "netbench: cannot write %s\n", o.json.c_str());
      return 1;
    }
    std::fputs(text, f);
    std::fclose(f);
  }
  if (!ok) std::fprintf(stderr, "netbench: %s: %s\n", errors ? "errors" : "failed", firstError.c_str());
  return ok ? 0 : 1;
}
