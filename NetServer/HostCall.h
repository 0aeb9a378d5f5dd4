// Which CNetServer is calling a host function on the current thread.
//
// The host function types carry no context pointer. An adapter that sets
// its own functions on several objects (the C interface, whose callbacks
// take a user pointer) finds the object a call belongs to here.
#pragma once

class CNetServer;

namespace NetServer {

// The object whose host function (ConnFunc, DisConnFunc or RecvFunc) runs on
// this thread, while it runs; null anywhere else. Any thread.
const CNetServer* CallingServer();

}  // namespace NetServer
