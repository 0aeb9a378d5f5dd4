// Ways into a CNetServer for the library's own adapters (the C interface).
#pragma once

#include <string>

class CNetServer;

namespace NetServer {

struct Callbacks;

// Gives `server` callbacks that carry their own context (the C interface's
// capture its user pointer), in place of its host functions (ConnFunc,
// DisConnFunc, RecvFunc), replacing earlier ones; the note is not used.
// Start needs all three set. Like the setters, they run with the event's
// log line after them, and bind `server`'s callbacks to the server. Host
// thread, before Start.
void SetHostCallbacks(CNetServer& server, Callbacks callbacks);

// CNetServer::Write with its outcome: a NetServer_WriteResult of
// NetServerC.h (0 once queued, as Write, and the message logged as Write
// logs it). Thread safe, as Write.
int WriteWithResult(CNetServer& server, const std::string& ip, const char* data, int len);

// Once `server` is stopped: waits until no callback of it is in progress
// but the caller's own (a callback of the server does not wait for
// itself). True then, and at once for an object that never had callbacks
// (unusable, moved from); false before Stop, and at process exit, where
// the system has ended the library's threads. Any thread; from a callback
// of the server only if no callback of its other thread waits for this
// one.
bool WaitForOtherCallbacks(CNetServer& server);

}  // namespace NetServer
