// The name a client goes by: the text of its address. An IPv4 client that
// reaches a dual-stack listener arrives as an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) and is named by its IPv4 dotted text, as it would be on
// an IPv4 listener; an IPv6 client by the standard compressed text, without
// brackets.
#pragma once

#include <asio.hpp>
#include <string>

namespace NetServer {

// The client name of `address`. Thread safe.
inline std::string ClientAddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace NetServer
