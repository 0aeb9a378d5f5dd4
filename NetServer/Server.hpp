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
// than one byte (of any length with Options::deliverShort). The string_views are valid only during the call. Write,
// Disconnect, Stats, ClientQueue and Stop may be called from any thread, also from
// inside a callable; the other members from one host thread at a time. A
// Server may be stopped or destroyed inside its own callable (the
// destructor then returns at once and the server finishes going away when
// the callables in progress have returned; a few bytes, the counter that
// the library's other thread may still reach, then stay allocated for the
// process's life).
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
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NetServer/NetServerC.h"
#include "NetServer/NetServerOptions.h"
#include "NetServer/NetServerStats.h"

namespace netserver {

// What Write does at a client's full queue (NETSERVER_OPTION_OUTBOUND_FULL).
enum class OutboundFull {
  GiveWay = NETSERVER_OUTBOUND_GIVE_WAY,  // the oldest waiting messages are dropped for the new one
  Refuse = NETSERVER_OUTBOUND_REFUSE      // the new one is refused (WriteResult::Refused)
};

// Per-server settings (NetServerOptions.h); an unset one keeps the
// library's default (its environment variable, if set).
struct Options {
  std::optional<unsigned> maxClients;                // NETSERVER_OPTION_MAX_CLIENTS, 0: no cap
  std::optional<std::chrono::seconds> idleTimeout;   // NETSERVER_OPTION_IDLE_TIMEOUT, 0: never
  std::optional<std::chrono::seconds> frameTimeout;  // NETSERVER_OPTION_FRAME_TIMEOUT, 0: no limit
  std::optional<std::size_t> clientOutboundBytes;    // NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES
  std::optional<std::size_t> totalOutboundBytes;     // NETSERVER_OPTION_TOTAL_OUTBOUND_BYTES
  std::optional<OutboundFull> outboundFull;          // NETSERVER_OPTION_OUTBOUND_FULL, default GiveWay
  std::optional<bool> deliverShort;                  // NETSERVER_OPTION_DELIVER_SHORT, default false
};

// What Write did with a message.
enum class WriteResult {
  Queued,         // queued for the client (not yet delivered)
  UnknownClient,  // no connected client has that IP text (none before Start), or its end is on its way
  Refused,        // the outbound memory bounds or the client's full queue refused it, or memory ran out
  Stopped,        // the server is not running: stopped, or its address was unusable
  Invalid,        // this Server has no server: it was moved from, or its creation ran out of memory
  TooLong         // above 8192 bytes, the longest message: nothing was sent
};

class Server {
 public:
  // Creates the server on `ip` (IPv4 dotted text) and `port` (0: one the
  // system chooses, see LocalPort), and applies `options`. Nothing is
  // accepted before Start. When the address cannot be used or an option is
  // refused, Start fails and LastError says why. Host thread.
  Server(std::string ip, int port) : Server(std::move(ip), port, Options{}) {}
  Server(std::string ip, int port, const Options& options) : hub_(new Hub) {
    handle_ = NetServer_Create(ip.c_str(), port);
    if (handle_ == nullptr) return;  // out of memory: LastError says so
    NetServer_SetCallbacks(handle_, &Hub::Connected, &Hub::Disconnected, &Hub::Received, hub_);
    Apply(NETSERVER_OPTION_MAX_CLIENTS, options.maxClients);
    Apply(NETSERVER_OPTION_IDLE_TIMEOUT, Seconds(options.idleTimeout));
    Apply(NETSERVER_OPTION_FRAME_TIMEOUT, Seconds(options.frameTimeout));
    Apply(NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES, options.clientOutboundBytes);
    Apply(NETSERVER_OPTION_TOTAL_OUTBOUND_BYTES, options.totalOutboundBytes);
    Apply(NETSERVER_OPTION_OUTBOUND_FULL, options.outboundFull);
    Apply(NETSERVER_OPTION_DELIVER_SHORT, options.deliverShort);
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
        started_(other.started_) {
    other.movedFrom_ = true;
  }
  Server& operator=(Server&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, nullptr);
      hub_ = std::exchange(other.hub_, nullptr);
      refusal_ = std::move(other.refusal_);
      started_ = other.started_;
      movedFrom_ = other.movedFrom_;
      other.movedFrom_ = true;
    }
    return *this;
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set what runs when a client has connected (its IP text), when its
  // connection has ended (after its last message), and for each message
  // (the IP text and the body). Any callable of those arguments; one not
  // set does nothing. Before Start: returns false, and keeps the callable
  // set before, once started or without a server. Host thread.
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
  // stopped, or its threads could not be created (LastError says why).
  // Host thread.
  bool Start() {
    if (handle_ == nullptr || !refusal_.empty()) return false;
    if (NetServer_Start(handle_) != 0) return false;
    started_ = true;
    return true;
  }

