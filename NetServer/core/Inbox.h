// Received messages on their way from the I/O thread to the dispatch
// thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "NetServer/conn/ReadGate.h"
#include "NetServer/core/InboundLedger.h"

namespace NetServer {

// One producer (the I/O thread) and one consumer (the dispatch thread),
// which takes everything queued at once. Every message counts against its
// session's share until the consumer reports it delivered, and a session
// over its share stops reading until it has been drained (InboundLimits.h).
// Messages stay in arrival order, so in any batch a session has no more
// than its share ahead of a message that arrived after them.
//
// Lock: mutex_ guards the queued messages, the ledger and the flags below;
// nothing else is called while it is held except posting to the I/O
// context.
class Inbox final : public ReadGate {
 public:
  // Messages back to back in one buffer that keeps its capacity, each body
  // followed by a zero byte (so it can be read as text), with the sender's
  // IP text beside it. Queuing a message costs a copy of its body and, once
  // warmed up, no allocation (IPv4 texts fit a string's inline storage).
  // Not thread safe: the inbox locks its own, the dispatch thread owns the
  // one it takes into.
  class Batch {
   public:
    // Appends a copy of one message of session `id`.
    void Add(SessionId id, const std::string& ip, const char* body, std::uint32_t length) {
      const std::size_t at = bytes_.size();
      bytes_.append(body, length);
      bytes_.push_back('\0');
      entries_.push_back(Entry{ip, id, at, length});
    }

    bool Empty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }

    // The i-th message: sender, body (never null, zero after the body) and
    // length. Valid until the next Add, Clear or Swap.
    const std::string& Ip(std::size_t i) const { return entries_[i].ip; }
    const char* Data(std::size_t i) const { return bytes_.data() + entries_[i].offset; }
    int Length(std::size_t i) const { return static_cast<int>(entries_[i].length); }
    SessionId From(std::size_t i) const { return entries_[i].id; }

    // Forgets every message. A buffer grown by a burst is given back once a
    // batch uses little of it (a busy server keeps it rather than growing
    // it again for every batch).
    void Clear() {
      if (bytes_.capacity() > kKeptBytes && bytes_.size() < bytes_.capacity() / 8) {
        std::string().swap(bytes_);
        std::vector<Entry>().swap(entries_);
      } else {
        bytes_.clear();
        entries_.clear();
      }
    }

    void Swap(Batch& other) {
      bytes_.swap(other.bytes_);
      entries_.swap(other.entries_);
    }

   private:
    static constexpr std::size_t kKeptBytes = 1024 * 1024;

    struct Entry {
      std::string ip;
      SessionId id;
      std::size_t offset;
      std::uint32_t length;
    };
    std::string bytes_;
    std::vector<Entry> entries_;
  };

  // Wake-ups of the consumer are posted to `io`, which must outlive every
  // Add.
  explicit Inbox(asio::io_context& io);

  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Queues a copy of one message of session `id` and counts it. A consumer
  // asleep on an empty inbox is woken once, after the I/O thread has run the
  // other completions that are ready now, so that one wake-up carries all
  // of their messages. I/O thread only.
  void Add(SessionId id, const std::string& ip, const char* body, std::uint32_t length);

  // See ReadGate: a session that gets 0 is parked here until Delivered has
  // drained it (and all sessions together) to the low marks. I/O thread.
  std::size_t ReadRoom(CNet_Session& session) override;

  // Waits until messages are queued or the inbox is closed. Moves every
  // queued message into `batch` (empty on entry) and returns true; returns
  // false once Close has run. An empty inbox is watched for kSpin first
  // (yielding the core meanwhile), and only then slept on: messages that
  // come soon after the last batch are taken, once the I/O thread's turn
  // that queued them is over, without a sleep and a wake-up. Dispatch
  // thread only.
  bool Take(Batch& batch);

  // Counts messages [from, to) of `batch` as delivered, then resumes the
  // parked sessions that may read again (outside the lock). Dispatch
  // thread.
  void Delivered(const Batch& batch, std::size_t from, std::size_t to);

  // Ends Take's waiting, now and for good. Thread safe.
  void Close();

  // Drops every queued message and every count. Thread safe.
  void Clear();

 private:
  // How long Take watches an empty inbox before it sleeps.
  static constexpr std::chrono::microseconds kSpin{50};

  void Wake();
  void Watch(std::unique_lock<std::mutex>& lock);

  asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable cond_;
  Batch queued_;
  InboundLedger ledger_;
  bool closed_ = false;
  bool takerWatching_ = false;  // the consumer watches ready_
  bool takerWaiting_ = false;   // the consumer sleeps on cond_
  bool wakePosted_ = false;     // a wake-up of it is on its way
  // Set by a Wake that finds messages queued; written under mutex_, read
  // without it while Take watches. On a cache line of its own, so that the
  // watching does not slow the I/O thread's use of the lock.
  alignas(64) std::atomic<bool> ready_{false};
};

}  // namespace NetServer
