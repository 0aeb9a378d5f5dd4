#include "NetServer/core/Acceptor.h"

#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "NetServer/conn/ClientAddress.h"
#include "NetServer/platform/AsyncAccept.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Errors that concern only the connection being accepted: drop it and
// accept the next one at once.
bool IsPerConnectionError(const asio::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::timed_out || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec == std::errc::protocol_error;
}

// Reads IPv4 text in dotted form: four decimal numbers of 0 to 255, without
// leading zeros, signs or spaces (what inet_pton takes, on every target).
bool ParseDottedIPv4(const std::string& text, asio::ip::address_v4& address) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
    const std::size_t begin = at;
    unsigned value = 0;
    while (at < text.size() && at - begin < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    const std::size_t digits = at - begin;
    if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (at != text.size()) return false;
  address = asio::ip::address_v4(bytes);
  return true;
}

// The address to listen on: IPv4 in dotted form (the strict parser above,
// since the system's takes "1.2.3" on some targets), or IPv6 text made of
// hexadecimal digits, colons and dots only (no brackets, port or scope).
// Host names are not resolved. Throws std::invalid_argument with the forms
// that are accepted.
asio::ip::address ParseListenAddress(const std::string& text) {
  if (text.find(':') == std::string::npos) {
    asio::ip::address_v4 v4;
    if (ParseDottedIPv4(text, v4)) return v4;
  } else if (text.find('%') != std::string::npos) {
    throw std::invalid_argument("an IPv6 address with a scope id; scope ids are not supported");
  } else if (text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos) {
    asio::error_code ec;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, ec);
    if (!ec) return v6;
  }
  throw std::invalid_argument(
      "not an IP address: IPv4 in dotted form (like 127.0.0.1 or 0.0.0.0) or IPv6 (like ::1 or ::); host names "
      "are not resolved");
}

// A failed step of opening a socket, with the system's error in the
// library's words: what() reads "bind: address already in use
// (EADDRINUSE 98)".
[[noreturn]] void ThrowStepError(const char* step, int error) {
  throw std::system_error(error, platform::ErrorCategory(), step);
}

}  // namespace

Acceptor::Acceptor(asio::io_context& io, const std::string& ip, int port) : io_(io), acceptor_(io) {
  const asio::ip::address address = ParseListenAddress(ip);
  const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  // Opened here rather than by asio, which would make it inheritable.
  std::uintptr_t handle = 0;
  const platform::SocketFamily family = address.is_v6() ? platform::SocketFamily::kIPv6 : platform::SocketFamily::kIPv4;
  if (const int error = platform::OpenSocket(platform::SocketType::kStream, family, handle)) {
    ThrowStepError("open", error);
  }
  protocol_ = endpoint.protocol();
  asio::error_code ec;
  acceptor_.assign(endpoint.protocol(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(handle), ec);
  if (ec) {
    platform::CloseSocket(handle);
    ThrowStepError("open", ec.value());
  }
  if (const int error = platform::SetListenerAddressUse(handle)) ThrowStepError("set_option", error);
  if (address.is_v6()) {
    // "::" takes IPv4 clients too (as IPv4-mapped addresses); any other
    // IPv6 address only its own family. Set either way: the systems'
    // defaults differ.
    acceptor_.set_option(asio::ip::v6_only(!address.is_unspecified()), ec);
    if (ec) ThrowStepError("set_option", ec.value());
  }
  // Accepts take what waits and never block (platform::AsyncAccept).
  acceptor_.non_blocking(true, ec);
  if (ec) ThrowStepError("non_blocking", ec.value());
  acceptor_.bind(endpoint, ec);
  if (ec) ThrowStepError("bind", ec.value());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) ThrowStepError("listen", ec.value());
  const asio::ip::tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) ThrowStepError("local_endpoint", ec.value());
  localPort_ = bound.port();
  localText_ = AddressWithPort(ClientAddressText(bound.address()), localPort_);
}

void Acceptor::Start(AcceptSink& sink) {
  sink_ = &sink;
  AcceptNext();
}

void Acceptor::AcceptNext() {
  // First call on the host thread before the I/O thread exists, later ones
  // from completions on the I/O thread: never two threads at once.
  platform::AsyncAccept(acceptor_, protocol_, [this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Acceptor::OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
  if (!sink_->Accepting()) return;  // Close follows on this thread: the chain ends here
  if (ec) {
    if (IsPerConnectionError(ec)) {
      try {
        AcceptNext();
      } catch (...) {
        RetryLater();
      }
    } else {
      if (platform::IsOutOfDescriptors(ec.value())) sink_->OutOfDescriptors();
      TakeWaitingSynchronously();
      RetryLater();  // out of descriptors or buffers, or unknown: no busy loop
    }
    ThrowIfStalled();
    return;
  }
  // Re-arm first: its completion cannot run before this handler returns,
  // and nothing below (a peer gone, a throwing callback) can end the chain.
  try {
    AcceptNext();
  } catch (...) {
    // Out of memory: the chain goes on through the retry timer.
    RetryLater();
  }
  sink_->Take(std::move(socket));
  ThrowIfStalled();
}

// Takes the connections waiting in the backlog with non-blocking
// synchronous accepts, when the asynchronous accept failed for a reason
// that is not the connection's own. The Windows API as Wine provides it
// fails every asynchronous accept with an unexpected network error
// (ERROR_UNEXP_NET_ERR) once a waiting connection has been reset, and never
// takes that connection off the backlog, so the server would accept
// nothing again; a plain accept takes it and the ones behind it. Whether
// Windows itself does this is not known; the step is kept on every target,
// since where it is not needed (out of descriptors, for instance) the
// first accept fails too and the timer retries. Bounded
// per call so that the I/O thread is not held for long. On Windows the
// sockets taken here are inheritable for a moment (see
// platform::AcceptConnection).
void Acceptor::TakeWaitingSynchronously() {
  try {
    for (int i = 0; i < 256; ++i) {
      asio::ip::tcp::socket socket(io_);
      const asio::error_code ec = platform::AcceptWaiting(acceptor_, protocol_, socket);  // the listener never blocks
      if (ec) {
        if (IsPerConnectionError(ec) && ec != asio::error::would_block && ec != asio::error::try_again) continue;
        break;  // nothing waiting, or out of descriptors
      }
      sink_->Take(std::move(socket));
    }
  } catch (...) {
    // Out of memory: what waits is taken by the retry.
  }
}

void Acceptor::PrepareRetry() {
  try {
    if (!retry_) retry_ = std::make_unique<asio::steady_timer>(io_);
  } catch (const std::system_error&) {
    // Tried again when it is needed.
  }
}

void Acceptor::RetryLater() {
  stalled_ = true;
  try {
    PrepareRetry();
    if (!retry_) return;  // no timer to be had: Resume goes on
    retry_->expires_after(kAcceptRetryDelay);
    retry_->async_wait([this](const asio::error_code& ec) {
      if (ec || !sink_->Accepting()) return;
      try {
        AcceptNext();
      } catch (...) {
        RetryLater();
      }
      ThrowIfStalled();
    });
    stalled_ = false;
  } catch (...) {
    // Out of memory twice over: Resume goes on.
  }
}

void Acceptor::ThrowIfStalled() const {
  if (stalled_) throw std::bad_alloc();
}

void Acceptor::Resume() {
  if (!stalled_ || !sink_ || !sink_->Accepting()) return;
  AcceptNext();
  stalled_ = false;
}

void Acceptor::Close() {
  asio::error_code ignored;
  acceptor_.cancel(ignored);
  acceptor_.close(ignored);
  if (retry_) retry_->cancel();
}

}  // namespace NetServer
