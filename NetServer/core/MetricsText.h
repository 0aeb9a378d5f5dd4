// A server's counts as metrics a monitoring system scrapes: the Prometheus
// text exposition format (version 0.0.4), one family per field of
// NetServer_Stats, each sample labelled with the server's listening address.
#pragma once

#include <string>

#include "NetServer/NetServerStats.h"

namespace NetServer {

// Pure formatting, apart from any server: the public faces take one
// snapshot of the counts (GetStats) and hand it here. Thread safe.
class MetricsText {
 public:
  // The text of `stats` (every field read, whatever stats.size says) for
  // the server listening on `address` ("127.0.0.1:9000", "[::1]:9000"). Per
  // field, in the struct's order: a "# HELP" line, a "# TYPE" line and one
  // sample, "netserver_<field>_total" for a count (counter) and
  // "netserver_<field>" for a level (gauge: clients, bytes_queued), each
  // line ending in "\n". The address is escaped as a label value requires.
  // Throws std::bad_alloc.
  static std::string Format(const NetServer_Stats& stats, const std::string& address);

  // Hands `text` to a caller's `buffer` of `size` bytes with snprintf's
  // result: returns the text's length without its NUL. When that is below
  // `size` the buffer holds the whole text and its NUL; otherwise, with a
  // `size` above 0, it holds the empty text (a NUL at buffer[0]), never a
  // part that could pass for the whole. Nothing is written for `size` 0
  // (`buffer` may then be null). -1, writing nothing, for a negative
  // `size`, a null `buffer` with a positive `size`, or a text longer than
  // an int can tell. Thread safe.
  static int CopyOut(const std::string& text, char* buffer, int size);
};

}  // namespace NetServer
