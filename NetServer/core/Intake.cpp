#include "NetServer/core/Intake.h"

#include <memory>
#include <utility>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/conn/ProxyHandshake.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

Intake::Intake(const ServerOptions& options, std::chrono::steady_clock::duration proxyHeaderWait, ServerStats& stats,
               Admission& admission, SessionOwner& owner, const Lifecycle& life, const DrainWatch& drain,
               const Callbacks& callbacks)
    : options_(options),
      proxyHeaderWait_(proxyHeaderWait),
      stats_(stats),
      admission_(admission),
      owner_(owner),
      life_(life),
      drain_(drain),
      callbacks_(callbacks) {}

void Intake::Take(asio::ip::tcp::socket socket) {
  stats_.Accepted();
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // So that a client that vanished without closing is noticed within about
  // twice the keep-alive time and can connect again.
  platform::EnableKeepAlive(static_cast<std::uintptr_t>(socket.native_handle()), options_.keepAlive);
  if (!options_.proxyTrust.Empty()) {
    asio::error_code gone;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(gone);
    if (gone) {
      quietCloses_.fetch_add(1);  // closed with the socket
      stats_.Vanished();
      return;
    }
    if (options_.proxyTrust.Trusts(peer.address())) {
      AwaitProxyHeader(std::move(socket));
      return;
    }
  }
  AddSession(std::move(socket), nullptr, 0, std::string());
}

void Intake::AwaitProxyHeader(asio::ip::tcp::socket socket) {
  auto handshake = std::make_shared<ProxyHandshake>(
      std::move(socket), proxyHeaderWait_,
      [this](asio::ip::tcp::socket s, const std::string& ip, std::uint16_t port, std::string early) {
        OnProxyHeader(std::move(s), ip, port, std::move(early));
      },
      [this](const std::string& balancer, const std::string& reason) {
        stats_.BalancerClosed();
        if (!life_.Stopping()) Note("Refused:" + balancer + ", bad PROXY header (" + reason + ")");
      },
      [this] {
        quietCloses_.fetch_add(1);
        stats_.BalancerClosed();
      });
  handshake->Start();
}

// A header named the client; the bytes after it are its first.
void Intake::OnProxyHeader(asio::ip::tcp::socket socket, const std::string& ip, std::uint16_t port, std::string early) {
  if (life_.Stopping() || drain_.Begun()) return;  // a client the drain would not end
  try {
    AddSession(std::move(socket), &ip, port, std::move(early));
  } catch (const std::exception&) {
    // The peer went away, or memory ran out: closed with the socket.
    stats_.Vanished();
  }
}

// The only writer of lastSessionId_. `ip` and `port` name the client when a
// balancer's header did (else the peer is the client); `early` are bytes
// already read from it. Admission decides whether it becomes a client now,
// later or never.
void Intake::AddSession(asio::ip::tcp::socket socket, const std::string* ip, std::uint16_t port, std::string early) {
  // The session reads the peer's address; it throws when the peer is gone,
  // and the id is then not used.
  const SessionId id = lastSessionId_.load() + 1;
  auto session = std::make_shared<CNet_Session>(std::move(socket), id, owner_);
  session->NameClient(options_.namesWithPort, ip, port);
  session->RefuseWhenFull(options_.refuseWhenFull);
  lastSessionId_.store(id);
  admission_.Arrived(std::move(session), std::move(early));
}

void Intake::Note(const std::string& line) const {
  if (callbacks_.note) callbacks_.note(line);
}

}  // namespace NetServer
