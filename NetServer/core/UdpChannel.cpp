/*
 * Guards one replaceable broadcaster with a mutex and a closed flag that is never cleared, so Open
 * cannot bring a closed channel back.
 */
#include "NetServer/core/UdpChannel.h"

#include <system_error>

namespace NetServer {

UdpChannel::UdpChannel(asio::io_context& io) : io_(io) {}

int UdpChannel::Open(unsigned short port, std::string& reason) {
  MutexLock lock(mutex_);
  if (closed_) {
    reason = "the server was stopped";
    return -1;
  }
  try {
    tool_ = std::make_shared<UdpTool>(io_, port);
  } catch (const std::system_error& e) {
    reason = "cannot open a UDP broadcast socket for port " + std::to_string(port) + ": " + e.what();
    return -1;  // the previous broadcaster, if any, stays
  }
  return 0;
}

int UdpChannel::Broadcast(const std::string& s) {
  MutexLock lock(mutex_);
  if (closed_ || !tool_) return -1;
  return tool_->Broadcast(s);
}

void UdpChannel::Close() {
  MutexLock lock(mutex_);
  closed_ = true;
  // The object stays allocated with its socket closed; Reset is what frees it, and it leaves
  // closed_ as it was.
  if (tool_) tool_->Close();
}

void UdpChannel::Reset() {
  MutexLock lock(mutex_);
  tool_.reset();
}

}  // namespace NetServer
