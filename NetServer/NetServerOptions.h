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
  /* Clients served at once; a further connection is closed at once, never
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
   * message pushes the oldest waiting ones out until it fits. Default 8 MiB.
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
  NETSERVER_OPTION_TOTAL_OUTBOUND_BYTES = 5
};

#endif
