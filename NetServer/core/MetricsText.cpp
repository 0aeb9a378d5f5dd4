/*
 * Renders a statistics snapshot in the Prometheus text format and copies such a text into a
 * caller's buffer. Format walks a constant table that ties each field to its name, kind and help,
 * so a new statistic needs a row and no new code. CopyOut is a separate step that reports the
 * text's length even when it doesn't fit. Neither keeps state between calls.
 */
#include "NetServer/core/MetricsText.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace NetServer {

namespace {

// Decides both the TYPE line and the name's ending: a counter only goes up and gets "_total", a
// gauge moves both ways and keeps the bare name.
enum class Kind { kCounter, kGauge };

// The value is a pointer to a member, so one constant table serves whatever snapshot Format is
// given. Format writes the help unescaped, so a line feed in it would break the output too.
struct Family {
  const char* field;  // the NetServer_Stats field, and the name's stem
  std::uint64_t NetServer_Stats::*value;
  Kind kind;
  const char* help;  // one line, without a backslash
};

// Every field of NetServer_Stats but `size`, in its order.
const Family kFamilies[] = {
    {"clients", &NetServer_Stats::clients, Kind::kGauge, "Clients registered now."},
    {"accepted", &NetServer_Stats::accepted, Kind::kCounter,
     "Connections accepted, including those closed at once (client cap, duplicate name)."},
    {"closed", &NetServer_Stats::closed, Kind::kCounter,
     "Connections that ended: the sum of the netserver_closed_<reason>_total counters."},
    {"closed_peer", &NetServer_Stats::closed_peer, Kind::kCounter, "Connections the client ended."},
    {"closed_error", &NetServer_Stats::closed_error, Kind::kCounter,
     "Connections closed for a reset, a failed read, a frame above 8192 bytes or memory running out."},
    {"closed_idle", &NetServer_Stats::closed_idle, Kind::kCounter, "Clients closed for the idle timeout."},
    {"closed_frame", &NetServer_Stats::closed_frame, Kind::kCounter, "Clients closed for the frame timeout."},
    {"closed_slow", &NetServer_Stats::closed_slow, Kind::kCounter,
     "Clients closed as slow for the outbound memory total."},
    {"closed_refused", &NetServer_Stats::closed_refused, Kind::kCounter,
     "Connections closed at once for the client cap, never registered."},
    {"closed_duplicate", &NetServer_Stats::closed_duplicate, Kind::kCounter,
     "Connections closed for their client name: a second one under an open client's name, a wait that ran out, a "
     "client replaced."},
    {"closed_host", &NetServer_Stats::closed_host, Kind::kCounter,
     "Clients closed by the host: Disconnect, or a drain."},
    {"closed_balancer", &NetServer_Stats::closed_balancer, Kind::kCounter,
     "Connections of a trusted load balancer that ended before a PROXY header named a client (health checks)."},
    {"messages_in", &NetServer_Stats::messages_in, Kind::kCounter, "Messages received."},
    {"bytes_in", &NetServer_Stats::bytes_in, Kind::kCounter,
     "Body bytes of the messages received, without their 4-byte headers."},
    {"messages_out", &NetServer_Stats::messages_out, Kind::kCounter, "Messages queued for clients by Write."},
    {"bytes_out", &NetServer_Stats::bytes_out, Kind::kCounter, "Body bytes of the messages queued by Write."},
    {"messages_given_way", &NetServer_Stats::messages_given_way, Kind::kCounter,
     "Waiting outbound messages dropped for a newer one at a client's bound."},
    {"writes_refused", &NetServer_Stats::writes_refused, Kind::kCounter,
     "Writes refused by the outbound memory bounds or a client's full queue."},
    {"bytes_queued", &NetServer_Stats::bytes_queued, Kind::kGauge,
     "Bytes waiting to be sent to all clients now, with each client's send buffer."},
    {"log_lines_lost", &NetServer_Stats::log_lines_lost, Kind::kCounter,
     "Lines the process's log file did not write (one count for the whole process)."},
    {"messages_lost_memory", &NetServer_Stats::messages_lost_memory, Kind::kCounter,
     "Messages received and dropped for want of memory."},
    {"closed_reclaimed", &NetServer_Stats::closed_reclaimed, Kind::kCounter,
     "Idle clients closed to make room when descriptors or sockets ran short."},
};

// Takes 8 bytes off for `size` and counts 8 for each remaining field: the 22 rows match a struct
// of 184 bytes. Only the number is compared, so a new row must still point at the new field.
static_assert(sizeof kFamilies / sizeof kFamilies[0] == (sizeof(NetServer_Stats) - sizeof(std::uint64_t)) / 8,
              "every field of NetServer_Stats has its family");

// `text` as a label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // Written as two characters, a backslash and an n, since a real line feed would end the
      // sample line inside its label.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string MetricsText::Format(const NetServer_Stats& stats, const std::string& address) {
  // Built once because every sample carries the same label; the space at the end separates it from
  // the value.
  const std::string labels = "{address=\"" + LabelValue(address) + "\"} ";
  std::string text;
  // The 200 is an estimate of one family's three lines without the label; a longer text just grows
  // the string.
  text.reserve(sizeof kFamilies / sizeof kFamilies[0] * (200 + labels.size()));
  for (const Family& family : kFamilies) {
    std::string name = std::string("netserver_") + family.field;
    // Done before the name is first written, so that HELP, TYPE and sample agree: "closed" becomes
    // netserver_closed_total in all three.
    if (family.kind == Kind::kCounter) name += "_total";
    text += "# HELP " + name + " " + family.help + "\n";
    text += "# TYPE " + name + (family.kind == Kind::kCounter ? " counter\n" : " gauge\n");
    text += name + labels + std::to_string(stats.*family.value) + "\n";
  }
  return text;
}

// Returns the text's length without its ending zero, or -1 for bad arguments. A result of `size`
// or more means that the text was not copied, and a buffer of one byte more than the result would
// hold it. Refusing a length of INT_MAX keeps that sum within an int.
int MetricsText::CopyOut(const std::string& text, char* buffer, int size) {
  if (size < 0 || (buffer == nullptr && size > 0) || text.size() >= static_cast<std::size_t>(INT_MAX)) return -1;
  const int length = static_cast<int>(text.size());
  // A pure length query. It must come before the writes below, as the buffer may be null here.
  if (size == 0) return length;
  // Strictly less, to leave room for the zero: a text of 10 bytes needs a size of 11.
  if (length < size) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
  } else {
    // Too small a buffer gets an empty string, never a cut-off text that could pass for a whole
    // one.
    buffer[0] = '\0';
  }
  return length;
}

}  // namespace NetServer
