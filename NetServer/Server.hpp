// netserver::Server: a C++17 face over the C interface (NetServerC.h),
// header-only. It uses nothing but the C functions, so a host built with
// any C++17 compiler that can call NetServer.dll / libNetServer.so can use
// it (unlike NetServer.h, whose std::string crosses the library boundary).
//
//   netserver::Server server("127.0.0.1", 9000);
//   server.OnMessage([&](std::string_view ip, std::string_view data) { server.Write(ip, data); });
//   if (!server.Start()) std::cerr << server.LastError() << "\n";
//
// A Server owns one C server handle; it is move-only, and its destructor
// stops the server and releases the handle (NetServer_Destroy). The
// callables given to OnConnect, OnDisconnect and OnMessage are kept with the
// Server (moves keep them) and reached through the C layer's user pointer,
// so they may capture any state, and two Servers of one process each call
// their own.
//
// Threads: as the C interface. The callables run on the library's threads:
// OnConnect and OnDisconnect on its I/O thread, OnMessage on its dispatch
// thread, one message at a time in arrival order, for every message of more
// than one byte (of any length with Options::deliverShort). The
// string_views are valid only during the call. Write, Disconnect, Stats,
// ClientQueue, Metrics, UdpBroadcast and Stop may be called from any
// thread, also from inside a callable; the other members from one host
// thread at a time.
//
// A Server may be stopped or destroyed inside its own callable. Its
// destructor there waits for the callable in progress on the library's
// other thread, if any (not for its own), so that callable may go on using
// the Server until it returns (its Write then returns Stopped); that
// callable must not wait for the one that destroys. The destroying callable
// itself is freed once it has returned. At process exit on Windows, where
// the system has ended the library's threads, nothing is waited for and
// the callables are left allocated.
//
// Exceptions: a callable must not let an exception into the C layer. One
// that does is caught and swallowed: the server goes on as though the
// callable had returned (a message counts as handled, nothing is retried
// and nothing is logged). Only the constructors and the On* setters throw,
// and only std::bad_alloc.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NetServer/NetServerC.h"
#include "NetServer/NetServerOptions.h"
#include "NetServer/NetServerStats.h"
#include "NetServer/NetServerVersion.h"

namespace netserver {

// The version of the headers the host was built with, major * 10000 +
// minor * 100 + patch (NETSERVER_VERSION).
constexpr unsigned kHeaderVersion = NETSERVER_VERSION;

// The version of the library the host runs with, in the same form
// (NetServer_Version); a host may refuse to run with an older one than
// kHeaderVersion. Any thread.
inline unsigned LibraryVersion() noexcept { return NetServer_Version(); }

// Which per-message lines the log keeps (NetServer_SetLogLines).
enum class LogLines {
  All,     // every line (default)
  Events,  // no per-message Recv/Send lines
  Off      // no log file at all
};

// The process's log controls (the README, "Logging"), in place of the
// environment variables NETSERVER_LOG_DIR, NETSERVER_LOG, NETSERVER_LOG_BODY,
// NETSERVER_LOG_UTC, NETSERVER_LOG_MAX_SIZE, NETSERVER_LOG_MAX_FILES and
// NETSERVER_LOG_KEEP_FREE. They apply to every server of the process and
// are fixed when its first server is created (also a CNetServer or a C
// one): each returns true when taken, false once a server exists or for a
// value the library cannot use. Host thread, before the first server.
//
// The folder of the dated log folders, UTF-8; "" for the default (below the
// executable's directory). False also for text that is not UTF-8 or holds
// a zero byte.
inline bool SetLogDir(std::string_view dir) noexcept {
  try {
    const std::string text(dir);
    return text.find('\0') == std::string::npos && NetServer_SetLogDir(text.c_str()) == 0;
  } catch (...) {
    return false;  // out of memory
  }
}
inline bool SetLogLines(LogLines lines) noexcept {
  const char* word = lines == LogLines::All ? "all" : lines == LogLines::Events ? "events" : "off";
  return NetServer_SetLogLines(word) == 0;
}
// At most `bytes` bytes of message text per Recv/Send line (0: none);
// nullopt for the whole text (a count above the longest message shows it
// whole too).
inline bool SetLogBody(std::optional<std::size_t> bytes) noexcept {
  const int limit = !bytes ? -1 : *bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*bytes);
  return NetServer_SetLogBody(limit) == 0;
}
// Line times and the dated folder in UTC (true) or local time (false, the
// default).
inline bool SetLogUtc(bool utc) noexcept { return NetServer_SetLogUtc(utc ? 1 : 0) == 0; }
// The file is rotated at `bytes` bytes (4096 to 2 GiB; default 100 MiB).
inline bool SetLogMaxSize(std::uint64_t bytes) noexcept {
  return bytes <= static_cast<std::uint64_t>(LLONG_MAX) && NetServer_SetLogMaxSize(static_cast<long long>(bytes)) == 0;
}
// At most `files` older numbered files are kept (1 to 1000, the default).
inline bool SetLogMaxFiles(std::size_t files) noexcept {
  return files <= static_cast<std::size_t>(INT_MAX) && NetServer_SetLogMaxFiles(static_cast<int>(files)) == 0;
}
// What the log leaves free of its file system: "10%" (below 100) or a byte
// count; "0" for none, "" for the default (15 %, at most 4 GiB).
inline bool SetLogKeepFree(std::string_view amount) noexcept {
  try {
    const std::string text(amount);
    return text.find('\0') == std::string::npos && NetServer_SetLogKeepFree(text.c_str()) == 0;
  } catch (...) {
    return false;  // out of memory
  }
}

