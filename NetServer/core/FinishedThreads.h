// Core threads that wait to be joined after they have freed their core.
#pragma once

#include <memory>
#include <thread>

namespace NetServer {

// A core whose last public object let go of it inside a callback, or
// inside the system loader, is freed by the core thread that completes its
// stop, and nobody is left to join that thread. After a callback it does
// not end on its own: a thread that ends at a moment of its own can meet
// the process's exit half way through its end, and on Windows the exit then
// waits for ever (seen under Wine). It waits here instead until a thread
// that can wait enters the library and joins it; if none does, the
// process's exit ends it while it waits, which is safe. After the loader (a
// plugin unloaded without Stop) no such call of the host follows, and one
// thread would be left per unload: that one ends at once (EndNow), right
// after the joins that the unload's return let go. One lock, of the
// process (State::mutex in the source): no other lock is taken while it
// is held, and Collect joins the threads after giving it back.
class FinishedThreads {
 public:
  // On the finished thread itself, `self` being its own thread object:
  // waits until Collect lets it end, then returns (and the thread ends).
  static void Wait(std::shared_ptr<std::thread> self);

  // On the finished thread itself: lets go of `self` (detached), so that
  // the thread ends as soon as it returns, and holds nothing of the
  // library's once it has. For a core whose stop came from the system
  // loader (a plugin unloaded without Stop), where no later call of the
  // host can be counted on to join it. The thread then ends right after
  // the loader lets threads end, which it does when the unload returns.
  static void EndNow(std::shared_ptr<std::thread> self);

  // Lets the waiting threads end and joins them. Does nothing inside the
  // system loader (a thread cannot end there) or at process exit (the
  // system has ended them). Cheap when none waits. Any thread but one of
  // those waiting.
  static void Collect();
};

}  // namespace NetServer
