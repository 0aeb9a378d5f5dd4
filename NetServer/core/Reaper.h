// Closed sessions waiting to be released, and the thread loop that
// releases them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

class CNet_Session;

namespace NetServer {

// A closed session is kept a while, then released: once more than
// kRetireDelay has passed since its close on the steady clock, so that
// setting the calendar clock neither holds sessions for hours nor releases
// them early. Lock: mutex_ guards the retired list and closed_; sessions
// are released with it given back.
class Reaper {
 public:
  static constexpr std::chrono::seconds kRetireDelay{3};

  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Keeps a closed session until it is due. Thread safe.
  void Retire(std::shared_ptr<CNet_Session> session);

  // Releases the sessions as they fall due, until Close. The reaper
  // thread's loop.
  void Run();

  // Ends Run, now and for good. Thread safe.
  void Close();

  // Number of sessions kept. Thread safe.
  std::size_t Count() const;

  // Releases every kept session at once. Thread safe.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::list<std::shared_ptr<CNet_Session>> retired_;  // in close-time order
  bool closed_ = false;
};

}  // namespace NetServer