// What Write does at a client's full queue (NETSERVER_OPTION_OUTBOUND_FULL).
enum class OutboundFull {
  GiveWay = NETSERVER_OUTBOUND_GIVE_WAY,  // the oldest waiting messages are dropped for the new one
  Refuse = NETSERVER_OUTBOUND_REFUSE      // the new one is refused (WriteResult::Refused)
};

// How clients are named (NETSERVER_OPTION_CLIENT_NAMES).
enum class ClientNames {
  Ip = NETSERVER_CLIENT_NAMES_IP,          // by IP text ("127.0.0.1"): one connection per IP
  IpPort = NETSERVER_CLIENT_NAMES_IP_PORT  // by IP text and port ("127.0.0.1:50123"): each connection its own
};

// What a new connection under the name of an open one does
// (NETSERVER_OPTION_DUPLICATE).
enum class Duplicate {
  Refuse = NETSERVER_DUPLICATE_REFUSE,   // the new connection is closed, the open one stays
  Replace = NETSERVER_DUPLICATE_REPLACE  // the open one is ended and the new one admitted after it
};

// Every per-server setting (NetServerOptions.h, and the trusted load
// balancers of NetServer_SetProxyProtocol). An unset one keeps the
// library's default (its environment variable, if set). A value the library
// refuses makes Start fail, and LastError names the member and the range
// taken.
struct Options {
  std::optional<unsigned> maxClients;                // NETSERVER_OPTION_MAX_CLIENTS, 0: no cap
  std::optional<std::chrono::seconds> idleTimeout;   // NETSERVER_OPTION_IDLE_TIMEOUT, 0: never
  std::optional<std::chrono::seconds> frameTimeout;  // NETSERVER_OPTION_FRAME_TIMEOUT, 0: no limit
  // NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES and _TOTAL_OUTBOUND_BYTES: at
  // least 1, at most LLONG_MAX (what the C interface carries).
  std::optional<std::size_t> clientOutboundBytes;
  std::optional<std::size_t> totalOutboundBytes;
  std::optional<OutboundFull> outboundFull;       // NETSERVER_OPTION_OUTBOUND_FULL, default GiveWay
  std::optional<bool> deliverShort;               // NETSERVER_OPTION_DELIVER_SHORT, default false
  std::optional<ClientNames> clientNames;         // NETSERVER_OPTION_CLIENT_NAMES, default Ip
  std::optional<Duplicate> duplicate;             // NETSERVER_OPTION_DUPLICATE, default Refuse
  std::optional<std::chrono::seconds> keepAlive;  // NETSERVER_OPTION_KEEPALIVE, 1 to 3600 s, default 30 s
  // The load balancers whose connections begin with a PROXY header naming
  // the client: their addresses or CIDR ranges, comma-separated
  // ("127.0.0.1, 10.0.0.0/8"); "" for none (NetServer_SetProxyProtocol).
  std::optional<std::string> proxyProtocol;
};

