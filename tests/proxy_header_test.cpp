// The PROXY header parser and the trust list: a table of headers against
// what the server must do with the connection, every header fed whole and
// in every shorter prefix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetServer/conn/ProxyHeader.h"
#include "NetServer/core/ProxyTrust.h"

namespace {

using NetServer::ProxyHeader;
using Status = ProxyHeader::Status;

// The length 12 is passed because the signature holds a zero byte: built from the bare literal,
// the string would end after the first four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version/command byte, family byte, then the payload.
std::string V2(unsigned char command, unsigned char family, const std::string& payload) {
  // The fixed part comes to 16 bytes: 12 of signature, one each for command and family, and two
  // for the payload length. The payload is not checked here, so rows can build headers that are
  // malformed on purpose.
  std::string h = kSignature;
  // The high four bits are the version and the low four the command: 0x21 is version 2 with PROXY,
  // 0x20 is version 2 with LOCAL, and 0x11 claims version 1.
  h += static_cast<char>(command);
  // The high four bits give the address family and the low four the transport: 0x11 is TCP over
  // IPv4, 0x21 TCP over IPv6, 0x12 UDP over IPv4, 0x31 a unix socket.
  h += static_cast<char>(family);
  // The length goes high byte first: 216 bytes of payload are written as 0x00, 0xD8. Two bytes
  // hold at most 65535, so a longer payload would announce a wrong length.
  h += static_cast<char>(payload.size() >> 8);
  h += static_cast<char>(payload.size() & 0xFF);
  return h + payload;
}

// Taking int values lets the tables mix numbers above 127 with characters and zero bytes. Each is
// cut to one byte, so a port is given as two of them: 0x13, 0x88 is 0x1388, which is 5000.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s += static_cast<char>(v);
  return s;
}

// Source 192.0.2.7:5000, destination 10.0.0.1:9000.
const std::string kV4Addresses = Bytes({192, 0, 2, 7, 10, 0, 0, 1, 0x13, 0x88, 0x23, 0x28});
// Source 2001:db8::5 port 443, destination ::1 port 9000.
const std::string kV6Addresses = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5,  //
                                        0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                        0x01, 0xBB, 0x23, 0x28});
// Source ::ffff:198.51.100.2 port 80.
const std::string kV4MappedAddresses = Bytes({0, 0,  0,    0,   0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 2,  //
                                              0, 0,  0,    0,   0, 0, 0, 0, 0, 0, 0,    0,    0,   0,  0,   1,  //
                                              0, 80, 0x23, 0x28});

// A kLocal row is compared on source and port too, so it must carry "" and 0. For a kInvalid row
// those two are not looked at.
struct Case {
  const char* name;
  std::string bytes;
  Status status;
  std::string source;  // kProxied
  std::uint16_t port;  // kProxied
};

