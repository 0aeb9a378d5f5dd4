/* NetServer C interface: the same server as CNetServer (NetServer.h), for
 * hosts in C or in any language that can call C functions (C#, Python's
 * ctypes, Delphi, programs built with another compiler). Valid C99 and C++.
 *
 * A host creates a server for a local IPv4 or IPv6 address and port, sets
 * its three callbacks with one user pointer, starts it, writes to clients
 * named by their IP text, or IP and port (and may close them, and read the server's counts), may
 * send UDP broadcasts, and stops and destroys it. NetServer/Server.hpp is a
 * header-only C++17 face over these functions.
 * Results: 0 success, -1 failure; NetServer_LastError says why the last
 * Create, SetCallbacks, SetOption, SetProxyProtocol, Start or InitUdp
 * failed.
 *
 * On 32-bit Windows every function and callback uses stdcall
 * (NETSERVER_CALL) and NetServer.dll exports the functions under their plain
 * names (NetServer_Create, not NetServer_Create@8), as found by
 * GetProcAddress, ctypes.WinDLL or a C# DllImport.
 *
 * Threads: the callbacks run on the library's threads. conn and disconn run
 * on its I/O thread (while one runs no socket is served: return promptly);
 * recv runs on its dispatch thread, one message at a time, in arrival
 * order, for every message of more than one byte (of any length with
 * NETSERVER_OPTION_DELIVER_SHORT). The client's name and the bytes are valid only
 * during the call. NetServer_Write, NetServer_WriteEx, NetServer_Disconnect,
 * NetServer_GetStats, NetServer_GetClientQueue, NetServer_FormatMetrics and
 * NetServer_UdpBroadcast may be called from any thread, also from inside a
 * callback; every other function from one host thread at a time.
 * NetServer_Stop, NetServer_WaitForCallbacks and NetServer_Destroy may be
 * called from inside a callback; after Destroy the caller must not use the
 * handle again. A callback in progress on the library's other thread still
 * may: its calls return -1, and the handle is freed once the last callback
 * in progress has returned. A callback must not throw or longjmp out of the
 * library.
 *
 * No function lets an exception out, and none ends a thread of the
 * library: memory running out or a failing system call makes a function
 * return its failure (-1, or NULL from Create).
 *
 * A NULL server handle is refused: functions with a result return -1 (0 for
 * NetServer_LocalPort), the others do nothing. */
#ifndef NETSERVER_NETSERVERC_H
#define NETSERVER_NETSERVERC_H

#include "NetServer/NetServerApi.h"
#include "NetServer/NetServerOptions.h"
#include "NetServer/NetServerStats.h"

#define NETSERVER_CALL NETSERVER_STDCALL

/* Windows: the functions are exported through NetServer.def; a host of the
 * static library defines NETSERVER_STATIC (see NetServerApi.h). */
#if defined(_WIN32)
#if defined(NETSERVER_BUILDING) || defined(NETSERVER_STATIC)
#define NETSERVER_C_API
#else
#define NETSERVER_C_API __declspec(dllimport)
#endif
#else
#define NETSERVER_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NetServer_Server NetServer_Server;

/* A client named `ip` has been registered (conn), or its connection has
 * ended (disconn). The name is its IP text (dotted IPv4 text, or compressed
 * IPv6 text like "::1"), or with NETSERVER_CLIENT_NAMES_IP_PORT its IP and
 * port ("127.0.0.1:50123", "[::1]:50123"); see NetServer.h. Write,
 * Disconnect and GetClientQueue take the same name. `user` is the pointer
 * given to SetCallbacks. */
typedef void(NETSERVER_CALL* NetServer_ConnCallback)(void* user, const char* ip);

/* A message of `len` bytes at `data` has arrived from `ip`. */
typedef void(NETSERVER_CALL* NetServer_RecvCallback)(void* user, const char* ip, const char* data, int len);

/* Opens, binds and listens on `ip` and the low 16 bits of `port` (0: a port
 * the system chooses, see NetServer_LocalPort). `ip` is IPv4 in dotted form
 * (IPv4 clients only), IPv6 text like "::1" (IPv6 clients only) or "::"
 * (IPv6 and IPv4 clients); host names are not resolved. Returns
 * NULL only when out of memory. A server whose address cannot be used is
 * returned too: every later call on it fails, and NetServer_LastError says
 * why. The first server of the process fixes the log settings (below).
 * Host thread. */
NETSERVER_C_API NetServer_Server* NETSERVER_CALL NetServer_Create(const char* ip, int port);

