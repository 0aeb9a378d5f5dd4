#include "NetServer/conn/ProxyHandshake.h"

#include <utility>

#include "NetServer/conn/ClientAddress.h"

namespace NetServer {

namespace {

std::string Seconds(std::chrono::steady_clock::duration d) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

ProxyHandshake::ProxyHandshake(asio::ip::tcp::socket socket, std::chrono::steady_clock::duration limit, Arrived arrived,
                               Refused refused, Checked checked)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      limit_(limit),
      arrived_(std::move(arrived)),
      refused_(std::move(refused)),
      checked_(std::move(checked)),
      peer_(socket_.remote_endpoint()),
      local_(socket_.local_endpoint()),
      balancer_(ClientAddressText(peer_.address())) {}

void ProxyHandshake::Start() {
  timer_.expires_after(limit_);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) { self->OnTimer(ec); });
  ReadMore();
}

// Never reads past kMaxBytes: the parser decides within them.
void ProxyHandshake::ReadMore() {
  socket_.async_read_some(
      asio::buffer(received_.data() + filled_, received_.size() - filled_),
      [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->OnRead(ec, n); });
}

void ProxyHandshake::OnRead(const asio::error_code& ec, std::size_t n) {
  if (done_) return;
  if (ec) {
    if (filled_ == 0) {
      CloseQuietly();  // a balancer's connection check
    } else {
      Refuse("the connection ended before the header was complete");
    }
    return;
  }
  filled_ += n;
  const ProxyHeader::Result header = ProxyHeader::Parse(received_.data(), filled_);
  switch (header.status) {
    case ProxyHeader::Status::kNeedMore:
      ReadMore();
      return;
    case ProxyHeader::Status::kInvalid:
      Refuse(header.error);
      return;
    case ProxyHeader::Status::kLocal:
      CloseQuietly();  // the balancer's own connection, a health check
      return;
    case ProxyHeader::Status::kProxied:
      break;
  }
  if (NamesThisConnection(header)) {
    CloseQuietly();  // the balancer speaks for itself: a health check
    return;
  }
  done_ = true;
  timer_.cancel();
  arrived_(std::move(socket_), header.source, header.sourcePort,
           std::string(received_.data() + header.length, filled_ - header.length));
}

// A client's connection to the balancer is never the balancer's own
// connection to this server: both ends the same means the header is about
// the balancer itself.
bool ProxyHandshake::NamesThisConnection(const ProxyHeader::Result& header) const {
  return header.sourcePort == peer_.port() && header.destinationPort == local_.port() &&
         header.source == ClientAddressText(peer_.address()) &&
         header.destination == ClientAddressText(local_.address());
}

void ProxyHandshake::OnTimer(const asio::error_code& ec) {
  if (ec || done_) return;
  Refuse(filled_ == 0 ? "none within " + Seconds(limit_) : "not complete within " + Seconds(limit_));
}

void ProxyHandshake::Refuse(const std::string& reason) {
  Close();
  if (refused_) refused_(balancer_, reason);
}

void ProxyHandshake::CloseQuietly() {
  Close();
  if (checked_) checked_();
}

// The read still pending completes with an error and finds done_ set.
void ProxyHandshake::Close() {
  done_ = true;
  asio::error_code ignored;
  timer_.cancel();
  socket_.cancel(ignored);
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace NetServer
