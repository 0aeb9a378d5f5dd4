// The metrics text of a server's counts, alone: the exact text for known
// counts (every field its own value, so a swapped or missing field shows),
// the address label's escaping, the longest text against the size the C
// interface names, and the snprintf-like hand-over to a caller's buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "NetServer/core/MetricsText.h"

namespace {

using NetServer::MetricsText;

// Every field its own count: 1, 2, 3, ... in the struct's order, and two
// that a 32-bit conversion would cut.
NetServer_Stats Numbered() {
  // Zero-initialised, so a field missing from the list below stays 0. The expected text has no
  // sample with the value 0, so the omission would fail the comparison.
  NetServer_Stats stats{};
  stats.size = sizeof stats;
  // Pointers to members let one loop number the fields. Position decides the value: clients gets
  // 1, closed_reclaimed gets 22. A field added to the struct has to be added here, in the expected
  // text and in the sample count of 22 checked further down.
  std::uint64_t NetServer_Stats::*const fields[] = {
      &NetServer_Stats::clients,          &NetServer_Stats::accepted,           &NetServer_Stats::closed,
      &NetServer_Stats::closed_peer,      &NetServer_Stats::closed_error,       &NetServer_Stats::closed_idle,
      &NetServer_Stats::closed_frame,     &NetServer_Stats::closed_slow,        &NetServer_Stats::closed_refused,
      &NetServer_Stats::closed_duplicate, &NetServer_Stats::closed_host,        &NetServer_Stats::closed_balancer,
      &NetServer_Stats::messages_in,      &NetServer_Stats::bytes_in,           &NetServer_Stats::messages_out,
      &NetServer_Stats::bytes_out,        &NetServer_Stats::messages_given_way, &NetServer_Stats::writes_refused,
      &NetServer_Stats::bytes_queued,     &NetServer_Stats::log_lines_lost,     &NetServer_Stats::messages_lost_memory,
      &NetServer_Stats::closed_reclaimed};
  std::uint64_t n = 0;
  // Increments before assigning, so the first field gets 1 and not the 0 that an unset field
  // holds.
  for (auto field : fields) stats.*field = ++n;
  // Replaces the 14 that the loop stored. The largest 64-bit count has to print as
  // 18446744073709551615; read as a signed number it would print as -1.
  stats.bytes_in = UINT64_MAX;
  // Replaces the 16 from the loop. 2^32 has its low 32 bits all zero, so a conversion to 32 bits
  // would print 0 instead of 4294967296.
  stats.bytes_out = std::uint64_t{1} << 32;
  return stats;
}

// Compares the text as one string, so the order of the metrics, the HELP and TYPE wording, the
// gauge or counter type and the last line feed all count. Changing a metric's wording means
// changing it here too.
TEST(MetricsText, ExactTextForKnownCounts) {
  // The raw string starts right after its opening parenthesis and ends after the last line feed,
  // so there is no blank line in front and the final line feed is part of what is expected.
  // Parentheses inside the help texts are fine as long as none is followed directly by a double
  // quote, which would end the literal.
  const char* const expected = R"(# HELP netserver_clients Clients registered now.
# TYPE netserver_clients gauge
netserver_clients{address="127.0.0.1:9000"} 1
# HELP netserver_accepted_total Connections accepted, including those closed at once (client cap, duplicate name).
# TYPE netserver_accepted_total counter
netserver_accepted_total{address="127.0.0.1:9000"} 2
# HELP netserver_closed_total Connections that ended: the sum of the netserver_closed_<reason>_total counters.
# TYPE netserver_closed_total counter
netserver_closed_total{address="127.0.0.1:9000"} 3
# HELP netserver_closed_peer_total Connections the client ended.
# TYPE netserver_closed_peer_total counter
netserver_closed_peer_total{address="127.0.0.1:9000"} 4
# HELP netserver_closed_error_total Connections closed for a reset, a failed read, a frame above 8192 bytes or memory running out.
# TYPE netserver_closed_error_total counter
netserver_closed_error_total{address="127.0.0.1:9000"} 5
# HELP netserver_closed_idle_total Clients closed for the idle timeout.
# TYPE netserver_closed_idle_total counter
netserver_closed_idle_total{address="127.0.0.1:9000"} 6
# HELP netserver_closed_frame_total Clients closed for the frame timeout.
# TYPE netserver_closed_frame_total counter
netserver_closed_frame_total{address="127.0.0.1:9000"} 7
# HELP netserver_closed_slow_total Clients closed as slow for the outbound memory total.
# TYPE netserver_closed_slow_total counter
netserver_closed_slow_total{address="127.0.0.1:9000"} 8
# HELP netserver_closed_refused_total Connections closed at once for the client cap, never registered.
# TYPE netserver_closed_refused_total counter
netserver_closed_refused_total{address="127.0.0.1:9000"} 9
# HELP netserver_closed_duplicate_total Connections closed for their client name: a second one under an open client's name, a wait that ran out, a client replaced.
# TYPE netserver_closed_duplicate_total counter
netserver_closed_duplicate_total{address="127.0.0.1:9000"} 10
# HELP netserver_closed_host_total Clients closed by the host: Disconnect, or a drain.
# TYPE netserver_closed_host_total counter
netserver_closed_host_total{address="127.0.0.1:9000"} 11
# HELP netserver_closed_balancer_total Connections of a trusted load balancer that ended before a PROXY header named a client (health checks).
# TYPE netserver_closed_balancer_total counter
netserver_closed_balancer_total{address="127.0.0.1:9000"} 12
# HELP netserver_messages_in_total Messages received.
# TYPE netserver_messages_in_total counter
netserver_messages_in_total{address="127.0.0.1:9000"} 13
# HELP netserver_bytes_in_total Body bytes of the messages received, without their 4-byte headers.
# TYPE netserver_bytes_in_total counter
netserver_bytes_in_total{address="127.0.0.1:9000"} 18446744073709551615
# HELP netserver_messages_out_total Messages queued for clients by Write.
# TYPE netserver_messages_out_total counter
netserver_messages_out_total{address="127.0.0.1:9000"} 15
# HELP netserver_bytes_out_total Body bytes of the messages queued by Write.
# TYPE netserver_bytes_out_total counter
netserver_bytes_out_total{address="127.0.0.1:9000"} 4294967296
# HELP netserver_messages_given_way_total Waiting outbound messages dropped for a newer one at a client's bound.
# TYPE netserver_messages_given_way_total counter
netserver_messages_given_way_total{address="127.0.0.1:9000"} 17
# HELP netserver_writes_refused_total Writes refused by the outbound memory bounds or a client's full queue.
# TYPE netserver_writes_refused_total counter
netserver_writes_refused_total{address="127.0.0.1:9000"} 18
# HELP netserver_bytes_queued Bytes waiting to be sent to all clients now, with each client's send buffer.
# TYPE netserver_bytes_queued gauge
netserver_bytes_queued{address="127.0.0.1:9000"} 19
# HELP netserver_log_lines_lost_total Lines the process's log file did not write (one count for the whole process).
# TYPE netserver_log_lines_lost_total counter
netserver_log_lines_lost_total{address="127.0.0.1:9000"} 20
# HELP netserver_messages_lost_memory_total Messages received and dropped for want of memory.
# TYPE netserver_messages_lost_memory_total counter
netserver_messages_lost_memory_total{address="127.0.0.1:9000"} 21
# HELP netserver_closed_reclaimed_total Idle clients closed to make room when descriptors or sockets ran short.
# TYPE netserver_closed_reclaimed_total counter
netserver_closed_reclaimed_total{address="127.0.0.1:9000"} 22
)";
  EXPECT_EQ(MetricsText::Format(Numbered(), "127.0.0.1:9000"), expected);
}

