// A session owner for tests of a session on its own: every message to a
// callback, ends to another, writes started on the I/O context, and an
// outbound budget of its own.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/conn/SessionOwner.h"

class TestOwner final : public NetServer::SessionOwner {
 public:
  using OnMessage = std::function<void(const std::string& ip, const char* body, std::uint32_t length)>;
  // Without one, an end of file from the peer finishes the session at once.
  using OnEnded = std::function<void(CNet_Session& session)>;

  explicit TestOwner(asio::io_context& io, OnMessage onMessage = nullptr, OnEnded onEnded = nullptr)
      : io_(io), onMessage_(std::move(onMessage)), onEnded_(std::move(onEnded)) {}

  NetServer::OutboundBudget& Budget() { return budget_; }

  NetServer::ReceivedFrames& Cut() override { return cut_; }

  std::size_t Received(CNet_Session& session) override {
    const std::vector<char>& records = cut_.Records();
    for (std::size_t at = 0; at < records.size();) {
      std::uint32_t length = 0;
      std::memcpy(&length, &records[at], sizeof length);
      if (onMessage_) onMessage_(session.Name(), &records[at + sizeof length], length);
      at += sizeof length + length + 1;
    }
    return kMaxRead;
  }

  std::size_t ReadRoom(CNet_Session&) override { return kMaxRead; }

  // Never stops a session, so none waits to read on.
  bool RepliesDrained(CNet_Session&) override { return false; }

  void ReadEnded(CNet_Session& session) override {
    if (onEnded_) {
      onEnded_(session);
    } else if (session.GetEndReason() == CNet_Session::EndReason::kPeer) {
      session.FinishSending();
    }
  }

  void WriteTaken(std::shared_ptr<CNet_Session> session) override {
    asio::post(io_, [session = std::move(session)] { session->StartWrite(); });
  }

  NetServer::OutboundBudget& Outbound() override { return budget_; }

 private:
  asio::io_context& io_;
  OnMessage onMessage_;
  OnEnded onEnded_;
  NetServer::ReceivedFrames cut_;
  NetServer::OutboundBudget budget_;
};
