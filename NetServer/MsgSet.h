// One element of the server core's inbox: a received message together with
// the IP text of the session that received it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "NetServer/Net_Msg.h"

namespace NetServer {

struct MsgSet {
  MsgSet(const std::string& ip_, std::shared_ptr<Net_Msg> msg_) : ip(ip_), msg(std::move(msg_)) {}

  std::string ip;                // copy of the sender's IP text
  std::shared_ptr<Net_Msg> msg;  // the received message, shared, not copied
};

}  // namespace NetServer
