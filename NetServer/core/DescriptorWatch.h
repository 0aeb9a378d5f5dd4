// When the process runs short of descriptors, and how many idle clients
// the server core then closes to make room for clients that talk.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace NetServer {

// The count of open descriptors is estimated from the last count
// (platform::OpenDescriptors) and the connections accepted since, and
// counted again when the estimate passes kHighPercent of the limit (at
// most every kRecountEvery) or kRecountAlways after the last count. Past
// the mark the server closes clients until kLowPercent is reached, but
// only while its clients hold at least half the limit: descriptors used up
// by other parts of the process are not the clients' doing, and closing
// them would not help. Where there is no limit to count against (Windows),
// only a failed accept tells, and a tenth of the clients (at least one) is
// closed then.
//
// Threads: the I/O thread only (Choose: any thread). No lock.
class DescriptorWatch {
 public:
  static constexpr std::size_t kHighPercent = 90;
  static constexpr std::size_t kLowPercent = 80;
  static constexpr std::chrono::milliseconds kRecountEvery{100};
  static constexpr std::chrono::seconds kRecountAlways{5};

  // Reads the limit and counts what is open. I/O thread, as it starts.
  void Start();

  // One connection more was accepted beside `clients` open ones. Returns
  // how many clients to close now (0 while descriptors are not short). I/O
  // thread.
  std::size_t Accepted(std::chrono::steady_clock::time_point now, std::size_t clients);

  // An accept failed for want of descriptors; `clients` are open. Returns
  // how many clients to close. I/O thread.
  std::size_t Refused(std::size_t clients);

  // `count` clients were closed: their descriptors are free. I/O thread.
  void Closed(std::size_t count);

  // One client as the choice sees it.
  struct Client {
    std::chrono::steady_clock::duration idle;  // since its last byte received or sent
    bool busy;                                 // messages wait to be sent to it or for the host
  };

  // The indices of up to `count` clients to close, idle longest first
  // (equal ones by index), never a busy one. Thread safe.
  static std::vector<std::size_t> Choose(const std::vector<Client>& clients, std::size_t count);

 private:
  std::size_t Count(std::chrono::steady_clock::time_point now);

  std::size_t limit_ = 0;  // 0: none to count against
  std::size_t counted_ = 0;
  std::size_t acceptedSince_ = 0;
  std::chrono::steady_clock::time_point countedAt_{};
};

}  // namespace NetServer