// The address goes into every sample as a label value: backslash, double
// quote and line feed escaped, everything else as it is.
TEST(MetricsText, AddressIsEscapedAsALabelValue) {
  const struct {
    std::string address;
    // The label as it must appear in the text. These are raw strings, so in the last case the
    // backslashes are literal characters: the line feed in the address becomes a backslash
    // followed by the letter n.
    std::string label;
  } cases[] = {
      {"127.0.0.1:9000", R"(address="127.0.0.1:9000")"},
      {"[::1]:9000", R"(address="[::1]:9000")"},
      {"[::]:65535", R"(address="[::]:65535")"},
      {"a\"b\\c\nd", R"(address="a\"b\\c\nd")"},
  };
  for (const auto& c : cases) {
    // All counts are 0, so each sample line must end its label set with the same "} 0", whichever
    // metric it belongs to.
    const std::string text = MetricsText::Format(NetServer_Stats{}, c.address);
    std::size_t samples = 0;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      // Has to stop the test, not just record a failure: npos + 1 wraps to 0, so the loop would
      // start again at the beginning and never end.
      ASSERT_NE(end, std::string::npos) << "the text ends without a line feed";
      const std::string line = text.substr(at, end - at);
      ++lines;
      // An empty line is handled too: line[0] is then the terminating NUL, so the line counts as a
      // sample and fails the label check.
      if (line[0] != '#') {
        ++samples;
        // The braces around the label show that address is the only label and that its closing
        // quote is in the right place. An unescaped line feed would split the sample in two, and
        // neither half would match.
        EXPECT_NE(line.find("{" + c.label + "} 0"), std::string::npos) << line;
      }
      at = end + 1;
    }
    EXPECT_EQ(samples, 22u) << c.address;
    // Each metric has a HELP line, a TYPE line and one sample, so 22 samples make 66 lines.
    EXPECT_EQ(lines, 3 * samples) << c.address;
  }
}