// Several refused rows sit one step past a limit: port 65536, octet 256, 11 of the 12 IPv4 address
// bytes, 35 of the 36 IPv6 ones. The accepted "v1 largest" row is 104 bytes with its CR LF, so the
// v1 bound must not fall below that.
std::vector<Case> Cases() {
  // 0x00, 0x03 is the field's own length, covering "abc". Added to the 12 address bytes it makes a
  // payload of 18, and the source read must stay the same.
  const std::string tlv = Bytes({0x04, 0x00, 0x03, 'a', 'b', 'c'});  // a field to skip
  return {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 5000 9000\r\n", Status::kProxied, "192.0.2.7", 5000},
      {"v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 443 9000\r\n", Status::kProxied, "2001:db8::5", 443},
      {"v1 TCP6 long form", "PROXY TCP6 2001:0db8:0000:0000:0000:0000:0000:0005 ::1 1 2\r\n", Status::kProxied,
       "2001:db8::5", 1},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::kLocal, "", 0},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", Status::kLocal, "", 0},
      {"v1 largest",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "65535 65535\r\n",
       Status::kProxied, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v1 without CR", "PROXY TCP4 192.0.2.7 10.0.0.1 5000 9000\n", Status::kInvalid, "", 0},
      {"v1 lowercase", "proxy TCP4 192.0.2.7 10.0.0.1 5000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 10.0.0.1 5000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 missing port", "PROXY TCP4 192.0.2.7 10.0.0.1 5000\r\n", Status::kInvalid, "", 0},
      {"v1 extra field", "PROXY TCP4 192.0.2.7 10.0.0.1 5000 9000 7\r\n", Status::kInvalid, "", 0},
      {"v1 double space", "PROXY TCP4  192.0.2.7 10.0.0.1 5000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 port too large", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 9000\r\n", Status::kInvalid, "", 0},
      {"v1 port leading zero", "PROXY TCP4 192.0.2.7 10.0.0.1 05000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 octet too large", "PROXY TCP4 192.0.2.256 10.0.0.1 5000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 octet leading zero", "PROXY TCP4 192.0.2.07 10.0.0.1 5000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 10.0.0.1 5000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 IPv4 under TCP6", "PROXY TCP6 192.0.2.7 ::1 5000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 IPv6 with a scope", "PROXY TCP6 fe80::1%1 ::1 5000 9000\r\n", Status::kInvalid, "", 0},
      {"v1 oversized", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", Status::kInvalid, "", 0},
      {"v2 PROXY IPv4", V2(0x21, 0x11, kV4Addresses), Status::kProxied, "192.0.2.7", 5000},
      {"v2 PROXY IPv4 with a field", V2(0x21, 0x11, kV4Addresses + tlv), Status::kProxied, "192.0.2.7", 5000},
      {"v2 PROXY IPv6", V2(0x21, 0x21, kV6Addresses), Status::kProxied, "2001:db8::5", 443},
      {"v2 PROXY IPv4-mapped", V2(0x21, 0x21, kV4MappedAddresses), Status::kProxied, "198.51.100.2", 80},
      {"v2 LOCAL", V2(0x20, 0x00, ""), Status::kLocal, "", 0},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, kV4Addresses), Status::kLocal, "", 0},
      {"v2 PROXY unspecified family", V2(0x21, 0x00, ""), Status::kLocal, "", 0},
      {"v2 PROXY UDP", V2(0x21, 0x12, kV4Addresses), Status::kInvalid, "", 0},
      {"v2 PROXY unix", V2(0x21, 0x31, std::string(216, 'u')), Status::kInvalid, "", 0},
      {"v2 IPv4 too short", V2(0x21, 0x11, kV4Addresses.substr(0, 11)), Status::kInvalid, "", 0},
      {"v2 IPv6 too short", V2(0x21, 0x21, kV6Addresses.substr(0, 35)), Status::kInvalid, "", 0},
      {"v2 version 1", V2(0x11, 0x11, kV4Addresses), Status::kInvalid, "", 0},
      {"v2 unknown command", V2(0x22, 0x11, kV4Addresses), Status::kInvalid, "", 0},
      {"v2 oversized", V2(0x21, 0x11, kV4Addresses + std::string(ProxyHeader::kMaxV2Payload, 'x')), Status::kInvalid,
       "", 0},
      {"v2 wrong signature", std::string("\r\n\r\n\0\r\nQUIT\r", 12) + std::string(20, '\0'), Status::kInvalid, "", 0},
      {"plain frame", Bytes({5, 0, 0, 0}) + "hello", Status::kInvalid, "", 0},
      {"text without header", "GET / HTTP/1.0\r\n\r\n", Status::kInvalid, "", 0},
  };
}

