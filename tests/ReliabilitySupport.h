// Shared pieces of the fault and load tests: client addresses, a client
// fleet that drives many connections from one thread, the log file as a
// host finds it, process memory, and child processes.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/platform/Platform.h"

#if defined(_WIN32)
#include <psapi.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace reliability {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Built with a sanitizer, which changes what memory is resident and how
// fast the library runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr double kMiB = 1048576.0;

// The i-th distinct loopback client address: 127.0.1.1 ... 127.0.1.250,
// 127.0.2.1 ...; the server keeps one connection per IP. `block` selects a
// third-octet range of its own (block b starts at 127.(1 + 8 b).0.0), so
// that tests in one process never share addresses.
inline std::string ClientIp(int i, int block = 0) {
  return "127.0." + std::to_string(1 + block * 8 + i / 250) + "." + std::to_string(1 + i % 250);
}

inline unsigned short FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits until `done()` holds or `limit` has passed; returns `done()`.
template <typename Pred>
bool WaitUntil(Pred done, Clock::duration limit, Clock::duration step = 5ms) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// ---- wire framing (written here again, independently of the library) ----

inline std::string Frame(const std::string& body) {
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + body;
}

// Cuts frames out of received bytes; `onFrame` gets each body.
class Unframer {
 public:
  template <typename F>
  void Feed(const char* p, std::size_t n, F&& onFrame) {
    buffer_.append(p, n);
    std::size_t at = 0;
    while (buffer_.size() - at >= 4) {
      const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[at + i]));
      };
      const std::uint32_t len = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
      if (buffer_.size() - at - 4 < len) break;
      onFrame(buffer_.substr(at + 4, len));
      at += 4 + len;
    }
    buffer_.erase(0, at);
  }

 private:
  std::string buffer_;
};

// ---- many clients on one thread -------------------------------------------

// Connections driven by asynchronous operations on one I/O thread of the
// test, so that hundreds of clients cost one thread (also under Wine).
// Each client sends the bytes queued for it and hands every received frame
// to `onFrame(index, body)` on that thread.
class Fleet {
 public:
  using OnFrame = std::function<void(int index, const std::string& body)>;

  explicit Fleet(OnFrame onFrame = nullptr) : onFrame_(std::move(onFrame)), guard_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Fleet() {
    asio::post(io_, [this] {
      for (auto& c : clients_) {
        asio::error_code ignored;
        c->socket.close(ignored);
      }
    });
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Opens `n` clients from the given addresses and connects them to
  // 127.0.0.1:`port`; returns how many connected within `limit`.
  int Connect(const std::vector<std::string>& ips, unsigned short port, Clock::duration limit = 30s) {
    std::atomic<int> pending{static_cast<int>(ips.size())};
    std::atomic<int> ok{0};
    asio::post(io_, [&] {
      for (const std::string& ip : ips) {
        auto c = std::make_shared<Client>(io_, ip, static_cast<int>(clients_.size()));
        clients_.push_back(c);
        asio::error_code ec;
        c->socket.open(asio::ip::tcp::v4(), ec);
        if (!ec) c->socket.bind({asio::ip::make_address_v4(ip), 0}, ec);
        if (ec) {
          --pending;
          continue;
        }
        c->socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                [this, c, &pending, &ok](const asio::error_code& e) {
                                  if (!e) {
                                    asio::error_code ignored;
                                    c->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                                    c->connected = true;
                                    ++ok;
                                    Read(c);
                                  }
                                  --pending;
                                });
      }
    });
    WaitUntil([&] { return pending.load() == 0; }, limit);
    // Late completions must not touch the counters on this stack: wait
    // on the I/O thread for them (the sockets not connected are closed).
    Run([&] {
      for (auto& c : clients_)
        if (!c->connected) {
          asio::error_code ignored;
          c->socket.close(ignored);
        }
    });
    WaitUntil([&] { return pending.load() == 0; }, 5s);
    return ok.load();
  }

  // Queues `bytes` for client `index` (written in order). Any thread.
  void Send(int index, std::string bytes) {
    asio::post(io_, [this, index, b = std::move(bytes)]() mutable {
      auto& c = clients_[static_cast<std::size_t>(index)];
      const bool idle = c->outgoing.empty();
      c->outgoing.push_back(std::move(b));
      if (idle) WriteNext(c);
    });
  }

  // Closes every client with a reset (SO_LINGER 0). Any thread; returns
  // once done.
  void ResetAll() {
    Run([&] {
      for (auto& c : clients_) {
        asio::error_code ignored;
        c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        c->socket.close(ignored);
      }
    });
  }

