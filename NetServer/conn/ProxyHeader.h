// The header a load balancer puts before a client's bytes to say whose
// connection it forwards: the PROXY protocol, version 1 (one text line) and
// version 2 (binary).
//
//   v1: "PROXY TCP4 <src> <dst> <srcport> <dstport>\r\n" (TCP6 for IPv6,
//       "PROXY UNKNOWN...\r\n" for a connection of the balancer's own), at
//       most 107 bytes with its line end.
//   v2: a 12-byte signature, a version/command byte (0x20 LOCAL, 0x21
//       PROXY), a family byte (0x11 TCP/IPv4, 0x21 TCP/IPv6, 0x00 none), a
//       16-bit big-endian length of what follows: the addresses and ports,
//       then optional type-length-value fields, which are skipped.
//
// Parsing looks at the bytes in place and keeps nothing between calls: the
// caller keeps what has arrived (never more than kMaxBytes) and asks again
// when more does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace NetServer {

// Strict dotted decimal: four parts of 0..255 without leading zeros, as the
// header carries them (the system's own parsers also take forms such as
// "1.2.3" on some platforms). Thread safe.
bool ParseDottedIpv4(const std::string& text, std::array<unsigned char, 4>& out);

class ProxyHeader {
 public:
  // The longest header taken: a v2 header with up to 1024 bytes of
  // addresses and fields (a balancer's own fields fit easily; the protocol
  // allows 64 KiB, which a server has no reason to hold per connection).
  static constexpr std::size_t kMaxV2Payload = 1024;
  static constexpr std::size_t kMaxBytes = 16 + kMaxV2Payload;
  // The longest v1 line, its "\r\n" included.
  static constexpr std::size_t kMaxV1Bytes = 107;

  enum class Status {
    kNeedMore,  // a valid beginning: wait for more bytes
    kProxied,   // a complete header naming the client: see source
    kLocal,     // a complete header for the balancer's own connection (a health check): no client address
    kInvalid,   // not a header, or a malformed or oversized one: see error
  };

  struct Result {
    Status status = Status::kNeedMore;
    // Bytes of the header, when complete; the client's own bytes follow them.
    std::size_t length = 0;
    // kProxied: the client's address in its standard text form and its
    // port, and the address and port it connected to (the balancer's).
    std::string source;
    std::uint16_t sourcePort = 0;
    std::string destination;
    std::uint16_t destinationPort = 0;
    // kInvalid: why, in a few words.
    const char* error = "";
  };

  // Parses the first `n` bytes a connection sent. Pure; thread safe.
  static Result Parse(const char* data, std::size_t n);

 private:
  static Result ParseV1(const char* data, std::size_t n);
  static Result ParseV2(const unsigned char* data, std::size_t n);
};

}  // namespace NetServer
