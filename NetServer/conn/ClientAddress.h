// The name a client goes by: the text of its address, or with names by
// port that text and the port. An IPv4 client that reaches a dual-stack
// listener arrives as an IPv4-mapped IPv6 address (::ffff:a.b.c.d) and is
// named by its IPv4 dotted text, as it would be on an IPv4 listener; an
// IPv6 client by the standard compressed text, without brackets, or in
// brackets before its port ("[::1]:50123").
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <string>

namespace NetServer {

// The address text of `address`. Thread safe.
inline std::string ClientAddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// An address text with a port, as every message writes one: IPv4 text and
// "127.0.0.1:50123", IPv6 text in brackets "[::1]:50123" (text already in
// brackets keeps its own). Thread safe.
inline std::string AddressWithPort(const std::string& address, std::uint16_t port) {
  const std::string number = std::to_string(port);
  if (address.find(':') == std::string::npos || (!address.empty() && address.front() == '[')) {
    return address + ":" + number;
  }
  return "[" + address + "]:" + number;
}

// The client name of the address text `address` (ClientAddressText, or a
// PROXY header's source) and `port`: the text alone, or with `withPort`
// "127.0.0.1:50123" and "[::1]:50123". Thread safe.
inline std::string ClientName(const std::string& address, std::uint16_t port, bool withPort) {
  return withPort ? AddressWithPort(address, port) : address;
}

}  // namespace NetServer