  // Queues `data` as one message to the connected client whose IP text is
  // `ip`; a message above 8192 bytes is TooLong and not sent at all. Any
  // thread.
  WriteResult Write(std::string_view ip, std::string_view data) {
    if (handle_ == nullptr) return WriteResult::Invalid;
    if (data.size() > kMaxBody) return WriteResult::TooLong;
    IpText text(ip);
    if (!text.Valid()) return WriteResult::UnknownClient;  // no IP text is that long or holds a zero byte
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

  // Closes the connected client whose IP text is `ip` in order: reading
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

  // The TCP port the server listens on; 0 when none (unusable, stopped,
  // moved from). Host thread.
  unsigned short LocalPort() const { return handle_ != nullptr ? NetServer_LocalPort(handle_) : 0; }

  // Why the last creation, option or Start failed; "" when it succeeded.
  // Host thread.
  std::string LastError() const {
    if (!refusal_.empty()) return refusal_;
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

  // The send queue of the connected client whose IP text is `ip`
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
    if (handle_ != nullptr) NetServer_Stop(handle_);
  }

 private:
  static constexpr std::size_t kMaxBody = 8192;

  struct Callables {
    std::function<void(std::string_view)> connect;
    std::function<void(std::string_view)> disconnect;
    std::function<void(std::string_view, std::string_view)> message;
  };

  // What the C layer's user pointer points to: the callables and the count
  // of callbacks in progress. `life` is twice the callbacks in progress,
  // plus 1 once the Server has let go. A callback counts itself before it
  // reads the mark, and the Server sets the mark before it reads the
  // count: the last of them frees the callables.
  struct Hub {
    Callables* callables = new Callables;
    std::atomic<unsigned> life{0};
    std::atomic<bool> freed{false};

    Callables* Enter() {
      if ((life.fetch_add(2) & 1) == 0) return callables;
      Leave();
      return nullptr;
    }
    void Leave() {
      if (life.fetch_sub(2) - 2 == 1) FreeCallables();
    }
    // Returns true when no callback was in progress: the hub may go too.
    bool LetGo() {
      if (life.fetch_or(1) != 0) return false;
      FreeCallables();
      return true;
    }
    void FreeCallables() {
      if (!freed.exchange(true)) delete callables;
    }
    ~Hub() { FreeCallables(); }

    // A hub let go inside a callback: a callback of the library's other
    // thread may be about to enter it, and nothing tells when that time is
    // over, so it is kept for the process's life (its callables are freed
    // all the same), on a list that keeps it reachable.
    static void Retire(Hub* hub) {
      hub->next = retired.load();
      while (!retired.compare_exchange_weak(hub->next, hub)) {
      }
    }
    Hub* next = nullptr;
    static inline std::atomic<Hub*> retired{nullptr};

    template <class Call>
    static void Run(void* user, Call call) noexcept {
      Hub& hub = *static_cast<Hub*>(user);
      if (Callables* c = hub.Enter()) {
        try {
          call(*c);
        } catch (...) {
          // Swallowed: no exception enters the C layer.
        }
        hub.Leave();
      }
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
  };

  // The IP text as the C layer takes it: zero-terminated, in a buffer of
  // its own (no allocation). Text longer than any IP text, or holding a
  // zero byte, is not valid.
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

  static const char* OptionName(int option) {
    switch (option) {
      case NETSERVER_OPTION_MAX_CLIENTS:
        return "maxClients";
      case NETSERVER_OPTION_IDLE_TIMEOUT:
        return "idleTimeout";
      case NETSERVER_OPTION_FRAME_TIMEOUT:
        return "frameTimeout";
      case NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES:
        return "clientOutboundBytes";
      case NETSERVER_OPTION_OUTBOUND_FULL:
        return "outboundFull";
      case NETSERVER_OPTION_DELIVER_SHORT:
        return "deliverShort";
      default:
        return "totalOutboundBytes";
    }
  }

  // Sets one option; the first refusal is kept for LastError, and Start
  // fails with it. On a server whose address was unusable nothing is set:
  // the reason of its creation stays.
  template <class T>
  void Apply(int option, const std::optional<T>& value) {
    if (!value || !refusal_.empty() || NetServer_LocalPort(handle_) == 0) return;
    if (NetServer_SetOption(handle_, option, static_cast<long long>(*value)) != 0) {
      refusal_ = std::string("Options::") + OptionName(option) + ": " + NetServer_LastError(handle_);
    }
  }

  template <class Field, class Fn>
  bool Set(Field field, Fn fn) {
    if (handle_ == nullptr || started_ || hub_->freed.load()) return false;
    hub_->callables->*field = std::move(fn);
    return true;
  }

  void Release() noexcept {
    if (hub_ == nullptr) return;
    if (handle_ != nullptr) NetServer_Destroy(handle_);  // inside a callable: returns at once
    handle_ = nullptr;
    if (hub_->LetGo()) {
      delete hub_;
    } else {
      Hub::Retire(hub_);  // a callback in progress frees the callables
    }
    hub_ = nullptr;
  }

  NetServer_Server* handle_ = nullptr;
  Hub* hub_ = nullptr;
  std::string refusal_;  // an option the library refused
  bool started_ = false;
  bool movedFrom_ = false;
};

}  // namespace netserver
