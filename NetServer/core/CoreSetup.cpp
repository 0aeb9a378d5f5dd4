/*
 * Opens the listener and creates the UDP channel on one I/O context, then takes option changes
 * until Close. Each change checks the closed flag first and leaves its outcome in lastError_: a
 * reason with -1, or empty text with 0.
 */
#include "NetServer/core/CoreSetup.h"

#include <cstdio>
#include <utility>

namespace NetServer {

namespace {

// The process-wide defaults of the per-server settings; a variable that
// cannot be read is reported on standard error each time.
ServerOptions DefaultOptions() {
  std::string problems;
  ServerOptions options = ServerOptions::FromEnvironment(problems);
  if (!problems.empty()) std::fputs(problems.c_str(), stderr);
  return options;
}

}  // namespace

// Before C++17 this definition is needed, since initializing proxyHeaderWait_ binds the constant
// to a reference.
constexpr std::chrono::seconds CoreSetup::kProxyHeaderWait;

CoreSetup::CoreSetup(const std::string& ip, int port)
    : ioContext_(std::make_unique<asio::io_context>()), options_(DefaultOptions()) {
  acceptor_ = std::make_unique<Acceptor>(*ioContext_, ip, port);
  udp_ = std::make_shared<UdpChannel>(*ioContext_);
  localPort_ = acceptor_->LocalPort();
  listenAddress_ = acceptor_->LocalText();
}

int CoreSetup::Refuse(std::string reason) {
  lastError_ = std::move(reason);
  return -1;
}

int CoreSetup::SetOption(int option, long long value) {
  if (Closed()) return Refuse("options are set before Start");
  std::string problem;
  if (options_.Set(option, value, problem) != 0) return Refuse(std::move(problem));
  lastError_.clear();
  return 0;
}

int CoreSetup::SetProxyProtocol(const std::string& trusted) {
  if (Closed()) return Refuse("options are set before Start");
  std::string problem;
  if (options_.SetProxyTrust(trusted, problem) != 0) return Refuse(std::move(problem));
  lastError_.clear();
  return 0;
}

int CoreSetup::InitUdp(unsigned short port) {
  if (Closed()) return Refuse("the server was stopped");
  // Open is handed lastError_ itself for its reason, so a failure returns -1 without Refuse.
  if (udp_->Open(port, lastError_) != 0) return -1;
  lastError_.clear();
  return 0;
}

void CoreSetup::Close() {
  // The exchange lets one caller tear down; a concurrent second returns at once, perhaps before
  // that is finished.
  if (closed_.exchange(true)) return;
  udp_->Close();
  // The udp_ pointer stays set, so a concurrent UdpBroadcast still has an object to call.
  udp_->Reset();
  acceptor_.reset();
  localPort_ = 0;
}

}  // namespace NetServer
