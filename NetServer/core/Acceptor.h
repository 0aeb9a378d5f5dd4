// The listening socket of one server core and its accept chain.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

namespace NetServer {

// What the acceptor hands its connections to (the core).
class AcceptSink {
 public:
  // False once the server stops: the chain ends at its next step, and a
  // connection it has just taken is closed unseen. Any thread.
  virtual bool Accepting() const = 0;

  // Takes one accepted connection. Throws nothing that is a
  // std::exception. Where the chain runs: the I/O thread, or the host
  // thread inside Start.
  virtual void Take(asio::ip::tcp::socket socket) = 0;

  // An accept failed for want of descriptors or sockets (the process's or
  // the system's, platform::IsOutOfDescriptors); the chain retries after a
  // pause. Throws nothing. Where the chain runs.
  virtual void OutOfDescriptors() = 0;

 protected:
  ~AcceptSink() = default;
};

// Opens the listener at construction (so that an address in use is seen
// then), and from Start on accepts one connection after the other until
// Close, handing each to the sink. A failure that is not the connection's
// own (out of descriptors, an unknown error) takes what waits synchronously
// and retries on a timer, so the chain neither spins nor ends. When even
// the retry cannot be armed (out of memory), the completion that found it
// so throws std::bad_alloc to the thread that runs the context, which calls
// Resume after a pause.
//
// The asio acceptor and the retry timer are touched by the constructing
// host thread until Start has made the first accept pending, then only by
// the I/O thread (completions, PrepareRetry, Close), and after the I/O
// thread has ended (or when it never ran) by the thread that destroys the
// acceptor. No lock.
class Acceptor {
 public:
  // Opens, binds and listens on `ip`:`port` (IPv4 text in dotted form or
  // IPv6 text; the port modulo 65536, 0 for a system-chosen one) on `io`,
  // which must outlive it, with the address use of
  // platform::SetListenerAddressUse, on a socket that no child process
  // inherits. Throws std::invalid_argument for other text, and
  // std::system_error of platform::ErrorCategory when a step fails (what()
  // reads "bind: address already in use (EADDRINUSE 98)"). Waits on no
  // thread (it may run inside the system loader). Host thread.
  Acceptor(asio::io_context& io, const std::string& ip, int port);

  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The port bound. Any thread.
  unsigned short LocalPort() const { return localPort_; }

  // The address and port bound, as messages write them ("[::]:34071").
  // Any thread.
  const std::string& LocalText() const { return localText_; }

  // Makes the first accept pending; `sink` must outlive the acceptor.
  // Throws std::bad_alloc. Host thread, once, before the I/O thread runs.
  void Start(AcceptSink& sink);

  // Makes the retry timer, so that running out of descriptors or buffers
  // later (when it is needed) does not find it missing: on Windows the first
  // timer of a context starts a thread and waits for it, which must not
  // happen at construction (it may run inside the system loader). I/O
  // thread, as it starts.
  void PrepareRetry();

  // Goes on with the chain when it could not be armed (see the class):
  // does nothing while an accept or a retry is pending. Throws
  // std::bad_alloc when it still cannot be armed. I/O thread.
  void Resume();

  // True when the chain could not be armed and waits for Resume. I/O
  // thread.
  bool Stalled() const { return stalled_; }

  // Ends the chain and closes the listener. I/O thread once it runs.
  void Close();

 private:
  void AcceptNext();
  void OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
  void TakeWaitingSynchronously();
  void RetryLater();
  void ThrowIfStalled() const;

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // the listener's, set by the constructor
  std::unique_ptr<asio::steady_timer> retry_;
  unsigned short localPort_ = 0;
  std::string localText_;
  AcceptSink* sink_ = nullptr;  // set by Start
  bool stalled_ = false;        // neither an accept nor a retry is pending
};

}  // namespace NetServer
