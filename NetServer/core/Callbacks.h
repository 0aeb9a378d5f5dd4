// The host callbacks of one server core, one per event.
#pragma once

#include <functional>
#include <string>

namespace NetServer {

// What the core calls: a client registered (I/O thread), a registered
// client's connection ended, reported once every message received from it
// has been through `recv` (I/O thread), a message arrived (dispatch
// thread). The core needs all three; they are fixed when the core is built
// (its threads read them without a lock). Each carries its own context
// (the C interface's user pointer, a C++ host's object): the core passes
// none.
struct Callbacks {
  std::function<void(const std::string& ip)> conn;
  std::function<void(const std::string& ip)> disConn;
  std::function<void(const std::string& ip, const char* data, int len)> recv;
  // A line for the log about something the core did on its own (a client
  // closed for a reason of the server's). Not a host callback: it may run
  // on any core thread, with no lock of the core held; may be empty.
  std::function<void(const std::string& line)> note;
  // A message of 0 or 1 byte that the host is not given, since the core
  // does not deliver short ones (ServerOptions::deliverShort): its log line
  // only. Dispatch thread; may be empty, and `recv` then gets the message.
  std::function<void(const std::string& ip, const char* data, int len)> skipped;

  // True when the three host callbacks are set.
  bool Complete() const { return conn && disConn && recv; }
};

}  // namespace NetServer
