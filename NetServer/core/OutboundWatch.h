// One server's watch over the memory its clients hold for sending.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NetServer/conn/OutboundBudget.h"
#include "NetServer/core/Callbacks.h"
#include "NetServer/core/Inbox.h"
#include "NetServer/core/Lifecycle.h"
#include "NetServer/core/OutboundWatches.h"
#include "NetServer/core/SessionRegistry.h"

namespace NetServer {

// Every kEvery on the I/O thread, until Stop: closes the slow clients while
// the server's or the process's outbound total is above its low mark (the
// process's choice among every server's clients: OutboundWatches), resumes
// the reads an inbox resume lost for want of memory, writes the "Gave way"
// lines, and gives freed heap back to the system once the total has fallen
// far from its peak. It is also this server's part in the process's choice
// (OutboundWatches::Watch), from Join until Leave.
//
// Its state belongs to the I/O thread, but for what the class says of
// each operation; no lock of its own.
class OutboundWatch final : private OutboundWatches::Watch {
 public:
  // How often the watch looks: slow clients wait to be closed at most this
  // long past their hold, and a sender past the soft mark meanwhile finds
  // its messages refused rather than queued.
  static constexpr auto kEvery = std::chrono::milliseconds(250);
  // A client's messages that gave way get a log line at most this often;
  // the rest are told with the next one, or at the client's end.
  static constexpr std::chrono::seconds kGivenWayLineEvery{5};
  // Freed heap goes back to the system once the total has fallen this far
  // below its highest since the last time, at most this often.
  static constexpr std::size_t kReturnMemoryAfter = 32u << 20;
  static constexpr auto kReturnMemoryEvery = std::chrono::seconds(1);

  // Keeps references to every part; the timer is made on `io`, and the
  // slow clients' closes are posted there. Host thread.
  OutboundWatch(OutboundBudget& outbound, SessionRegistry& registry, Inbox& inbox, const Lifecycle& life,
                const Callbacks& callbacks, asio::io_context& io);

  OutboundWatch(const OutboundWatch&) = delete;
  OutboundWatch& operator=(const OutboundWatch&) = delete;

  // Takes part in the process's choice until Leave. Throws std::bad_alloc
  // (then it takes no part). Host thread, before the I/O thread exists.
  void Join();

  // Leaves the process's choice, once no other server's choice lists this
  // one's clients; nothing when it had not joined. Host thread or the
  // thread that completes the stop, holding no lock of the core.
  void Leave();

  // The first look, which arms the timer for the next ones. Throws nothing.
  // I/O thread.
  void Start();

  // Releases the timer, once the I/O thread has ended.
  void Reset() { timer_.reset(); }

  // A writer that found memory short, with no lock held: the process's
  // largest stalled holder makes room. Throws nothing; nothing when memory
  // for the choice itself cannot be had. Any thread.
  void RelieveShortage() noexcept;

  // Writes the "Gave way" line of `count` messages of the client `ip`.
  // Throws std::bad_alloc (the line is lost). I/O thread.
  void NoteGaveWay(const std::string& ip, std::uint64_t count);

 private:
  void Look();
  void CloseSlowClients();
  void NoteGivenWay();
  void ReturnFreedMemory();
  void Note(const std::string& line) const;

  // OutboundWatches::Watch.
  void ListHolders(std::chrono::steady_clock::time_point now, std::vector<OutboundWatches::Candidate>& out,
                   std::size_t& closing) override;
  bool CloseSlow(const std::string& ip, std::uint64_t id, std::size_t bytes) override;

  OutboundBudget& outbound_;
  SessionRegistry& registry_;
  Inbox& inbox_;
  const Lifecycle& life_;
  const Callbacks& callbacks_;
  asio::io_context& io_;
  bool joined_ = false;  // host thread, or the thread that completes the stop
  // Made on the I/O thread: on Windows the first timer of a context starts
  // a thread and waits for it, which must not happen in the core's
  // constructor, which may run inside the system loader.
  std::unique_ptr<asio::steady_timer> timer_;
  // The highest total seen since freed memory last went back, and when that
  // was; the messages that gave way and have had their log line.
  std::size_t peak_ = 0;
  std::chrono::steady_clock::time_point memoryReturnedAt_;
  std::uint64_t givenWayNoted_ = 0;
};

}  // namespace NetServer