/* The version of the library the host runs with, as NETSERVER_VERSION
 * (NetServerVersion.h) gives the header's: major * 10000 + minor * 100 +
 * patch. Any thread. */
NETSERVER_C_API unsigned NETSERVER_CALL NetServer_Version(void);

/* Sets the three callbacks and the pointer passed to each of them. Call
 * before Start; returns 0, or -1 for an unusable server (the reason of
 * Create stays), one already started or one stopped. A NULL callback counts
 * as not set: Start then fails. Host thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetCallbacks(NetServer_Server* server, NetServer_ConnCallback conn,
                                                          NetServer_ConnCallback disconn, NetServer_RecvCallback recv,
                                                          void* user);

/* Sets one per-server setting (`option`: a NetServer_Option of
 * NetServerOptions.h) before Start. Returns 0, or -1 (NetServer_LastError
 * says why) for an unusable server, an unknown option, a value out of range,
 * or a server already started or stopped. Host thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetOption(NetServer_Server* server, int option, long long value);

/* Serves clients through the load balancers named in `trusted`, a
 * comma-separated list of their IPv4 addresses or CIDR ranges (like
 * "127.0.0.1, 10.0.0.0/8"), before Start. A connection from one of them must
 * begin with a PROXY header (version 1 or 2), and the client is known by the
 * header's source address (and port, with names by IP and port) from then on; see CNetServer::SetProxyProtocol in
 * NetServer.h. "" or NULL: no balancer (the default, unless the environment
 * variable NETSERVER_PROXY_PROTOCOL holds such a list). Returns 0, or -1
 * (NetServer_LastError says why and what is taken) for other text, an
 * unusable server, or one already started or stopped. Host thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetProxyProtocol(NetServer_Server* server, const char* trusted);

/* Starts accepting clients and the library's threads. Returns 0, or -1 when
 * the address was unusable, a callback is missing, the server was already
 * started or stopped, or its threads could not be created (the threads
 * already started are ended again and the server is left stopped).
 * NetServer_LastError says why. Host thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_Start(NetServer_Server* server);

/* Queues `len` bytes at `data` (at most the first 8192: a longer message is
 * cut; NetServer_WriteEx refuses it instead) as one message to the connected
 * client named `ip`. Returns 0 once queued (not yet delivered),
 * -1 for an unknown or closing client, a message the outbound memory bounds
 * or the client's full queue refuse (NetServerOptions.h), a NULL `ip`, a
 * negative `len`,
 * a NULL `data` with a positive `len`, a stopped server, or when memory runs
 * out. Any thread; from disconn it returns -1 for the departing client. */
NETSERVER_C_API int NETSERVER_CALL NetServer_Write(NetServer_Server* server, const char* ip, const char* data, int len);

/* The results of NetServer_WriteEx: NetServer_Write's -1 told apart. */
enum NetServer_WriteResult {
  NETSERVER_WRITE_QUEUED = 0,
  /* No connected client has that name, or its end is on its way. */
  NETSERVER_WRITE_UNKNOWN_CLIENT = -1,
  /* The outbound memory bounds refused the message, or the client's queue
   * is full with NETSERVER_OUTBOUND_REFUSE (NetServerOptions.h), or memory
   * ran out. */
  NETSERVER_WRITE_REFUSED = -2,
  /* The server is stopped, or unusable (its address could not be used). */
  NETSERVER_WRITE_STOPPED = -3,
  /* A NULL server or `ip`, a negative `len`, a NULL `data` with a positive
   * `len`. */
  NETSERVER_WRITE_INVALID = -4,
  /* `len` is above 8192, the longest message: nothing is sent (where
   * NetServer_Write would send the first 8192 bytes). */
  NETSERVER_WRITE_TOO_LONG = -5
};

/* NetServer_Write with its failure told apart: returns a
 * NetServer_WriteResult (0 once queued, as NetServer_Write; a negative
 * value says why not). Unlike NetServer_Write it cuts nothing: a message
 * above 8192 bytes is NETSERVER_WRITE_TOO_LONG. Invalid arguments are told
 * first, then a message too long, then the rest. Any thread, as
 * NetServer_Write. */
NETSERVER_C_API int NETSERVER_CALL NetServer_WriteEx(NetServer_Server* server, const char* ip, const char* data,
                                                     int len);

