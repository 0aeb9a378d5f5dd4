// A context for the host functions of one CNetServer, found on the thread
// that runs them.
//
// The host function types carry no context pointer. An adapter that sets
// its own functions on several objects (the C interface, whose callbacks
// take a user pointer) attaches its context to each object here and finds
// it again inside the call. The context is held with the object's host
// functions, which the server's threads hold too: it stays valid during a
// call even when the host deletes the object inside another callback.
#pragma once

#include <memory>
#include <string>

class CNetServer;

namespace NetServer {

// Attaches `context` to `server`'s host functions, replacing an earlier
// one. Host thread, before Start.
void SetHostContext(CNetServer& server, std::shared_ptr<void> context);

// CNetServer::Write with its outcome: a NetServer_WriteResult of
// NetServerC.h (0 once queued, as Write, and the message logged as Write
// logs it). Thread safe, as Write.
int WriteWithResult(CNetServer& server, const std::string& ip, const char* data, int len);

// The context of the object whose host function (ConnFunc, DisConnFunc or
// RecvFunc) runs on this thread, while it runs; null anywhere else. Any
// thread.
void* CallingContext();

}  // namespace NetServer
