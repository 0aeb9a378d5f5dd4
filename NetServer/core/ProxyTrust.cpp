/*
 * Turns a comma-separated text of addresses and CIDR ranges into binary ranges, then tests source
 * addresses against them bit by bit. Parsing reduces each entry to network-order bytes, a prefix
 * length and an address family; matching puts the source in the same form, so no text is handled
 * per lookup. IPv4-mapped IPv6 is folded to IPv4 on both sides, which lets one entry cover a peer
 * whichever way its socket reports it.
 */
#include "NetServer/core/ProxyTrust.h"

#include <cctype>
#include <cstring>

#include "NetServer/conn/ProxyHeader.h"

namespace NetServer {

namespace {

std::string Trimmed(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

// Decimal digits only, at most `max`.
bool ReadPrefix(const std::string& text, unsigned max, unsigned& out) {
  // Three digits are enough for 128 and keep the value at 999 or less, so the sum cannot overflow.
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

// Compares whole bytes first, then the leading bits of the next one: for 12 bits, one byte and
// then mask 0xF0. Zero bits match everything. A full-length prefix returns before a[whole], which
// would lie past the end of the address.
bool PrefixMatches(const unsigned char* a, const unsigned char* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool ProxyTrust::Parse(const std::string& text, std::string& problem) {
  std::vector<Range> ranges;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string entry = Trimmed(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    // One past the end stops the loop; after a trailing comma `at` equals the size, giving one
    // last empty entry that is skipped.
    at = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    const std::string text = entry.substr(0, slash);
    asio::error_code ec;
    asio::ip::address address;
    std::array<unsigned char, 4> v4{};
    if (text.find(':') != std::string::npos) {
      address = asio::ip::make_address_v6(text, ec);
    } else if (ParseDottedIpv4(text, v4)) {
      address = asio::ip::address_v4(v4);
    } else {
      ec = asio::error::invalid_argument;
    }
    // A scoped IPv6 address is refused, since a range keeps no scope to compare.
    if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) {
      problem = "'" + entry + "' is not an IPv4 or IPv6 address or CIDR range";
      return false;
    }
    Range range{};
    range.v4 = address.is_v4();
    const unsigned bits = range.v4 ? 32 : 128;
    range.prefix = bits;
    if (slash != std::string::npos && !ReadPrefix(entry.substr(slash + 1), bits, range.prefix)) {
      problem = "'" + entry + "' has a prefix length that is not 0 to " + std::to_string(bits);
      return false;
    }
    // An entry inside the IPv4-mapped block (::ffff:a.b.c.d, ::ffff:0:0/96
    // and narrower) is the IPv4 range it maps, since sources are matched by
    // their IPv4 form. A wider IPv6 range names IPv6 sources only.
    if (!range.v4 && address.to_v6().is_v4_mapped() && range.prefix >= 96) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      range.v4 = true;
      range.prefix -= 96;
    }
    if (range.v4) {
      const auto b = address.to_v4().to_bytes();
      std::memcpy(range.bytes.data(), b.data(), b.size());
    } else {
      const auto b = address.to_v6().to_bytes();
      std::memcpy(range.bytes.data(), b.data(), b.size());
    }
    ranges.push_back(range);
  }
  // Reached only when every entry parsed, so a failure leaves the old list in place.
  ranges_.swap(ranges);
  return true;
}

bool ProxyTrust::Trusts(const asio::ip::address& source) const {
  asio::ip::address a = source;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  for (const Range& range : ranges_) {
    // Families never match each other, so ::/0 does not cover IPv4 sources.
    if (range.v4 != a.is_v4()) continue;
    if (range.v4) {
      if (PrefixMatches(a.to_v4().to_bytes().data(), range.bytes.data(), range.prefix)) return true;
    } else if (PrefixMatches(a.to_v6().to_bytes().data(), range.bytes.data(), range.prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace NetServer