// The C interface says a buffer of 8192 bytes holds the text: the longest
// counts and the longest address still fit.
TEST(MetricsText, LongestTextFitsTheSizeTheInterfaceNames) {
  NetServer_Stats stats{};
  // Setting all bytes to 0xff makes each 64-bit count 18446744073709551615, the longest at 20
  // digits. It also covers fields added later without a list to maintain.
  std::memset(&stats, 0xff, sizeof stats);
  // An IPv6 address with a dotted IPv4 tail is the longest form: 45 characters, 53 with the
  // brackets and the port. It is repeated in each of the samples.
  const std::string text = MetricsText::Format(stats, "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535");
  // Strictly less, because the buffer also has to hold the terminating NUL: 8191 characters at
  // most.
  EXPECT_LT(text.size(), 8192u);
  // The last metric must be there with its full value and line feed, so a text cut short to fit
  // would not pass.
  EXPECT_NE(text.find("netserver_closed_reclaimed_total{address=\"[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]"
                      ":65535\"} 18446744073709551615\n"),
            std::string::npos);
}

// snprintf's result in every case; the whole text or none of it in the
// buffer, and not a byte written past `size`.
TEST(MetricsText, CopyOutReturnsTheLengthAndHandsOverWholeTextsOnly) {
  const std::string text = "# TYPE x counter\nx 1\n";
  // 21 characters here, without the NUL, so the smallest buffer that takes the whole text has 22
  // bytes.
  const int length = static_cast<int>(text.size());
  const struct {
    const char* name;
    int size;
    bool nullBuffer;
    int result;
    // Built with an explicit '\0' because the comparison below goes by length and has to include
    // the terminator. When the text does not fit, a single NUL is expected, leaving the caller an
    // empty string.
    std::string written;  // what the buffer holds, its NUL included; "" for untouched
  } cases[] = {
      {"size 0, no buffer", 0, true, length, ""},
      {"size 0, a buffer", 0, false, length, ""},
      {"exact size", length + 1, false, length, text + '\0'},
      {"room to spare", length + 10, false, length, text + '\0'},
      {"one short", length, false, length, std::string(1, '\0')},
      {"size 1", 1, false, length, std::string(1, '\0')},
      {"negative size", -1, false, -1, ""},
      {"no buffer with a size", 5, true, -1, ""},
  };
  for (const auto& c : cases) {
    // 37 bytes, more than the largest size passed (31), so a write somewhat past `size` still
    // lands inside the vector and can be detected. The filler '@' does not occur in the text.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 16, '@');
    const int result = MetricsText::CopyOut(text, c.nullBuffer ? nullptr : buffer.data(), c.size);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(std::string(buffer.data(), c.written.size()), c.written) << c.name;
    // Starts right behind the expected bytes, not at `size`: with room to spare, bytes 22 to 30
    // must stay untouched as well, so padding the rest of the buffer would fail. Where nothing may
    // be written, it checks the buffer from byte 0.
    for (std::size_t i = c.written.size(); i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], '@') << c.name << ": byte " << i << " written";
    }
  }
}

}  // namespace
