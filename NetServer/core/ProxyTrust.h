// The sources allowed to speak the PROXY protocol: a list of addresses and
// CIDR ranges, IPv4 or IPv6, given as text ("127.0.0.1, 10.0.0.0/8,
// fd00::/8").
#pragma once

#include <array>
#include <asio.hpp>
#include <string>
#include <vector>

namespace NetServer {

// Not thread safe to change; Trusts may be called from any thread once it
// is no longer changed.
class ProxyTrust {
 public:
  // Replaces the list with the one in `text` (comma-separated; spaces
  // around the entries are ignored; empty: nobody). Returns false, and
  // leaves the list as it was, when an entry is not an address or a range;
  // `problem` then names it. An IPv4-mapped entry ("::ffff:10.0.0.5",
  // "::ffff:0:0/96") names the IPv4 sources it maps.
  bool Parse(const std::string& text, std::string& problem);

  // True when the list names no source.
  bool Empty() const { return ranges_.empty(); }

  // True when `source` lies in one of the ranges. An IPv4-mapped IPv6
  // address counts as its IPv4 address.
  bool Trusts(const asio::ip::address& source) const;

 private:
  struct Range {
    std::array<unsigned char, 16> bytes;  // IPv4 in the first 4
    unsigned prefix;                      // bits that must match
    bool v4;
  };
  std::vector<Range> ranges_;
};

}  // namespace NetServer