  // Runs `f` on the fleet's thread and waits for it.
  void Run(const std::function<void()>& f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  int Size() const { return static_cast<int>(clients_.size()); }
  // Clients whose connection the server has closed (or that failed).
  int Closed() const { return closed_.load(); }

 private:
  struct Client {
    Client(asio::io_context& io, std::string address, int i) : socket(io), ip(std::move(address)), index(i) {}
    asio::ip::tcp::socket socket;
    std::string ip;
    int index;
    bool connected = false;
    std::vector<std::string> outgoing;  // first element is being written
    std::array<char, 16384> in{};
    Unframer unframer;
  };

  void Read(const std::shared_ptr<Client>& c) {
    c->socket.async_read_some(asio::buffer(c->in), [this, c](const asio::error_code& ec, std::size_t n) {
      if (ec) {
        ++closed_;
        return;
      }
      c->unframer.Feed(c->in.data(), n, [&](const std::string& body) {
        if (onFrame_) onFrame_(c->index, body);
      });
      Read(c);
    });
  }

  void WriteNext(const std::shared_ptr<Client>& c) {
    asio::async_write(c->socket, asio::buffer(c->outgoing.front()), [this, c](const asio::error_code& ec, std::size_t) {
      if (ec) {
        c->outgoing.clear();
        return;
      }
      c->outgoing.erase(c->outgoing.begin());
      if (!c->outgoing.empty()) WriteNext(c);
    });
  }

  OnFrame onFrame_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::shared_ptr<Client>> clients_;  // I/O thread only once started
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// ---- the log file as a host finds it ------------------------------------------

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string ExeDir() {
  std::string dir;
  NetServer::platform::GetModuleDir(dir);
  return dir;
}

// <exe dir>/Trade/log/vexmora_agent/agent_YYYYMMDD/netcommlog.log (today).
inline std::string LogFilePath() {
  std::tm now{};
  NetServer::platform::LocalTime(NetServer::platform::Time64(), now);
  char date[16];
  std::strftime(date, sizeof(date), "%Y%m%d", &now);
  return ExeDir() + "/Trade/log/vexmora_agent/agent_" + date + "/netcommlog.log";
}

// The log text of the lines of the current file and of the one rotated
// out last (netcommlog.1.log), older first, so that a rotation during a
// test loses nothing. Only the message text after "[debug] " is kept.
inline std::vector<std::string> LogLines() {
  const std::string current = LogFilePath();
  const std::string rotated = current.substr(0, current.size() - 4) + ".1.log";
  std::vector<std::string> lines;
  for (const std::string& path : {rotated, current}) {
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string tag = "[netcommlog] [debug] ";
      const std::size_t at = line.find(tag);
      if (at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
    }
  }
  return lines;
}

// A token that no earlier run has put into the log.
inline std::string UniqueToken() {
  static std::atomic<int> n{0};
  return std::to_string(NetServer::platform::Ticks100ns() % 100000000) + "x" + std::to_string(++n);
}

// ---- process memory ----------------------------------------------------------

// Resident set size of this process in bytes; 0 where it cannot be read.
inline std::uint64_t ResidentBytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
#else
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
#endif
}

// True when the test runs under the Windows emulator on Linux, whose heap
// keeps freed ranges for reuse instead of giving them back and whose
// threads are scheduled by the host system.
inline bool UnderEmulator() {
#if defined(_WIN32)
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// ---- child processes -----------------------------------------------------------

// A program started with arguments, waited for with a time limit and
// killed if it overruns. On POSIX systems it inherits every descriptor
// that is not close-on-exec (fork and exec, as system() and popen do); on
// Windows the inheritable handles only with `inheritHandles`
// (CreateProcess's bInheritHandles).
class Child {
 public:
  explicit Child(const std::vector<std::string>& command, bool inheritHandles = false) {
#if defined(_WIN32)
    std::string line;
    for (const std::string& part : command) line += (line.empty() ? "\"" : " \"") + part + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessA(nullptr, &line[0], nullptr, nullptr, inheritHandles ? TRUE : FALSE, 0, nullptr, nullptr,
                              &startup, &process_) != 0;
#else
    (void)inheritHandles;  // a POSIX child always inherits what is not close-on-exec
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    started_ = pid_ > 0;
#endif
  }
  ~Child() {
    if (started_ && !ended_) Wait(0s);
#if defined(_WIN32)
    if (started_) {
      CloseHandle(process_.hThread);
      CloseHandle(process_.hProcess);
    }
#endif
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return started_; }

  // The process id.
#if defined(_WIN32)
  unsigned long Id() const { return process_.dwProcessId; }
#else
  pid_t Id() const { return pid_; }
#endif

  // Waits up to `limit` for the end. Returns true with the exit code (128
  // + signal for a signal on POSIX) when it ended; false when it had to be
  // killed.
  bool Wait(Clock::duration limit, int* exitCode = nullptr) {
    if (!started_ || ended_) return ended_;
#if defined(_WIN32)
    const DWORD ms = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    if (WaitForSingleObject(process_.hProcess, ms) != WAIT_OBJECT_0) {
      TerminateProcess(process_.hProcess, 99);
      WaitForSingleObject(process_.hProcess, INFINITE);
      ended_ = true;
      return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    if (exitCode) *exitCode = static_cast<int>(code);
#else
    int status = 0;
    const auto deadline = Clock::now() + limit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        ended_ = true;
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    ended_ = true;
    return true;
  }

 private:
  bool started_ = false;
  bool ended_ = false;
#if defined(_WIN32)
  PROCESS_INFORMATION process_{};
#else
  pid_t pid_ = -1;
#endif
};

inline std::string HelperPath(const std::string& name) {
#if defined(_WIN32)
  return ExeDir() + "\\" + name + ".exe";
#else
  return ExeDir() + "/" + name;
#endif
}

// Connects a client of `fleet` from `ip` once a host process listens on
// `port`; returns its index, or -1 when it could not within `limit`.
inline int ConnectWhenListening(Fleet& fleet, const std::string& ip, unsigned short port,
                                Clock::duration limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const int before = fleet.Size();
    if (fleet.Connect({ip}, port, std::chrono::seconds(5)) == 1) return before;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace reliability
