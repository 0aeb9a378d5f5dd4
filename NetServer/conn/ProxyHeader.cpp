/*
 * Decides from the first bytes of a connection whether they are a complete PROXY header, the
 * beginning of one, or neither. Parse picks the text or the binary parser by the first byte alone.
 * Each parser compares what has arrived with its fixed opening, so wrong input is refused early
 * and a correct beginning answers kNeedMore; the next call then starts again at byte 0 of the
 * longer buffer. Addresses go through their binary form and are written out anew, so both versions
 * give the same text for the same address.
 */
#include "NetServer/conn/ProxyHeader.h"

#include <array>
#include <asio.hpp>
#include <cstring>

namespace NetServer {

// Before C++17 a static constexpr member needs this definition outside the class once it is bound
// to a reference or has its address taken.
constexpr std::size_t ProxyHeader::kMaxV2Payload;
constexpr std::size_t ProxyHeader::kMaxBytes;
constexpr std::size_t ProxyHeader::kMaxV1Bytes;

namespace {

constexpr char kV1Prefix[] = "PROXY ";
// Leaves out the literal's terminating zero, which is not on the wire: 6 bytes.
constexpr std::size_t kV1PrefixSize = sizeof(kV1Prefix) - 1;
constexpr unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The 12 signature bytes, the version/command byte, the family byte and the two length bytes.
constexpr std::size_t kV2Fixed = 16;

using Status = ProxyHeader::Status;
using Result = ProxyHeader::Result;

// Keeps only the pointer, so `why` must outlive the result; the callers pass string literals. The
// length stays 0.
Result Invalid(const char* why) {
  Result r;
  r.status = Status::kInvalid;
  r.error = why;
  return r;
}

// A view of the v1 line being split at its spaces.
struct Fields {
  const char* at;
  const char* end;

  // The next field up to a space (or the end); false when none is left.
  bool Next(std::string& out) {
    if (at >= end) return false;
    const char* space = static_cast<const char*>(std::memchr(at, ' ', static_cast<std::size_t>(end - at)));
    const char* stop = space != nullptr ? space : end;
    out.assign(at, stop);
    at = space != nullptr ? space + 1 : end;
    // An empty field counts as missing, so two spaces in a row before a required field make the
    // line invalid.
    return !out.empty();
  }
};

std::string Ipv4Text(const unsigned char* b) {
  return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[3]);
}

// The standard text of an IPv6 address; an IPv4-mapped one is named by its
// IPv4 text, as a client reaching the server directly over IPv4 would be.
std::string Ipv6Text(const asio::ip::address_v6& address) {
  if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
  return address.to_string();
}

bool ParseIpv6(const std::string& text, std::string& out) {
  if (text.find('%') != std::string::npos) return false;  // no scope: not a peer's address
  asio::error_code ec;
  const asio::ip::address_v6 address = asio::ip::make_address_v6(text, ec);
  if (ec) return false;
  // Rewritten from the parsed address, so different spellings come out alike: "0:0:0:0:0:0:0:1"
  // becomes "::1".
  out = Ipv6Text(address);
  return true;
}

// 1 to 5 decimal digits, no leading zero, at most 65535.
bool ParsePort(const std::string& text, std::uint16_t& out) {
  // With at most 5 digits the value stays at or below 99999, so the sum below cannot overflow. A
  // lone "0" passes.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

bool ParseDottedIpv4(const std::string& text, std::array<unsigned char, 4>& out) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (i >= text.size() || text[i++] != '.')) return false;
    const std::size_t first = i;
    // At most three digits are taken, so the value stays at or below 999. In "1234.0.0.1" the 4 is
    // then found where a dot must be, and the text is refused.
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 3) value = value * 10 + (text[i++] - '0');
    const std::size_t digits = i - first;
    if (digits == 0 || value > 255 || (digits > 1 && text[first] == '0')) return false;
    // Parts are stored as they are read, so after a failure `out` may hold the first few.
    out[part] = static_cast<unsigned char>(value);
  }
  return i == text.size();
}

Result ProxyHeader::Parse(const char* data, std::size_t n) {
  if (n == 0) return Result{};
  if (data[0] == kV1Prefix[0]) return ParseV1(data, n);
  if (static_cast<unsigned char>(data[0]) == kV2Signature[0]) {
    return ParseV2(reinterpret_cast<const unsigned char*>(data), n);
  }
  return Invalid("no PROXY header");
}

