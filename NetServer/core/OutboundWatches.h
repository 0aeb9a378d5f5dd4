// The outbound watches of every server core of the process, so that the
// clients that pay for the process's outbound budget (OutboundBudget::
// Process) are chosen among all servers' clients, not each server's alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NetServer/core/SlowClients.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {

// Lock order: the watches' lock before any lock of a core (its registry,
// then a session's send lock, as SessionRegistry says). No core takes it
// while it holds one of its own: a core's watch and its writers call in
// with none held, and a core registers and leaves with none held.
class OutboundWatches {
 public:
  class Watch;

  // A client that may be closed: its backlog, and how its server finds it
  // again.
  struct Candidate {
    SlowClients::Holder holder;
    Watch* watch;
    std::string ip;
    std::uint64_t id;
  };

  // One server's side. A registered watch stays valid until Remove has
  // returned.
  class Watch {
   public:
    // Appends the open clients of the server that hold more than
    // OutboundBudget::kSmallHolding and are not closing yet, and adds to
    // `closing` what the clients already closing still hold (it goes back
    // soon). Any thread; may throw std::bad_alloc.
    virtual void ListHolders(std::chrono::steady_clock::time_point now, std::vector<Candidate>& out,
                             std::size_t& closing) = 0;

    // Closes the client `ip` as slow if it is still the session `id` and
    // not closing yet: it counts as closing at once, its log line and its
    // close follow on the server's I/O thread. Returns whether it was
    // marked. Any thread; may throw std::bad_alloc.
    virtual bool CloseSlow(const std::string& ip, std::uint64_t id, std::size_t bytes) = 0;

   protected:
    ~Watch() = default;
  };

  // The process's one set of watches. Thread safe.
  static OutboundWatches& Instance();

  // Registers `watch`; may throw std::bad_alloc. Thread safe.
  void Add(Watch& watch) NETSERVER_EXCLUDES(mutex_);

  // Unregisters `watch` (nothing when it is not registered), once no choice
  // uses it any more. Thread safe; not while holding a lock of the watch's
  // server.
  void Remove(Watch& watch) NETSERVER_EXCLUDES(mutex_);

  // The slow-client rule across all registered servers: while `total`
  // (less what closing clients still hold) is above `lowMark`, closes the
  // stalled clients that hold the most (SlowClients::Choose) until it is
  // back there. Returns how many it closed. Any thread holding no lock of a
  // core; may throw std::bad_alloc.
  std::size_t CloseSlowClients(std::size_t total, std::size_t lowMark) NETSERVER_EXCLUDES(mutex_);

  // The same for the clients of `watch` alone, which need not be registered
  // (a server's own bound). Any thread that keeps `watch` alive.
  static std::size_t CloseSlowClients(Watch& watch, std::size_t total, std::size_t lowMark);

  // After memory for a queued message could not be had: closes the largest
  // stalled holder of all servers (SlowClients::Largest), unless clients
  // already closing still hold more than OutboundBudget::kSmallHolding, so
  // that one close at a time is under way. Returns whether it closed one.
  // Any thread holding no lock of a core; may throw std::bad_alloc.
  bool RelieveShortage() NETSERVER_EXCLUDES(mutex_);

 private:
  static std::size_t Choose(const std::vector<Watch*>& watches, std::size_t total, std::size_t lowMark);

  Mutex mutex_;
  std::vector<Watch*> watches_ NETSERVER_GUARDED_BY(mutex_);
};

}  // namespace NetServer