// What Write did with a message.
enum class WriteResult {
  Queued,         // queued for the client (not yet delivered)
  UnknownClient,  // no connected client has that name (none before Start), or its end is on its way
  Refused,        // the outbound memory bounds or the client's full queue refused it, or memory ran out
  Stopped,        // the server is not running: stopped, or its address was unusable
  Invalid,        // this Server has no server: it was moved from, or its creation ran out of memory
  TooLong         // above 8192 bytes, the longest message: nothing was sent
};

class Server {
 public:
  // Creates the server on `ip` and `port` (0: one the system chooses, see
  // LocalPort), and applies `options`. `ip` is IPv4 text in dotted form
  // ("127.0.0.1", "0.0.0.0": IPv4 clients only) or IPv6 text ("::1": IPv6
  // clients only; "::": IPv6 and IPv4 clients on one socket, an IPv4
  // client named by its dotted text); host names are not resolved.
  // Nothing is accepted before Start. When the address cannot be used or
  // an option is refused, Start fails and LastError says why. Host thread.
  Server(std::string ip, int port) : Server(std::move(ip), port, Options{}) {}
  Server(std::string ip, int port, const Options& options) : hub_(new Hub) {
    handle_ = NetServer_Create(ip.c_str(), port);
    if (handle_ == nullptr) return;  // out of memory: LastError says so
    try {
      NetServer_SetCallbacks(handle_, &Hub::Connected, &Hub::Disconnected, &Hub::Received, hub_);
      Apply("maxClients", NETSERVER_OPTION_MAX_CLIENTS, options.maxClients);
      Apply("idleTimeout", NETSERVER_OPTION_IDLE_TIMEOUT, Seconds(options.idleTimeout));
      Apply("frameTimeout", NETSERVER_OPTION_FRAME_TIMEOUT, Seconds(options.frameTimeout));
      ApplyBytes("clientOutboundBytes", NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES, options.clientOutboundBytes);
      ApplyBytes("totalOutboundBytes", NETSERVER_OPTION_TOTAL_OUTBOUND_BYTES, options.totalOutboundBytes);
      Apply("outboundFull", NETSERVER_OPTION_OUTBOUND_FULL, options.outboundFull);
      Apply("deliverShort", NETSERVER_OPTION_DELIVER_SHORT, options.deliverShort);
      Apply("clientNames", NETSERVER_OPTION_CLIENT_NAMES, options.clientNames);
      Apply("duplicate", NETSERVER_OPTION_DUPLICATE, options.duplicate);
      Apply("keepAlive", NETSERVER_OPTION_KEEPALIVE, Seconds(options.keepAlive));
      ApplyProxyProtocol(options.proxyProtocol);
    } catch (...) {
      Release();  // out of memory for a reason's text: no destructor runs
      throw;
    }
  }

  // Stops the server and releases it (see the threads above). Host thread
  // or inside a callable.
  ~Server() { Release(); }