// Every row goes through Parse twice over: once complete with more bytes behind it, then cut at
// each shorter length. The second pass shows that the answer does not depend on how the network
// splits the header.
TEST(ProxyHeader, EachHeaderHasItsOutcomeWholeAndWaitsWhileAPrefixIsValid) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string client = "\x05\x00\x00\x00hello";  // the client's own bytes after the header
    const std::string stream = c.bytes + client;
    const ProxyHeader::Result whole = ProxyHeader::Parse(stream.data(), stream.size());
    // An ASSERT leaves the whole test, so a wrong status here also skips the rows after it. The
    // checks below depend on which status came back.
    ASSERT_EQ(whole.status, c.status) << whole.error;
    if (c.status == Status::kInvalid) {
      // A refusal must carry a reason. STRNE compares the text, where a plain comparison would
      // compare pointers.
      EXPECT_STRNE(whole.error, "");
    } else {
      // The length tells the caller where the client's data starts. It counts skipped fields too:
      // the IPv4 row with a field is 16 + 12 + 6 = 34 bytes.
      EXPECT_EQ(whole.length, c.bytes.size());  // nothing of the client's bytes is taken
      EXPECT_EQ(whole.source, c.source);
      EXPECT_EQ(whole.sourcePort, c.port);
    }
    // Arriving byte by byte: a prefix is either still valid (wait) or
    // already known to be invalid, never taken as a header.
    bool invalidSeen = false;
    // The loop stops one byte short of the whole header, and the empty input is checked in a later
    // test. For the 34-byte row, lengths 28 to 33 already hold the full addresses and must still
    // wait for the rest of the field.
    for (std::size_t n = 1; n < c.bytes.size(); ++n) {
      // The rest of the header lies in memory just past n, so Parse has to go by the size it is
      // given.
      const ProxyHeader::Result part = ProxyHeader::Parse(c.bytes.data(), n);
      if (c.status != Status::kInvalid) {
        ASSERT_EQ(part.status, Status::kNeedMore) << "prefix of " << n << " bytes";
      } else {
        ASSERT_NE(part.status, Status::kProxied) << "prefix of " << n << " bytes";
        ASSERT_NE(part.status, Status::kLocal) << "prefix of " << n << " bytes";
        // A refusal is final: more bytes must not turn it back into waiting. When the first
        // refusal comes is left open, since some rows go wrong only near their end.
        if (invalidSeen) {
          ASSERT_EQ(part.status, Status::kInvalid) << "prefix of " << n << " bytes";
        }
        // Plain assignment is enough, because a step back from kInvalid has already ended the test
        // above.
        invalidSeen = part.status == Status::kInvalid;
      }
    }
  }
}

