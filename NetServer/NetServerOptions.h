/* Per-server settings of NetServer, shared by the C++ class (NetServer.h,
 * CNetServer::SetOption) and the C interface (NetServerC.h,
 * NetServer_SetOption). Valid C99 and C++; standard C only.
 *
 * Each option is set before Start; a server that is not given one takes its
 * process-wide default, from the environment variable named beside it where
 * there is one (read when the server is created), else the value below. */
#ifndef NETSERVER_NETSERVEROPTIONS_H
#define NETSERVER_NETSERVEROPTIONS_H

enum NetServer_Option {
  /* Clients served at once, each counted from its conn until its disconn
   * has been called; a further connection is closed as soon as it names its
   * client (behind a balancer: once its PROXY header arrives), logged, never
   * reported. 0 (default): no cap. NETSERVER_MAX_CLIENTS. */
  NETSERVER_OPTION_MAX_CLIENTS = 1,
  /* Seconds without a byte from a client before it is closed. 0 (default):
   * never. NETSERVER_IDLE_TIMEOUT. */
  NETSERVER_OPTION_IDLE_TIMEOUT = 2,
  /* Seconds a begun frame (its first byte read) may take to complete before
   * the client is closed. 0 (default): no limit. NETSERVER_FRAME_TIMEOUT. */
  NETSERVER_OPTION_FRAME_TIMEOUT = 3,
  /* Bytes waiting to be sent to one client, as its queue allocates them
   * (its frames with their headers, in blocks of 65568 bytes); a further
   * message pushes the oldest waiting ones out until it fits, or is refused
   * (NETSERVER_OPTION_OUTBOUND_FULL). Default 8 MiB.
   * At least 1. */
  NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES = 4,
  /* Bytes waiting to be sent to all clients of the server together, counted
   * the same way. Above 3/4 of it the clients that hold more than 256 KiB
   * and have taken nothing for 3 s are closed, most first (reported as any
   * closed client); above 7/8 a Write to such a client returns -1; at the
   * bound every Write that needs more memory does. Default 256 MiB. At
   * least 1. A further limit inside the process's own bound for all its
   * servers together, which follows the same rule across them: the
   * environment variable NETSERVER_PROCESS_OUTBOUND_BYTES, default 256 MiB,
   * read when the first server starts (see the README, "Limits"). */
  NETSERVER_OPTION_TOTAL_OUTBOUND_BYTES = 5,
  /* What a Write does when the client's queue is at its bound (1024 waiting
   * messages, or NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES): a
   * NetServer_OutboundFull. NETSERVER_OUTBOUND_FULL ("give_way" or
   * "refuse"). */
  NETSERVER_OPTION_OUTBOUND_FULL = 6,
  /* 1: messages of 0 and 1 byte are passed to the receive callback too.
   * 0 (default): they are logged but not passed on. NETSERVER_DELIVER_SHORT
   * (0 or 1). */
  NETSERVER_OPTION_DELIVER_SHORT = 7,
  /* How clients are named (a NetServer_ClientNames) in the callbacks,
   * Write, Disconnect, GetClientQueue and the log: by IP text (default, one
   * connection per IP) or by IP and port, each connection its own client.
   * NETSERVER_CLIENT_NAMES ("ip" or "ip_port"). */
  NETSERVER_OPTION_CLIENT_NAMES = 8,
  /* What a new connection under the name of a client still open for
   * reading does (a NetServer_Duplicate). One under the name of a client
   * whose connection has ended waits (at most 5 s) until that client's end
   * has been reported, then is served, under either rule.
   * NETSERVER_DUPLICATE ("refuse" or "replace"). */
  NETSERVER_OPTION_DUPLICATE = 9,
  /* Seconds a connection may be silent before keep-alive probes begin; a
   * peer that has vanished, also one with data not yet acknowledged, is
   * found dead within about twice this time (on Linux, so is a peer that
   * keeps its receive window closed while data waits for it). Default 30.
   * At least 1, at most 3600. NETSERVER_KEEPALIVE. */
  NETSERVER_OPTION_KEEPALIVE = 10
};

/* The values of NETSERVER_OPTION_OUTBOUND_FULL. */
enum NetServer_OutboundFull {
  /* Default: the oldest waiting messages are dropped until the new one fits;
   * Write returns 0. Each drop is counted (messages_given_way of
   * NetServerStats.h, the client's NetServer_ClientQueue) and logged. */
  NETSERVER_OUTBOUND_GIVE_WAY = 0,
  /* Write returns -1 (NETSERVER_WRITE_REFUSED) and the queue stays as it
   * is: nothing waiting is dropped or reordered. */
  NETSERVER_OUTBOUND_REFUSE = 1
};

/* The values of NETSERVER_OPTION_CLIENT_NAMES. */
enum NetServer_ClientNames {
  /* Default: a client is its IP text ("127.0.0.1", "::1"); a second
   * connection from the same IP is a duplicate (NETSERVER_OPTION_DUPLICATE). */
  NETSERVER_CLIENT_NAMES_IP = 0,
  /* A client is its IP text and port ("127.0.0.1:50123", "[::1]:50123"):
   * every connection is its own client. */
  NETSERVER_CLIENT_NAMES_IP_PORT = 1
};

/* The values of NETSERVER_OPTION_DUPLICATE. */
enum NetServer_Duplicate {
  /* Default: the new connection is closed (after at most 1 s in which the
   * open one may turn out to have ended) and logged; the open one stays. */
  NETSERVER_DUPLICATE_REFUSE = 0,
  /* The open connection is ended (reported as any end, logged with both
   * connections) and the new one is admitted after its disconn. */
  NETSERVER_DUPLICATE_REPLACE = 1
};

#endif