/* Closes the connected client named `ip`, in order: reading
 * from it stops at once (what it sends from then on is dropped), what was
 * queued for it goes out, then its connection ends; a client that has not
 * taken it all within 5 seconds is reset and the rest dropped. From the
 * call on, NetServer_Write to it returns -1 (NETSERVER_WRITE_UNKNOWN_CLIENT).
 * Its disconn follows as for any close, after the recv of every message
 * read from it before the call (it may come while the queued messages
 * still go out). Returns 0 when such a client was connected, -1 for an
 * unknown client, one already closing (its end is on its way), a NULL
 * `ip`, a stopped or unusable server. Any thread, also from inside a
 * callback; from disconn it returns -1 for the departing client. */
NETSERVER_C_API int NETSERVER_CALL NetServer_Disconnect(NetServer_Server* server, const char* ip);

/* Ends the server in order, for a rolling restart, within `timeout_ms`
 * milliseconds. New connections are refused at once (the listening socket
 * is closed, so a balancer's health check fails over), and no client is
 * read any more (what one sends from then on is dropped). Every message
 * received before is delivered; each client's disconn follows its last
 * recv; what is queued for a client is sent (NetServer_Write to it works
 * until its disconn, so the replies written in recv go out), and then its
 * connection ends in order. Then the server stops. What is left at the
 * timeout is dropped as NetServer_Stop drops it (no further disconn), and
 * counted in the log. Final, like NetServer_Stop. Returns 0 when every
 * client ended within the timeout; -1 when the timeout came first (the
 * server is stopped all the same); -1 without doing anything for a NULL or
 * unusable server, one not started, stopped or already draining, and
 * inside a callback (the drain waits for the callbacks). Like
 * NetServer_Stop it waits for a callback in progress. Host thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_Drain(NetServer_Server* server, unsigned timeout_ms);

/* Fills `*stats` with the server's counts (NetServerStats.h). The caller
 * sets stats->size to sizeof(NetServer_Stats); the fields that fit in it
 * are filled. Returns 0, or -1 for a NULL `stats`, a size below
 * NETSERVER_STATS_SIZE_V1 or an unusable server. After Stop the counts stay
 * as they were (clients and bytes_queued read 0). Any thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_GetStats(const NetServer_Server* server, NetServer_Stats* stats);

/* Fills `*queue` with the send queue of the connected client named `ip`
 * (NetServerStats.h). The caller sets queue->size to
 * sizeof(NetServer_ClientQueue); the fields that fit in it are filled.
 * Returns 0, or -1 for an unknown or closing client, a NULL `ip` or
 * `queue`, a size below NETSERVER_CLIENT_QUEUE_SIZE_V1, a stopped or
 * unusable server. Any thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_GetClientQueue(const NetServer_Server* server, const char* ip,
                                                            NetServer_ClientQueue* queue);

/* Writes the server's counts into `buffer` as metrics for a monitoring
 * system to scrape, in the Prometheus text exposition format (version
 * 0.0.4; served over HTTP with the header
 * "Content-Type: text/plain; version=0.0.4"). Per field of NetServer_Stats,
 * in its order, a "# HELP" line, a "# TYPE" line and one sample labelled
 * with the address listened on, fixed at Create:
 *   netserver_accepted_total{address="127.0.0.1:9000"} 12
 * A count is a counter named netserver_<field>_total; a level (clients,
 * bytes_queued) a gauge named netserver_<field>. The counts are one
 * NetServer_GetStats snapshot; after Stop they stay as it gives them.
 *
 * Returns the length of the whole text without its NUL, as snprintf does,
 * whatever `size` is. When it is below `size` the buffer holds the whole
 * text and a NUL; otherwise (with `size` above 0) it holds the empty text
 * (a NUL at buffer[0]), never a part of the text. With `size` 0 nothing is
 * written and `buffer` may be NULL: call so to learn the length. The
 * counts may grow between two calls, and the text with them: leave some
 * room (a buffer of 8192 bytes holds it) and call again while the result
 * is not below `size`. Returns -1, writing nothing, for a NULL or unusable
 * server, a negative `size` or a NULL `buffer` with a positive `size`;
 * NetServer_LastError is left as it was. Any thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_FormatMetrics(const NetServer_Server* server, char* buffer, int size);

/* Prepares UDP broadcasting to `port`. Returns 0, or -1 when the UDP socket
 * cannot be set up, the server is unusable or stopped. Host thread, not
 * while another thread broadcasts through this server. */
NETSERVER_C_API int NETSERVER_CALL NetServer_InitUdp(NetServer_Server* server, unsigned short port);

