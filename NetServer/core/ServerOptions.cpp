/*
 * Turns settings given as option numbers, list text or environment variables into checked fields
 * of a ServerOptions. Set holds the range of each numbered option, and FromEnvironment sends its
 * numeric variables through it, so a variable and a direct call meet the same limits and the same
 * wording. A refused value leaves its field as it was and puts the reason into the caller's
 * string. FromEnvironment starts from the defaults and carries on past a refusal, so one bad
 * variable does not cost the others.
 */
#include "NetServer/core/ServerOptions.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <limits>

#include "NetServer/NetServerOptions.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

// Before C++17 a static constexpr member that is bound to a reference needs a definition outside
// the class, as happens when std::chrono::seconds is built from kDefaultKeepAliveSeconds.
constexpr std::size_t ServerOptions::kDefaultClientOutboundBytes;
constexpr std::size_t ServerOptions::kDefaultTotalOutboundBytes;
constexpr long long ServerOptions::kDefaultKeepAliveSeconds;
constexpr long long ServerOptions::kMaxKeepAliveSeconds;

namespace {

// Longest timeout taken: ten years, far from any clock's overflow.
constexpr long long kMaxSeconds = 10LL * 366 * 24 * 3600;

// Decimal digits with optional spaces around them; false for anything else.
bool ReadWhole(const std::string& text, long long& value) {
  // No sign is accepted: "-5" already fails here and does not reach the range check in Set.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t first = i;
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before multiplying, since signed overflow is undefined. The limit is
    // 922337203685477579 for a 64-bit long long: times ten plus the largest digit, 9, it still
    // fits.
    if (v > (std::numeric_limits<long long>::max() - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  if (i == first) return false;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Something other than spaces follows the digits, as in "30s" or "1 2". `value` is written only
  // after this check, so a failure leaves the caller's number alone.
  if (i != text.size()) return false;
  value = v;
  return true;
}

// `text` without the spaces around it, in lower case.
std::string Folded(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  // For text of nothing but spaces both ends meet at text.size(), where substr is still valid and
  // gives an empty word.
  std::string folded = text.substr(first, last - first);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

// Each refusal names the setting, what it takes and the value given.
int ServerOptions::Set(int option, long long value, std::string& problem) {
  const auto given = [value] { return ", not " + std::to_string(value); };
  switch (option) {
    case NETSERVER_OPTION_MAX_CLIENTS:
      if (value < 0) {
        problem = "the client cap takes 0 (no cap) or more clients" + given();
        return -1;
      }
      // A larger cap is lowered, not refused. With a 32-bit size_t, 3000000000 is stored as
      // 2147483647; with a 64-bit one every long long fits. Half of SIZE_MAX is used because it
      // can be cast to long long without turning negative.
      maxClients = static_cast<std::size_t>(value < static_cast<long long>(SIZE_MAX / 2) ? value : SIZE_MAX / 2);
      return 0;
    case NETSERVER_OPTION_IDLE_TIMEOUT:
    case NETSERVER_OPTION_FRAME_TIMEOUT: {
      const bool idle = option == NETSERVER_OPTION_IDLE_TIMEOUT;
      if (value < 0 || value > kMaxSeconds) {
        problem = std::string(idle ? "the idle timeout" : "the frame timeout") + " takes 0 (none) to " +
                  std::to_string(kMaxSeconds) + " seconds" + given();
        return -1;
      }
      (idle ? idleTimeout : frameTimeout) = std::chrono::seconds(value);
      return 0;
    }
    case NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES:
    case NETSERVER_OPTION_TOTAL_OUTBOUND_BYTES: {
      const bool client = option == NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES;
      // The most a long long carries, or what the address space holds.
      constexpr unsigned long long kMost =
          SIZE_MAX < static_cast<unsigned long long>(LLONG_MAX) ? SIZE_MAX : static_cast<unsigned long long>(LLONG_MAX);
      // The test for less than 1 has to come first: cast to unsigned, a negative value would look
      // like a huge one. Unlike the client cap, 0 does not mean "no bound" here.
      if (value < 1 || static_cast<unsigned long long>(value) > kMost) {
        problem = std::string(client ? "the client outbound bound" : "the total outbound bound") + " takes 1 to " +
                  std::to_string(kMost) + " bytes" + given();
        return -1;
      }
      (client ? clientOutboundBytes : totalOutboundBytes) = static_cast<std::size_t>(value);
      return 0;
    }
    case NETSERVER_OPTION_OUTBOUND_FULL:
      if (value != NETSERVER_OUTBOUND_GIVE_WAY && value != NETSERVER_OUTBOUND_REFUSE) {
        problem = "a full queue takes NETSERVER_OUTBOUND_GIVE_WAY (0) or NETSERVER_OUTBOUND_REFUSE (1)" + given();
        return -1;
      }
      refuseWhenFull = value == NETSERVER_OUTBOUND_REFUSE;
      return 0;
    case NETSERVER_OPTION_DELIVER_SHORT:
      if (value != 0 && value != 1) {
        problem = "short messages take 0 (not delivered) or 1 (delivered)" + given();
        return -1;
      }
      deliverShort = value == 1;
      return 0;
    case NETSERVER_OPTION_CLIENT_NAMES:
      if (value != NETSERVER_CLIENT_NAMES_IP && value != NETSERVER_CLIENT_NAMES_IP_PORT) {
        problem = "client names take NETSERVER_CLIENT_NAMES_IP (0) or NETSERVER_CLIENT_NAMES_IP_PORT (1)" + given();
        return -1;
      }
      namesWithPort = value == NETSERVER_CLIENT_NAMES_IP_PORT;
      return 0;
    case NETSERVER_OPTION_DUPLICATE:
      if (value != NETSERVER_DUPLICATE_REFUSE && value != NETSERVER_DUPLICATE_REPLACE) {
        problem = "a duplicate takes NETSERVER_DUPLICATE_REFUSE (0) or NETSERVER_DUPLICATE_REPLACE (1)" + given();
        return -1;
      }
      replaceDuplicate = value == NETSERVER_DUPLICATE_REPLACE;
      return 0;
    case NETSERVER_OPTION_KEEPALIVE:
      if (value < 1 || value > kMaxKeepAliveSeconds) {
        problem = "the keep-alive time takes 1 to " + std::to_string(kMaxKeepAliveSeconds) + " seconds" + given();
        return -1;
      }
      keepAlive = std::chrono::seconds(value);
      return 0;
    default:
      problem = "unknown option " + std::to_string(option);
      return -1;
  }
}

int ServerOptions::SetProxyTrust(const std::string& text, std::string& problem) {
  if (proxyTrust.Parse(text, problem)) return 0;
  // Appended to what Parse reported, so the caller should pass in an empty `problem`.
  problem +=
      "; the PROXY protocol takes a comma-separated list of the balancers' IPv4 or IPv6 addresses or CIDR "
      "ranges (like \"127.0.0.1, 10.0.0.0/8\"), or \"\" for none";
  return -1;
}

ServerOptions ServerOptions::FromEnvironment(std::string& problems) {
  ServerOptions options;
  // The two outbound byte bounds have no variable here; they keep their defaults until Set is
  // called for them.
  const struct {
    const char* name;
    int option;
  } variables[] = {
      {"NETSERVER_MAX_CLIENTS", NETSERVER_OPTION_MAX_CLIENTS},
      {"NETSERVER_IDLE_TIMEOUT", NETSERVER_OPTION_IDLE_TIMEOUT},
      {"NETSERVER_FRAME_TIMEOUT", NETSERVER_OPTION_FRAME_TIMEOUT},
      {"NETSERVER_DELIVER_SHORT", NETSERVER_OPTION_DELIVER_SHORT},
      {"NETSERVER_KEEPALIVE", NETSERVER_OPTION_KEEPALIVE},
  };
  for (const auto& variable : variables) {
    std::string text;
    if (!platform::GetEnv(variable.name, text)) continue;
    long long value = 0;
    // Stands when ReadWhole fails, as it gives no reason of its own; Set overwrites it when the
    // range is wrong. NETSERVER_KEEPALIVE=7200 is read as a number, then reported with "takes 1 to
    // 3600 seconds, not 7200".
    std::string problem = "not a whole number";
    if (ReadWhole(text, value) && options.Set(variable.option, value, problem) == 0) continue;
    problems += std::string("NetServer: ") + variable.name + "=" + text + " is ignored (" + problem + ")\n";
  }
  // The settings of two words: the second one sets the option.
  const struct {
    const char* name;
    const char* first;
    const char* second;
    bool ServerOptions::*field;
  } choices[] = {
      {"NETSERVER_OUTBOUND_FULL", "give_way", "refuse", &ServerOptions::refuseWhenFull},
      {"NETSERVER_CLIENT_NAMES", "ip", "ip_port", &ServerOptions::namesWithPort},
      {"NETSERVER_DUPLICATE", "refuse", "replace", &ServerOptions::replaceDuplicate},
  };
  for (const auto& choice : choices) {
    std::string text;
    if (!platform::GetEnv(choice.name, text)) continue;
    const std::string word = Folded(text);
    // Only the words count: "1" is refused for NETSERVER_DUPLICATE, although Set takes 1 for the
    // same option.
    if (word == choice.first || word == choice.second) {
      options.*choice.field = word == choice.second;
    } else {
      problems += std::string("NetServer: ") + choice.name + "=" + text + " is ignored (it takes " + choice.first +
                  " or " + choice.second + ")\n";
    }
  }
  std::string trusted, problem;
  // When the list is refused, the freshly made options still trust no balancer, so every
  // connection counts as its own client.
  if (platform::GetEnv("NETSERVER_PROXY_PROTOCOL", trusted) && options.SetProxyTrust(trusted, problem) != 0) {
    problems += "NetServer: NETSERVER_PROXY_PROTOCOL=" + trusted + " is ignored (" + problem + ")\n";
  }
  return options;
}

}  // namespace NetServer