  // A move hands the server and the callables over; the moved-from Server
  // has none (its Write returns Invalid, the rest fails). Host thread.
  Server(Server&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        hub_(std::exchange(other.hub_, nullptr)),
        refusal_(std::move(other.refusal_)),
        refusalIsLast_(other.refusalIsLast_),
        started_(other.started_),
        stopped_(other.stopped_.load()),
        movedFrom_(other.movedFrom_) {
    other.movedFrom_ = true;
  }
  Server& operator=(Server&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, nullptr);
      hub_ = std::exchange(other.hub_, nullptr);
      refusal_ = std::move(other.refusal_);
      refusalIsLast_ = other.refusalIsLast_;
      started_ = other.started_;
      stopped_ = other.stopped_.load();
      movedFrom_ = other.movedFrom_;
      other.movedFrom_ = true;
    }
    return *this;
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set what runs when a client has connected (its name: its IP text, or
  // IP and port with ClientNames::IpPort), when its connection has ended
  // (after its last message), and for each message (the name and the
  // body). Any callable of those arguments; one not
  // set does nothing. Returns true; false, keeping the callable set
  // before, once started or without a server. Host thread, before Start.
  template <class F>
  bool OnConnect(F f) {
    return Set(&Callables::connect, std::function<void(std::string_view)>(std::move(f)));
  }
  template <class F>
  bool OnDisconnect(F f) {
    return Set(&Callables::disconnect, std::function<void(std::string_view)>(std::move(f)));
  }
  template <class F>
  bool OnMessage(F f) {
    return Set(&Callables::message, std::function<void(std::string_view, std::string_view)>(std::move(f)));
  }

  // Starts accepting clients. True when it did; false when the address
  // was unusable, an option was refused, the server was already started or
  // stopped (a stopped server cannot be started again), or its threads
  // could not be created (LastError says why). Host thread.
  bool Start() {
    if (handle_ == nullptr) return false;
    if (!refusal_.empty()) {
      refusalIsLast_ = true;
      return false;
    }
    refusalIsLast_ = false;
    if (NetServer_Start(handle_) != 0) return false;
    started_ = true;
    return true;
  }

  // Queues `data` as one message to the connected client whose name is
  // `ip`; a message above 8192 bytes is TooLong and not sent at all. Any
  // thread.
  WriteResult Write(std::string_view ip, std::string_view data) {
    if (handle_ == nullptr) return WriteResult::Invalid;
    if (data.size() > kMaxBody) return WriteResult::TooLong;
    IpText text(ip);
    if (!text.Valid()) return WriteResult::UnknownClient;  // no name is that long or holds a zero byte
    const int len = static_cast<int>(data.size());
    switch (NetServer_WriteEx(handle_, text.Get(), len > 0 ? data.data() : "", len)) {
      case NETSERVER_WRITE_QUEUED:
        return WriteResult::Queued;
      case NETSERVER_WRITE_UNKNOWN_CLIENT:
        return WriteResult::UnknownClient;
      case NETSERVER_WRITE_REFUSED:
        return WriteResult::Refused;
      case NETSERVER_WRITE_STOPPED:
        return WriteResult::Stopped;
      case NETSERVER_WRITE_TOO_LONG:
        return WriteResult::TooLong;
      default:
        return WriteResult::Invalid;
    }
  }

  // Closes the connected client whose name is `ip` in order: reading
  // stops, what was queued for it goes out (at most 5 s, then it is reset),
  // then its connection ends; Write to it is UnknownClient from the call
  // on. Its OnDisconnect follows after its last OnMessage. True when such a
  // client was connected; false for an unknown one, one already closing, a
  // stopped server. Any thread.
  bool Disconnect(std::string_view ip) {
    IpText text(ip);
    return handle_ != nullptr && text.Valid() && NetServer_Disconnect(handle_, text.Get()) == 0;
  }

  // Ends the server in order within `timeout`, for a rolling restart
  // (NetServer_Drain): new connections are refused, no client is read any
  // more, what was received is delivered, each client's OnDisconnect
  // follows its last OnMessage, what is queued is sent (Write works until
  // a client's OnDisconnect), each connection ends in order, then the
  // server stops; what is left at the timeout is dropped as Stop drops it.
  // True when every client ended in time; false when the timeout came
  // first (stopped all the same), or without doing anything when the
  // server is not started, stopped, already draining, or inside a callable.
  // Host thread.
  bool Drain(std::chrono::milliseconds timeout) {
    if (handle_ == nullptr) return false;
    const auto ms = std::clamp<long long>(timeout.count(), 0, std::numeric_limits<unsigned>::max());
    return NetServer_Drain(handle_, static_cast<unsigned>(ms)) == 0;
  }

  // Prepares UDP broadcasting to `port` (NetServer_InitUdp). True when
  // ready; false when the UDP socket cannot be set up, the server is
  // unusable or stopped, or there is none (LastError says why). Host
  // thread, not while another thread broadcasts through this Server.
  bool InitUdp(unsigned short port) {
    if (handle_ == nullptr) return false;
    refusalIsLast_ = false;
    return NetServer_InitUdp(handle_, port) == 0;
  }

  // Sends `data` as one UDP datagram to 255.255.255.255 on the port of
  // InitUdp. True when sent; false without InitUdp, after Stop, without a
  // server, or when sending fails (a datagram too long for UDP, too). Any
  // thread.
  bool UdpBroadcast(std::string_view data) {
    if (handle_ == nullptr || data.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return NetServer_UdpBroadcast(handle_, data.empty() ? "" : data.data(), static_cast<int>(data.size())) == 0;
  }

  // The TCP port the server listens on; 0 when none (unusable, stopped,
  // moved from). Host thread.
  unsigned short LocalPort() const { return handle_ != nullptr ? NetServer_LocalPort(handle_) : 0; }

  // Why the last creation (with its options), Start or InitUdp failed; ""
  // when it succeeded. A copy: it stays as it is whatever the Server does
  // next. Host thread.
  std::string LastError() const {
    if (refusalIsLast_) return refusal_;
    if (handle_ != nullptr) return NetServer_LastError(handle_);
    return movedFrom_ ? "the Server was moved from" : "out of memory while the server was created";
  }

  // The server's counts (NetServerStats.h); all zero without a server.
  // Any thread.
  NetServer_Stats Stats() const {
    NetServer_Stats stats{};
    stats.size = sizeof stats;
    if (handle_ == nullptr || NetServer_GetStats(handle_, &stats) != 0) {
      stats = NetServer_Stats{};
      stats.size = sizeof stats;
    }
    return stats;
  }

  // The server's counts as metrics for a monitoring system to scrape
  // (NetServer_FormatMetrics): the Prometheus text exposition format,
  // version 0.0.4, labelled with the address listened on; "" without a
  // server (moved from, unusable) or when memory runs out. Any thread.
  std::string Metrics() const noexcept {
    if (handle_ == nullptr) return std::string();
    try {
      std::string text;
      int needed = NetServer_FormatMetrics(handle_, nullptr, 0);
      // The counts, and the text with them, may grow between two calls.
      for (int attempt = 0; attempt < 8 && needed >= 0; ++attempt) {
        text.resize(static_cast<std::size_t>(needed) + 64);
        const int length = NetServer_FormatMetrics(handle_, &text[0], static_cast<int>(text.size()));
        if (length >= 0 && static_cast<std::size_t>(length) < text.size()) {
          text.resize(static_cast<std::size_t>(length));
          return text;
        }
        needed = length;
      }
    } catch (...) {
      // Out of memory.
    }
    return std::string();
  }

  // The send queue of the connected client whose name is `ip`
  // (NetServerStats.h); empty for an unknown or closing client, a stopped
  // server or none. Any thread.
  std::optional<NetServer_ClientQueue> ClientQueue(std::string_view ip) const {
    IpText text(ip);
    NetServer_ClientQueue queue{};
    queue.size = sizeof queue;
    if (handle_ == nullptr || !text.Valid() || NetServer_GetClientQueue(handle_, text.Get(), &queue) != 0) {
      return std::nullopt;
    }
    return queue;
  }

  // Stops the server: no more connections or callables; open clients are
  // closed without OnDisconnect. Final. Returns once a callable in progress
  // on another thread has returned; inside a callable at once. Any thread.
  void Stop() {
    if (handle_ == nullptr) return;
    stopped_.store(true);
    NetServer_Stop(handle_);
  }

 private:
  static constexpr std::size_t kMaxBody = 8192;

  struct Callables {
    std::function<void(std::string_view)> connect;
    std::function<void(std::string_view)> disconnect;
    std::function<void(std::string_view, std::string_view)> message;
  };

  // What the C layer's user pointer points to: the callables and the count
  // of those in progress. Release stops the server and waits for the
  // callables of the library's other thread (NetServer_WaitForCallbacks);
  // from then on no callable begins, and only the one of the thread that
  // released, if any, may still run: the hub goes with it once it returns,
  // or at once.
  class Hub {
   public:
    Callables& Functions() { return callables_; }

    // The Server lets go. Only after NetServer_WaitForCallbacks.
    void LetGo() {
      released_.store(true);
      if (calls_.load() == 0) delete this;
    }

    static void NETSERVER_CALL Connected(void* user, const char* ip) {
      Run(user, [ip](Callables& c) {
        if (c.connect) c.connect(ip);
      });
    }
    static void NETSERVER_CALL Disconnected(void* user, const char* ip) {
      Run(user, [ip](Callables& c) {
        if (c.disconnect) c.disconnect(ip);
      });
    }
    static void NETSERVER_CALL Received(void* user, const char* ip, const char* data, int len) {
      Run(user, [&](Callables& c) {
        if (c.message) c.message(ip, std::string_view(data, static_cast<std::size_t>(len)));
      });
    }

   private:
    template <class Call>
    static void Run(void* user, Call call) noexcept {
      Hub& hub = *static_cast<Hub*>(user);
      hub.calls_.fetch_add(1);
      try {
        call(hub.callables_);
      } catch (...) {
        // Swallowed: no exception enters the C layer.
      }
      // Released inside this callable: nothing else can reach the hub now.
      if (hub.calls_.fetch_sub(1) == 1 && hub.released_.load()) delete &hub;
    }

    Callables callables_;
    std::atomic<unsigned> calls_{0};     // callables in progress
    std::atomic<bool> released_{false};  // the Server has let go
  };

  // A client name as the C layer takes it: zero-terminated, in a buffer of
  // its own (no allocation). Text longer than any name ("[IPv6]:port"), or
  // holding a zero byte, is not valid.
  class IpText {
   public:
    explicit IpText(std::string_view ip) : valid_(ip.size() < sizeof text_ && ip.find('\0') == std::string_view::npos) {
      if (!valid_) return;
      ip.copy(text_, ip.size());
      text_[ip.size()] = '\0';
    }
    bool Valid() const { return valid_; }
    const char* Get() const { return text_; }

   private:
    char text_[64] = {};
    bool valid_;
  };

  template <class T>
  static std::optional<long long> Seconds(const std::optional<T>& d) {
    if (!d) return std::nullopt;
    return static_cast<long long>(d->count());
  }

  // Whether options are still to be set: not after a refusal (the first
  // one is kept), nor on a server whose address was unusable (the reason
  // of its creation stays).
  bool Applying() const { return refusal_.empty() && NetServer_LocalPort(handle_) != 0; }

  void Refuse(const char* member, const std::string& reason) {
    refusal_ = std::string("Options::") + member + ": " + reason;
    refusalIsLast_ = true;
  }

  // Sets one option; the library's refusal is kept for LastError, and
  // Start fails with it.
  template <class T>
  void Apply(const char* member, int option, const std::optional<T>& value) {
    if (!value || !Applying()) return;
    if (NetServer_SetOption(handle_, option, static_cast<long long>(*value)) != 0) {
      Refuse(member, NetServer_LastError(handle_));
    }
  }

  // A byte bound: the C interface carries at most LLONG_MAX (on 64-bit
  // systems less than a size_t holds).
  static bool AboveLongLong(unsigned long long value) { return value > static_cast<unsigned long long>(LLONG_MAX); }
  void ApplyBytes(const char* member, int option, const std::optional<std::size_t>& value) {
    if (value && Applying() && AboveLongLong(*value)) {
      Refuse(member, "a byte bound takes 1 to " + std::to_string(LLONG_MAX) + " bytes, not " + std::to_string(*value));
      return;
    }
    Apply(member, option, value);
  }

  void ApplyProxyProtocol(const std::optional<std::string>& trusted) {
    if (!trusted || !Applying()) return;
    if (trusted->find('\0') != std::string::npos) {
      Refuse("proxyProtocol", "the list holds a zero byte");
    } else if (NetServer_SetProxyProtocol(handle_, trusted->c_str()) != 0) {
      Refuse("proxyProtocol", NetServer_LastError(handle_));
    }
  }

  template <class Field, class Fn>
  bool Set(Field field, Fn fn) {
    if (handle_ == nullptr || started_) return false;
    hub_->Functions().*field = std::move(fn);
    return true;
  }

  // Stops the server, waits for the callables in progress on the library's
  // other thread (they may still use this Server meanwhile; their calls
  // find it stopped), and only then releases the handle and the hub.
  void Release() noexcept {
    if (hub_ == nullptr) return;
    bool alone = true;  // no callable but this thread's own can still reach the hub
    if (handle_ != nullptr) {
      // No callable begins from here on; inside a callable it returns at
      // once. Stopped by Stop already: not again (nor logged again).
      if (!stopped_.load()) NetServer_Stop(handle_);
      alone = NetServer_WaitForCallbacks(handle_) == 0;
      NetServer_Destroy(handle_);
      handle_ = nullptr;
    }
    // At process exit (Windows) the system has ended the library's threads,
    // perhaps inside a callable: the hub is left as it is.
    if (alone) hub_->LetGo();
    hub_ = nullptr;
  }

  NetServer_Server* handle_ = nullptr;
  Hub* hub_ = nullptr;
  std::string refusal_;         // the first option the library refused
  bool refusalIsLast_ = false;  // LastError is refusal_: no later call has set the C layer's
  bool started_ = false;
  std::atomic<bool> stopped_{false};  // Stop was entered (any thread)
  bool movedFrom_ = false;
};

}  // namespace netserver
