// The per-server settings (NetServerOptions.h) as the core keeps them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "NetServer/core/ProxyTrust.h"

namespace NetServer {

struct ServerOptions {
  std::size_t maxClients = 0;            // 0: no cap
  std::chrono::seconds idleTimeout{0};   // 0: none
  std::chrono::seconds frameTimeout{0};  // 0: none
  std::size_t clientOutboundBytes = kDefaultClientOutboundBytes;
  std::size_t totalOutboundBytes = kDefaultTotalOutboundBytes;
  // At a client's full queue: refuse the new message (true) or drop the
  // oldest waiting ones for it (false).
  bool refuseWhenFull = false;
  // Messages of 0 and 1 byte go to the receive callback too.
  bool deliverShort = false;
  // Clients are named by IP and port (true) or by IP alone (false).
  bool namesWithPort = false;
  // A new connection under the name of an open one ends the open one
  // (true) or is closed (false).
  bool replaceDuplicate = false;
  // Silence before keep-alive probes begin.
  std::chrono::seconds keepAlive{kDefaultKeepAliveSeconds};
  // The balancers whose connections begin with a PROXY header (empty: none,
  // every connection is its own client).
  ProxyTrust proxyTrust;

  static constexpr std::size_t kDefaultClientOutboundBytes = 8u << 20;
  static constexpr std::size_t kDefaultTotalOutboundBytes = 256u << 20;
  static constexpr long long kDefaultKeepAliveSeconds = 30;
  static constexpr long long kMaxKeepAliveSeconds = 3600;

  // The defaults, with NETSERVER_MAX_CLIENTS, NETSERVER_IDLE_TIMEOUT,
  // NETSERVER_FRAME_TIMEOUT, NETSERVER_DELIVER_SHORT (0 or 1),
  // NETSERVER_KEEPALIVE, NETSERVER_OUTBOUND_FULL ("give_way" or "refuse"),
  // NETSERVER_CLIENT_NAMES ("ip" or "ip_port"), NETSERVER_DUPLICATE
  // ("refuse" or "replace"; the words in any case, spaces around ignored)
  // and NETSERVER_PROXY_PROTOCOL applied where set. A value
  // that cannot be read keeps its default and adds one line to `problems`. Thread safe as long as
  // no thread changes the environment meanwhile.
  static ServerOptions FromEnvironment(std::string& problems);

  // Sets `option` (a NetServer_Option) to `value`. Returns 0, or -1 with a
  // reason in `problem` for an unknown option or a value out of its range.
  int Set(int option, long long value, std::string& problem);

  // Sets the balancers trusted to send a PROXY header from `text`: their
  // addresses or CIDR ranges, comma-separated ("" for none). Returns 0, or
  // -1 with a reason in `problem` (and the list as it was) for other text.
  int SetProxyTrust(const std::string& text, std::string& problem);
};

}  // namespace NetServer