Result ProxyHeader::ParseV1(const char* data, std::size_t n) {
  // Compares only what has arrived: "PRO" passes here and, having no line feed yet, ends as
  // kNeedMore.
  const std::size_t prefix = n < kV1PrefixSize ? n : kV1PrefixSize;
  if (std::memcmp(data, kV1Prefix, prefix) != 0) return Invalid("no PROXY header");
  // Bytes past the longest line may already be the client's, so a line feed among them must not
  // count as the end of the header.
  const std::size_t window = n < kMaxV1Bytes ? n : kMaxV1Bytes;
  const char* lf = static_cast<const char*>(std::memchr(data, '\n', window));
  if (lf == nullptr) return window == kMaxV1Bytes ? Invalid("PROXY line too long") : Result{};
  if (lf == data || lf[-1] != '\r') return Invalid("PROXY line does not end in CR LF");

  // A line feed was found, so the whole prefix has arrived and matched, and the CR lies behind it:
  // the range is never negative. "PROXY \r\n" gives an empty one and fails at the protocol.
  Fields fields{data + kV1PrefixSize, lf - 1};
  std::string protocol, source, destination, sourcePort, destinationPort, rest;
  if (!fields.Next(protocol)) return Invalid("PROXY line without a protocol");
  Result r;
  // Counts the line feed too: "PROXY UNKNOWN\r\n" gives 15, the offset of the client's first byte.
  r.length = static_cast<std::size_t>(lf + 1 - data);
  if (protocol == "UNKNOWN") {
    r.status = Status::kLocal;  // the rest of the line says nothing to go by
    return r;
  }
  if (protocol != "TCP4" && protocol != "TCP6") return Invalid("PROXY line with an unknown protocol");
  if (!fields.Next(source) || !fields.Next(destination) || !fields.Next(sourcePort) || !fields.Next(destinationPort) ||
      fields.Next(rest)) {
    return Invalid("PROXY line without its five fields");
  }
  if (!ParsePort(sourcePort, r.sourcePort) || !ParsePort(destinationPort, r.destinationPort)) {
    return Invalid("PROXY line with a bad port");
  }
  if (protocol == "TCP4") {
    std::array<unsigned char, 4> s{}, d{};
    if (!ParseDottedIpv4(source, s) || !ParseDottedIpv4(destination, d))
      return Invalid("PROXY line with a bad IPv4 address");
    r.source = Ipv4Text(s.data());
    r.destination = Ipv4Text(d.data());
  } else {
    if (!ParseIpv6(source, r.source) || !ParseIpv6(destination, r.destination)) {
      return Invalid("PROXY line with a bad IPv6 address");
    }
  }
  r.status = Status::kProxied;
  return r;
}

Result ProxyHeader::ParseV2(const unsigned char* data, std::size_t n) {
  const std::size_t signature = n < sizeof kV2Signature ? n : sizeof kV2Signature;
  if (std::memcmp(data, kV2Signature, signature) != 0) return Invalid("no PROXY header");
  // Bytes 12 to 15 are read below, so all of the fixed part must be there first.
  if (n < kV2Fixed) return Result{};
  // High four bits are the version, low four the command: 0x21 gives version 2, command 1.
  const unsigned version = data[12] >> 4;
  const unsigned command = data[12] & 0x0F;
  if (version != 2) return Invalid("PROXY header of an unknown version");
  if (command > 1) return Invalid("PROXY header with an unknown command");
  const std::size_t payload = (static_cast<std::size_t>(data[14]) << 8) | data[15];
  // Checked before waiting for the payload: a caller that holds at most kMaxBytes could never
  // complete a longer header.
  if (payload > kMaxV2Payload) return Invalid("PROXY header too long");
  if (n < kV2Fixed + payload) return Result{};

  Result r;
  // Covers the whole payload, not just the addresses: with 20 payload bytes over IPv4 the length
  // is 36, and the 8 bytes after the addresses and ports are skipped.
  r.length = kV2Fixed + payload;
  const unsigned char family = data[13];
  // LOCAL: the balancer's own connection, whatever addresses it carries.
  // An unspecified family says nothing to go by either.
  if (command == 0 || family == 0x00) {
    r.status = Status::kLocal;
    return r;
  }
  const unsigned char* a = data + kV2Fixed;
  if (family == 0x11) {  // TCP over IPv4: source, destination, source port, destination port
    // Two addresses of 4 bytes and two ports of 2; a shorter payload would have the reads below
    // run into the client's bytes.
    if (payload < 12) return Invalid("PROXY header too short for IPv4 addresses");
    r.source = Ipv4Text(a);
    r.destination = Ipv4Text(a + 4);
    // Big-endian: 0x1F, 0x90 gives 8080.
    r.sourcePort = static_cast<std::uint16_t>((a[8] << 8) | a[9]);
    r.destinationPort = static_cast<std::uint16_t>((a[10] << 8) | a[11]);
  } else if (family == 0x21) {  // TCP over IPv6
    // Two addresses of 16 bytes and two ports of 2.
    if (payload < 36) return Invalid("PROXY header too short for IPv6 addresses");
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), a, bytes.size());
    r.source = Ipv6Text(asio::ip::address_v6(bytes));
    std::memcpy(bytes.data(), a + 16, bytes.size());
    r.destination = Ipv6Text(asio::ip::address_v6(bytes));
    r.sourcePort = static_cast<std::uint16_t>((a[32] << 8) | a[33]);
    r.destinationPort = static_cast<std::uint16_t>((a[34] << 8) | a[35]);
  } else {
    return Invalid("PROXY header for a connection that is not TCP");
  }
  r.status = Status::kProxied;
  return r;
}

}  // namespace NetServer
