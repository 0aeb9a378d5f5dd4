/* Counts of one NetServer server, read with NetServer_GetStats
 * (NetServerC.h) or CNetServer::GetStats (NetServer.h), and of one of its
 * clients' send queue (NetServer_ClientQueue, below). Valid C99 and C++;
 * standard C only.
 *
 * The caller sets `size` to sizeof(NetServer_Stats) before the call. The
 * library fills only the fields that fit in `size` bytes (a host built with
 * an older header gets the fields it knows; fields added later go at the
 * end) and refuses a size smaller than NETSERVER_STATS_SIZE_V1, the size of
 * the first version.
 *
 * Every count starts at 0 when the server is created and only grows, apart
 * from `clients` and `bytes_queued`, which tell the present. The counts are
 * taken one after the other while the server runs, not at one instant: two
 * of them may be a message apart. The clients that Stop closes are not
 * counted as closed. */
#ifndef NETSERVER_NETSERVERSTATS_H
#define NETSERVER_NETSERVERSTATS_H

#include <stdint.h>

typedef struct NetServer_Stats {
  /* Set by the caller: sizeof(NetServer_Stats). */
  uint64_t size;

  /* Clients registered now: reported to the connect callback, their end
   * not yet reported to the disconnect callback. */
  uint64_t clients;
  /* Connections accepted, including those closed at once (the cap, a
   * second connection from one IP). Once the server is quiet, accepted =
   * clients + closed. */
  uint64_t accepted;
  /* Connections that ended: the sum of the closed_ counts below. A
   * registered client is counted as its end is reported. */
  uint64_t closed;
  /* The client ended its connection (end of file). */
  uint64_t closed_peer;
  /* A reset, a failing read, a frame longer than 8192 bytes, or memory
   * running out while the client's messages were read (with a log line). */
  uint64_t closed_error;
  /* Closed for NETSERVER_OPTION_IDLE_TIMEOUT, or for
   * NETSERVER_OPTION_FRAME_TIMEOUT. */
  uint64_t closed_idle;
  uint64_t closed_frame;
  /* Closed as a slow client for the outbound total (NetServerOptions.h). */
  uint64_t closed_slow;
  /* Closed at once for NETSERVER_OPTION_MAX_CLIENTS; never registered. */
  uint64_t closed_refused;
  /* Closed at once because its IP had a connection already; never
   * registered. */
  uint64_t closed_duplicate;
  /* Closed by the host (NetServer_Disconnect, CNetServer::Disconnect). */
  uint64_t closed_host;
  /* A connection from a trusted load balancer (NetServer_SetProxyProtocol)
   * that ended before a PROXY header named its client: a health check, or
   * a header refused with a log line; never registered. */
  uint64_t closed_balancer;

  /* Messages received (every one, also those of 0 or 1 byte that the
   * receive callback does not get without NETSERVER_OPTION_DELIVER_SHORT)
   * and their body bytes, without the 4-byte headers. */
  uint64_t messages_in;
  uint64_t bytes_in;
  /* Messages that Write queued (it returned 0) and their body bytes, as
   * sent (at most 8192 each). */
  uint64_t messages_out;
  uint64_t bytes_out;
  /* Waiting outbound messages dropped to make room for a newer one at a
   * client's bound (its message count or
   * NETSERVER_OPTION_CLIENT_OUTBOUND_BYTES). */
  uint64_t messages_given_way;
  /* Writes to a connected client that the outbound memory bounds refused,
   * or its full queue with NETSERVER_OUTBOUND_REFUSE (Write returned -1). */
  uint64_t writes_refused;
  /* Bytes waiting to be sent to all clients now, as the outbound bounds
   * count them (NetServerOptions.h), with the send buffer each client keeps
   * between bursts (at most 16 KiB). */
  uint64_t bytes_queued;

  /* Lines the process's log file did not write, for whatever reason: its
   * writer fell behind, a full disk, a file that could not be opened, a
   * removed file; one count for the whole process, the same in every
   * server's stats. */
  uint64_t log_lines_lost;

  /* Fields after the first version. */

  /* Messages received (counted in messages_in) and dropped before they
   * were queued for the receive callback, for want of memory: the client
   * whose read failed so is closed (closed_error, with a log line). */
  uint64_t messages_lost_memory;
  /* Idle clients closed because the process ran short of descriptors or
   * sockets, to make room for clients that talk (see README "Limits");
   * counted in closed. */
  uint64_t closed_reclaimed;
} NetServer_Stats;

/* The size of the first version of NetServer_Stats: up to and including
 * log_lines_lost. */
#define NETSERVER_STATS_SIZE_V1 (21 * 8)

/* One client's send queue, read with NetServer_GetClientQueue or
 * CNetServer::GetClientQueue. The same size rule as NetServer_Stats: the
 * caller sets `size` to sizeof(NetServer_ClientQueue), the fields that fit
 * are filled, fields added later go at the end, and a size below
 * NETSERVER_CLIENT_QUEUE_SIZE_V1 is refused. */
typedef struct NetServer_ClientQueue {
  /* Set by the caller: sizeof(NetServer_ClientQueue). */
  uint64_t size;
  /* Messages waiting to be sent now (the ones of the write under way not
   * counted): what the bound of 1024 counts. */
  uint64_t messages;
  /* Bytes the client holds for sending now, as the outbound bounds count
   * them (its queue's blocks and the buffer being written). */
  uint64_t bytes;
  /* Waiting messages dropped for newer ones at the client's bound since it
   * connected (NETSERVER_OUTBOUND_GIVE_WAY). */
  uint64_t given_way;
} NetServer_ClientQueue;

/* The size of the first version of NetServer_ClientQueue: up to and
 * including given_way. */
#define NETSERVER_CLIENT_QUEUE_SIZE_V1 (4 * 8)

#endif