/* Sends `len` bytes at `data` as one datagram to 255.255.255.255 on the port
 * of InitUdp. Returns 0, or -1 without InitUdp, after Stop, for a negative
 * `len` or NULL `data` with a positive `len`, or when sending fails. Any
 * thread. */
NETSERVER_C_API int NETSERVER_CALL NetServer_UdpBroadcast(NetServer_Server* server, const char* data, int len);

/* Stops the server: no more connections, callbacks or deliveries; open
 * clients are closed without disconn. Final. Waits for a callback in
 * progress on another thread. Host thread or inside a callback. */
NETSERVER_C_API void NETSERVER_CALL NetServer_Stop(NetServer_Server* server);

/* Once the server is stopped (NetServer_Stop), waits until no callback of
 * it is in progress but the caller's own: inside a callback it waits for
 * the callback in progress on the library's other thread, not for itself.
 * So a host that stops and destroys the server inside one callback can
 * free what the other thread's callback uses once this has returned (no
 * callback begins after Stop). Returns 0 then; -1 at once for a NULL
 * handle, a server not stopped (a callback may begin any time), and at
 * process exit, where the system has ended the library's threads (their
 * callbacks never return). The callback waited for must not wait for the
 * caller. Host thread or inside a callback. */
NETSERVER_C_API int NETSERVER_CALL NetServer_WaitForCallbacks(NetServer_Server* server);

/* Stops the server (unless NetServer_Stop did: the stop and its log line
 * came then) and releases the handle: at once, or inside a callback once
 * every callback of the server in progress has returned (Destroy itself
 * returns at once there; NetServer_WaitForCallbacks before it waits for the
 * other thread's callback). Host thread or inside a callback. */
NETSERVER_C_API void NETSERVER_CALL NetServer_Destroy(NetServer_Server* server);

/* The TCP port the server listens on; 0 when none (unusable, stopped, or a
 * NULL handle). Host thread. */
NETSERVER_C_API unsigned short NETSERVER_CALL NetServer_LocalPort(const NetServer_Server* server);

/* Why the last Create, SetCallbacks, SetOption, SetProxyProtocol, Start or
 * InitUdp on this server failed, as one line of UTF-8 text; "" when it
 * succeeded. The other functions leave it alone. The text belongs to the
 * library: it stays valid until the next of those calls on this server or
 * its Destroy, whichever comes first; copy it to keep it. Never NULL; for
 * a NULL handle a fixed text, valid for ever. Host thread. */
NETSERVER_C_API const char* NETSERVER_CALL NetServer_LastError(const NetServer_Server* server);

/* The library's log controls, for hosts that cannot set the environment
 * variables NETSERVER_LOG_DIR, NETSERVER_LOG, NETSERVER_LOG_BODY,
 * NETSERVER_LOG_UTC, NETSERVER_LOG_MAX_SIZE, NETSERVER_LOG_MAX_FILES and
 * NETSERVER_LOG_KEEP_FREE (see the README, "Logging"): each replaces its
 * variable. They apply to every server of the process and are fixed when
 * the first one is created (also a CNetServer), so call them before that.
 * Each returns 0, or -1 once a server exists or for a value it cannot use.
 * Host thread. */

/* The folder that holds the dated log folders; NULL or "": the default,
 * <executable's directory>/Trade/log/vexmora_agent. UTF-8 (text that is not
 * valid UTF-8 is refused with -1); a relative folder is taken from the
 * working directory when the first server is created. */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetLogDir(const char* dir);

/* "all" (every line), "events" (no per-message Recv/Send lines) or "off"
 * (no log file). */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetLogLines(const char* lines);

/* At most `bytes` bytes of message text per Recv/Send line; a negative
 * value shows the whole text. */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetLogBody(int bytes);

/* 1: line times and the dated folder in UTC; 0: in local time (the
 * default). Other values are refused with -1. */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetLogUtc(int utc);

/* The log file is rotated at `bytes` bytes: 4096 to 2147483648 (2 GiB);
 * the default is 104857600 (100 MiB). */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetLogMaxSize(long long bytes);

/* At most `files` older numbered log files are kept: 1 to 1000 (the
 * default). */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetLogMaxFiles(int files);

/* What the log leaves free of its file system: a percentage of its size
 * ("10%", below 100) or a byte count ("500000000"); "0" writes to the last
 * byte. NULL or "": the default, 15 % and at most 4 GiB. */
NETSERVER_C_API int NETSERVER_CALL NetServer_SetLogKeepFree(const char* amount);

#ifdef __cplusplus
}
#endif

#endif
