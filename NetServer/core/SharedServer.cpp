/*
 * Passes the calls on a public object to the setup before Start and to the running core
 * afterwards. Start is the turning point: it builds the core from the setup and publishes it in
 * running_. Calls meant for the host thread test core_, while those open to other threads load
 * running_ once and work with that pointer.
 */
#include "NetServer/core/SharedServer.h"

#include <utility>

namespace NetServer {

namespace {

// The shared pointer's deleter: stops the core, then frees it here or on
// the thread that completes the stop. Throws nothing.
void ReleaseCore(ServerCore* core) noexcept {
  try {
    core->Release();
  } catch (...) {
    // A lock that failed: the core stays allocated.
  }
}

}  // namespace

SharedServer::SharedServer(std::unique_ptr<CoreSetup> setup) : setup_(std::move(setup)) {}

SharedServer::SharedServer(std::string openError) : openError_(std::move(openError)) {}

SharedServer::~SharedServer() = default;

bool SharedServer::Bind(const void* owner, Callbacks callbacks) {
  if (!setup_ || core_) return false;
  setup_->SetCallbacks(std::move(callbacks));
  owner_ = owner;
  return true;
}

int SharedServer::Start(const std::function<void()>& started) {
  if (core_) return core_->Start(started);
  // A Stop that came before the core existed has closed the setup, and that is how Start learns of
  // it.
  if (setup_->Closed()) {
    setup_->SetLastError(ServerCore::kStartAfterStop);
    return -1;
  }
  if (!setup_->HasCallbacks()) {
    setup_->SetLastError("a callback is missing");
    return -1;
  }
  // Built before anything is taken from the setup: a failure leaves it as
  // it was (ServerCore::ServerCore). The shared pointer's own allocation
  // failing releases the core at once.
  core_ = std::shared_ptr<ServerCore>(new ServerCore(*setup_), ReleaseCore);
  // Published before the core starts, so that a Stop from another thread during Start reaches the
  // core and not the setup.
  running_.store(core_.get());
  return core_->Start(started);
}

void SharedServer::Stop() {
  // Reads the atomic and not core_, a plain shared pointer that the host thread may be assigning
  // at this moment.
  if (ServerCore* core = running_.load()) {
    core->Stop();
  } else if (setup_) {
    setup_->Close();
  }
}

bool SharedServer::IsStopped() const {
  if (const ServerCore* core = running_.load()) return core->IsStopped();
  // An unusable server counts as stopped, so WaitForOtherCallbacks returns true for it and a valid
  // TryWrite gives kStopped.
  return !setup_ || setup_->Closed();
}

bool SharedServer::WaitForOtherCallbacks() {
  if (ServerCore* core = running_.load()) return core->WaitForOtherCallbacks();
  // Callbacks come only from a core, so there is nothing to wait for here.
  return IsStopped();
}

int SharedServer::SetOption(int option, long long value) {
  if (!core_) return setup_->SetOption(option, value);
  // Stored in the core, since LastError no longer reads the setup once the core is built.
  core_->SetLastError("options are set before Start");
  return -1;
}

int SharedServer::SetProxyProtocol(const std::string& trusted) {
  if (!core_) return setup_->SetProxyProtocol(trusted);
  core_->SetLastError("options are set before Start");
  return -1;
}

// Not refused here after Start, unlike the options: the core takes the call.
int SharedServer::InitUdp(unsigned short port) { return core_ ? core_->InitUdp(port) : setup_->InitUdp(port); }

unsigned short SharedServer::LocalPort() const { return core_ ? core_->LocalPort() : setup_->LocalPort(); }

const std::string& SharedServer::ListenAddress() const {
  // Static, because the caller gets a reference that must outlive this call.
  static const std::string kNone;
  return setup_ ? setup_->ListenAddress() : kNone;
}

const std::string& SharedServer::LastError() const {
  if (core_) return core_->LastError();
  return setup_ ? setup_->LastError() : openError_;
}

void SharedServer::SetLastError(std::string text) {
  if (core_) {
    core_->SetLastError(std::move(text));
  } else if (setup_) {
    setup_->SetLastError(std::move(text));
  } else {
    openError_ = std::move(text);
  }
}

ServerCore::WriteOutcome SharedServer::TryWrite(const std::string& ip, const char* data, int len) {
  if (ServerCore* core = running_.load()) return core->TryWrite(ip, data, len);
  // Checked before the state, so a length of -1 gives kInvalid even on a stopped server. Null data
  // with length 0 passes.
  if (len < 0 || (data == nullptr && len > 0)) return ServerCore::WriteOutcome::kInvalid;
  return IsStopped() ? ServerCore::WriteOutcome::kStopped : ServerCore::WriteOutcome::kUnknownClient;
}

ServerCore::DrainReport SharedServer::Drain(std::chrono::milliseconds timeout,
                                            const std::function<void(const ServerCore::DrainCounts&)>& begun) {
  return core_ ? core_->Drain(timeout, begun) : ServerCore::DrainReport();
}

int SharedServer::Disconnect(const std::string& ip) {
  ServerCore* core = running_.load();
  return core != nullptr ? core->Disconnect(ip) : -1;
}

void SharedServer::GetStats(NetServer_Stats& out) const {
  // Without a core `out` is left as it was, so the zeros have to be there before the call.
  if (const ServerCore* core = running_.load()) core->GetStats(out);
}

bool SharedServer::GetClientQueue(const std::string& ip, NetServer_ClientQueue& out) const {
  ServerCore* core = running_.load();
  return core != nullptr && core->GetClientQueue(ip, out);
}

int SharedServer::UdpBroadcast(const std::string& s) {
  if (ServerCore* core = running_.load()) return core->UdpBroadcast(s);
  return setup_ ? setup_->UdpBroadcast(s) : -1;
}

}  // namespace NetServer