// The address the client connected to, by which the server tells a
// balancer's own connection (a header that names that very connection).
TEST(ProxyHeader, DestinationIsReadInEveryForm) {
  // The v2 rows reuse the shared address blocks, whose last two bytes 0x23, 0x28 are 0x2328, port
  // 9000. The v1 TCP6 row uses 65535, the largest port.
  const struct {
    const char* name;
    std::string bytes;
    const char* destination;
    std::uint16_t port;
  } cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 5000 9000\r\n", "10.0.0.1", 9000},
      {"v1 TCP6", "PROXY TCP6 2001:db8::5 ::1 443 65535\r\n", "::1", 65535},
      {"v2 IPv4", V2(0x21, 0x11, kV4Addresses), "10.0.0.1", 9000},
      {"v2 IPv6", V2(0x21, 0x21, kV6Addresses), "::1", 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyHeader::Result r = ProxyHeader::Parse(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(r.status, Status::kProxied) << r.error;
    EXPECT_EQ(r.destination, c.destination);
    EXPECT_EQ(r.destinationPort, c.port);
  }
}

TEST(ProxyHeader, AnUnfinishedHeaderNeverWaitsBeyondTheBound) {
  // A v1 line that never ends is refused at its longest; a v2 header is
  // refused as soon as its announced length is too large.
  const std::string endless = "PROXY TCP4 " + std::string(200, '1');
  // The two calls differ by one byte and pin the bound exactly. The text is 11 + 200 = 211 bytes,
  // so kMaxV1Bytes must stay within that for the reads to remain inside it.
  EXPECT_EQ(ProxyHeader::Parse(endless.data(), ProxyHeader::kMaxV1Bytes - 1).status, Status::kNeedMore);
  EXPECT_EQ(ProxyHeader::Parse(endless.data(), ProxyHeader::kMaxV1Bytes).status, Status::kInvalid);
  const std::string big = V2(0x21, 0x11, std::string(ProxyHeader::kMaxV2Payload + 1, 'x'));
  // Only the 16 fixed bytes are offered, so the refusal has to come from the announced length,
  // before any payload arrives.
  EXPECT_EQ(ProxyHeader::Parse(big.data(), 16).status, Status::kInvalid);
  // No bytes at all means wait, not an error.
  EXPECT_EQ(ProxyHeader::Parse(big.data(), 0).status, Status::kNeedMore);
}

TEST(ProxyTrust, AddressesAndRangesOfBothFamilies) {
  NetServer::ProxyTrust trust;
  std::string problem;
  ASSERT_TRUE(trust.Parse(" 127.0.0.1, 10.1.0.0/16 ,fd00::/8,2001:db8::1, 192.168.1.130/25", problem)) << problem;
  const struct {
    const char* address;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},         {"127.0.0.2", false},    {"10.1.255.3", true},     {"10.2.0.1", false},
      {"fd12::7", true},           {"fe00::1", false},      {"2001:db8::1", true},    {"2001:db8::2", false},
      {"192.168.1.128", true},     {"192.168.1.255", true}, {"192.168.1.127", false}, {"::ffff:10.1.2.3", true},
      {"::ffff:127.0.0.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trust.Trusts(asio::ip::make_address(c.address)), c.trusted) << c.address;
  }

  // A zero prefix matches every address of its own family only, so the IPv6 source below is not
  // trusted.
  NetServer::ProxyTrust all;
  ASSERT_TRUE(all.Parse("0.0.0.0/0", problem));
  EXPECT_TRUE(all.Trusts(asio::ip::make_address("203.0.113.9")));
  EXPECT_FALSE(all.Trusts(asio::ip::make_address("2001:db8::9")));

  NetServer::ProxyTrust none;
  // Blank entries are skipped, not refused, and a list of nothing else parses to an empty one.
  ASSERT_TRUE(none.Parse(" , ", problem));
  EXPECT_TRUE(none.Empty());
}

// Sources are matched by their IPv4 form when they have one, so an entry
// written IPv4-mapped names the IPv4 sources it maps, as a plain IPv4 one
// does, whether a source arrives as IPv4 or IPv4-mapped (a dual-stack
// listener). An IPv6 range wider than the mapped block names IPv6 sources
// only.
TEST(ProxyTrust, MappedEntriesAndMappedSourcesMatchTheirIPv4Form) {
  const struct {
    const char* entry;
    const char* source;
    bool trusted;
  } cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.2", false},
      {"::ffff:127.0.0.1", "::1", false},
      {"::FFFF:7f00:1", "127.0.0.1", true},
      {"::ffff:127.0.0.1/128", "127.0.0.1", true},
      {"::ffff:0:0/96", "203.0.113.9", true},
      {"::ffff:0:0/96", "::ffff:203.0.113.9", true},
      {"::ffff:0:0/96", "2001:db8::9", false},
      {"::ffff:0:0/96", "::1", false},
      {"::ffff:10.1.0.0/112", "10.1.255.3", true},
      {"::ffff:10.1.0.0/112", "::ffff:10.1.2.3", true},
      {"::ffff:10.1.0.0/112", "10.2.0.1", false},
      {"::ffff:10.1.2.3/127", "10.1.2.2", true},
      {"::ffff:10.1.2.3/127", "10.1.2.4", false},
      {"::ffff:0:0/95", "203.0.113.9", false},
      {"::ffff:0:0/95", "::fffe:1.2.3.4", true},
      {"::/0", "203.0.113.9", false},
      {"::/0", "2001:db8::9", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"10.1.0.0/16", "::ffff:10.1.2.3", true},
      {"10.1.0.0/16", "::ffff:10.2.0.1", false},
  };
  for (const auto& c : cases) {
    // A new list for each row, so that a match can come only from that row's entry.
    NetServer::ProxyTrust trust;
    std::string problem;
    ASSERT_TRUE(trust.Parse(c.entry, problem)) << c.entry << ": " << problem;
    EXPECT_EQ(trust.Trusts(asio::ip::make_address(c.source)), c.trusted) << c.entry << " for " << c.source;
  }
}

TEST(ProxyTrust, ABadEntryIsNamedAndLeavesTheListAsItWas) {
  NetServer::ProxyTrust trust;
  std::string problem;
  ASSERT_TRUE(trust.Parse("127.0.0.1", problem));
  // The numeric prefixes go just past the limits, 33 for IPv4 and 129 for IPv6, and a mapped entry
  // is held to 128 as written. One bad entry fails the whole text, even after a good one.
  for (const char* bad : {"localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8/8", "1.2.3", "fe80::1%1",
                          "10.0.0.0/-1", "127.0.0.1, 1.2.3.4.5", "::ffff:127.0.0.1/129"}) {
    // Without this, a quote mark left by the previous row's message would satisfy the check below.
    problem.clear();
    EXPECT_FALSE(trust.Parse(bad, problem)) << bad;
    EXPECT_NE(problem.find('\''), std::string::npos) << bad << ": " << problem;
    // The address from the first Parse must still match after every failure, so a caller can keep
    // using its old list when a new one is refused.
    EXPECT_TRUE(trust.Trusts(asio::ip::make_address("127.0.0.1"))) << bad;
  }
}

}  // namespace
