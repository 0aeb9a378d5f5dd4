#include "NetServer/conn/Net_Msg.h"

#include <cstring>

Net_Msg::~Net_Msg() {
  delete[] data;
  data = nullptr;
}

void Net_Msg::Allocate(std::uint32_t n) {
  delete[] data;
  data = nullptr;
  // One byte more than the body, always zero: an empty body still has a
  // real buffer, and the body can be read as text up to its end.
  data = new char[n + 1];
  data[n] = '\0';
  size = static_cast<std::int32_t>(n);
}

Net_Msg* Net_Msg::FromBuffer(const char* bytes, std::size_t len) {
  const std::uint32_t n = len > kMaxBodySize ? kMaxBodySize : static_cast<std::uint32_t>(len);
  Net_Msg* msg = new Net_Msg;
  msg->Allocate(n);
  if (n > 0) std::memcpy(msg->data, bytes, n);
  msg->header = static_cast<std::int32_t>(n);
  return msg;
}
