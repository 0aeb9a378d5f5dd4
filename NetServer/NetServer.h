// NetServer: a TCP server for length-prefixed messages.
//
// A host creates one CNetServer for a local IPv4 or IPv6 address and port,
// registers three callbacks, starts it, writes to clients named by their IP
// text (or by IP and port, NETSERVER_OPTION_CLIENT_NAMES), may send UDP
// broadcasts, and stops it. At most one connection per client name is
// kept: a new one under the name of a client whose connection has ended
// waits until that client's DisConnFunc, then is served; one under the
// name of a client still connected is closed, or replaces it
// (NETSERVER_OPTION_DUPLICATE).
//
// Wire format, both directions: a 4-byte little-endian body length (at most
// 8192), then the body. Longer outgoing payloads are cut to 8192 bytes.
//
// This header needs only the standard library. Its types (std::string)
// cross the library boundary, so on Windows a host of this C++ interface
// must be built with the same compiler and C++ runtime as NetServer.dll;
// every other host uses the C interface of NetServerC.h, or from C++17
// its header-only face, NetServer/Server.hpp.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "NetServer/NetServerApi.h"
#include "NetServer/NetServerOptions.h"
#include "NetServer/NetServerStats.h"

class CNetServer;

namespace NetServer {
struct Callbacks;
struct ServerRef;
void SetHostCallbacks(CNetServer& server, Callbacks callbacks);
int WriteWithResult(CNetServer& server, const std::string& ip, const char* data, int len);
bool WaitForOtherCallbacks(CNetServer& server);
}  // namespace NetServer

// Host callbacks. `ip` is the client's name: its address text, dotted IPv4
// text or for an IPv6 client the standard compressed text without brackets
// (like "::1"); an IPv4 client on a server listening on "::" is named by its
// dotted IPv4 text too. With NETSERVER_CLIENT_NAMES_IP_PORT the name is the
// address and the port: "127.0.0.1:50123", "[::1]:50123". Behind a trusted
// balancer the address (and port) that its PROXY header gave. The same
// name is what Write, Disconnect, GetClientQueue and the log lines take.
// The string and the bytes are valid only during the call.
//  - ConnFunc runs on the library's I/O thread once a client is registered.
//  - DisConnFunc runs on the I/O thread once a registered client's
//    connection has ended.
//  - RecvFunc runs on the library's dispatch thread for each message of
//    more than one byte (of any length with NETSERVER_OPTION_DELIVER_SHORT),
//    in arrival order.
// While ConnFunc or DisConnFunc runs no other network event is served;
// return promptly. A callback must not throw.
typedef void(NETSERVER_STDCALL* ConnFunc)(const std::string& ip);
typedef void(NETSERVER_STDCALL* DisConnFunc)(const std::string& ip);
typedef void(NETSERVER_STDCALL* RecvFunc)(const std::string& ip, const char* data, int len);

class CNetServer {
 public:
  // Opens, binds and listens on `ip` and the low 16 bits of `port`. `ip` is
  // IPv4 in dotted form ("127.0.0.1", "0.0.0.0": IPv4 clients only) or IPv6
  // text ("::1": IPv6 clients only; "::": IPv6 and IPv4 clients alike);
  // host names are not resolved, and brackets and scope ids ("fe80::1%lo")
  // are refused. Never throws: when the address cannot be used or memory runs
  // out the object stays unusable, its operations return -1 and LastError
  // says why. The first object of the process installs the default file
  // logger. Host thread.
  //
  // No operation of this class throws, and no exception ends a thread of
  // the library: memory running out or a failing system call makes an
  // operation return its failure.
  NETSERVER_API CNetServer(const char* ip, int port);

  // The last object that refers to a server (see the copies below) stops
  // it first and releases it. May run inside a callback: it then first
  // waits until a callback in progress on the library's other thread (which
  // may still use this object) has returned, not for its own; the server
  // then finishes going away on that callback's thread once the callback
  // has returned, and no callback begins meanwhile. Inside a plugin's
  // unloading (a static object) it
  // waits for a callback in progress but not for the library's threads,
  // which end once the unloading is over. At process exit, where the system
  // has already ended the library's threads, it leaves the server alone.
  NETSERVER_API ~CNetServer();

  // Copies share one server, which stops and is released with the last
  // object that refers to it, whichever had its setters called: a copy
  // that outlives the original keeps the server serving, and objects in a
  // container that moves or copies them on growth keep theirs. The
  // callbacks are those set through the object whose setters were called
  // last before Start; they are called for as long as the server runs, also
  // after that object has been destroyed. Stop through any of them stops
  // the server for all. A copy that runs out of memory is unusable (as a
  // failed construction). Host thread.
  NETSERVER_API CNetServer(const CNetServer& other);
  NETSERVER_API CNetServer& operator=(const CNetServer& other);

  // A move hands the other object's server, with its callbacks, to this
  // one; the assignment first lets go of this object's server as its
  // destructor would. The moved-from object is unusable: its operations
  // return -1 (LocalPort 0, the setters do nothing) and LastError says it
  // was moved from; it may be assigned to or destroyed. Host thread.
  NETSERVER_API CNetServer(CNetServer&& other) noexcept;
  NETSERVER_API CNetServer& operator=(CNetServer&& other) noexcept;

  // Prepares UDP broadcasting to `port`. Returns 0, or -1 without a usable
  // server, after Stop, or when the UDP socket cannot be set up. Host
  // thread, not while another thread broadcasts through this server.
  NETSERVER_API int InitUdpSocket(unsigned short port);

  // Register the host's callbacks. All three are needed: with one of them
  // null, Start fails ("a callback is missing"). Call before Start. Host
  // thread.
  NETSERVER_API void SetConnFunc(ConnFunc f);
  NETSERVER_API void SetDisConnFunc(DisConnFunc f);
  NETSERVER_API void SetRecvFunc(RecvFunc f);

  // Sets one per-server setting, `option` a NetServer_Option of
  // NetServerOptions.h, before Start. Returns 0, or -1 (LastError says why)
  // for an unusable server, an unknown option, a value out of range, or a
  // server already started or stopped. Host thread.
  NETSERVER_API int SetOption(int option, long long value);

  // Serves clients through the load balancers named in `trusted`: a
  // comma-separated list of their IPv4 addresses or CIDR ranges (like
  // "127.0.0.1, 10.0.0.0/8"; IPv6 ones are taken too). A connection from one
  // of them must begin with a PROXY header (version 1 text or 2 binary); the
  // client is then known by the header's source address (and source port,
  // with names by IP and port) everywhere (the callbacks, Write, one
  // connection per name, the client cap, the log). A connection
  // without a valid header within 5 s is closed with one log line; the
  // balancer's health checks (a LOCAL header, or no byte at all) are closed
  // without a callback or a line. Connections
  // from other addresses are served as before, a header from them is
  // ordinary data. "" or null: no balancer (the default, unless the
  // environment variable NETSERVER_PROXY_PROTOCOL holds such a list). Before
  // Start. Returns 0, or -1 (LastError says why and what is taken) for other
  // text, an unusable server, or one already started or stopped. Host
  // thread.
  NETSERVER_API int SetProxyProtocol(const char* trusted);

  // Starts accepting and the library's threads. Returns 0, or -1 when the
  // server is unusable, a callback is missing, it was already started or
  // stopped, or its threads cannot be created (LastError says why; the
  // threads already started are ended again and the server is left
  // stopped, so a later Start returns -1 too). Host thread.
  NETSERVER_API int Start();

  // Stops the server: no more connections or deliveries, and no callback
  // begins once Stop has been entered; open clients are closed without
  // DisConnFunc. Final. Returns once the server has stopped: a callback in
  // progress has returned and the library's threads have ended, also when
  // another thread's Stop came first. May be called from a callback: it
  // then returns at once, and the stop completes when that callback
  // returns. Any thread.
  NETSERVER_API void Stop();

  // Sends `s` as one UDP broadcast datagram to 255.255.255.255. Returns 0,
  // or -1 without InitUdpSocket, after Stop, or when sending fails. Thread
  // safe.
  NETSERVER_API int UdpBroadcast(const std::string& s);

  // Queues `len` bytes at `data` (at most the first 8192) as one message to
  // the connected client whose name (see the callbacks) equals `ip` exactly. Returns 0 once
  // queued (not yet delivered), -1 for an unknown or closing client, a
  // message the outbound memory bounds or the client's full queue refuse
  // (NetServerOptions.h), a negative `len`, null `data` with a positive `len`, a stopped server, or
  // when memory runs out. Thread safe; may be called from ConnFunc and
  // RecvFunc. From DisConnFunc it returns -1 for the departing client.
  NETSERVER_API int Write(const std::string& ip, const char* data, int len);

  // Closes the connected client whose name equals `ip` exactly, in
  // order: reading from it stops at once (what it sends from then on is
  // dropped), what was queued for it goes out, then its connection ends; a
  // client that has not taken it all within 5 seconds is reset and the
  // rest dropped. From the call on, Write to it returns -1. Its DisConnFunc
  // follows as for any close, after the RecvFunc of every message read from
  // it before the call (it may come while the queued messages still go
  // out). Returns 0 when such a client was connected, -1 for an unknown
  // client, one already closing (its end is on its way), a stopped or
  // unusable server. Thread safe; may be called from ConnFunc and RecvFunc
  // (from DisConnFunc it returns -1 for the departing client).
  NETSERVER_API int Disconnect(const std::string& ip);

  // Ends the server in order, for a rolling restart, within `timeoutMs`
  // milliseconds. New connections are refused at once (the listening
  // socket is closed, so a balancer's health check fails over), and no
  // client is read any more (what one sends from then on is dropped). Every
  // message received before is delivered; each client's DisConnFunc follows
  // its last RecvFunc; what is queued for a client is sent (Write to it
  // works until its DisConnFunc, so the replies written in RecvFunc go
  // out), and then its connection ends in order. Then the server stops.
  // What is left at the timeout is dropped as Stop drops it (no further
  // DisConnFunc), and counted in the log. Final, like Stop. Returns 0 when
  // every client ended within the timeout; -1 when the timeout came first
  // (the server is stopped all the same); -1 without doing anything for an
  // unusable server, one not started, stopped or already draining, and
  // inside a callback (the drain waits for the callbacks). Like Stop it
  // waits for a callback in progress. Host thread.
  NETSERVER_API int Drain(unsigned timeoutMs);

  // Fills `*stats` with the server's counts (NetServerStats.h): the caller
  // sets stats->size to sizeof(NetServer_Stats); the fields that fit in it
  // are filled. Returns 0, or -1 for a null `stats`, a size below
  // NETSERVER_STATS_SIZE_V1 or an unusable object. After Stop the counts
  // stay as they were (clients and bytes_queued read 0). Thread safe.
  NETSERVER_API int GetStats(NetServer_Stats* stats) const;

  // Fills `*queue` with the send queue of the connected client whose name
  // equals `ip` exactly (NetServerStats.h): the caller sets
  // queue->size to sizeof(NetServer_ClientQueue); the fields that fit in it
  // are filled. Returns 0, or -1 for an unknown or closing client, a null
  // `queue`, a size below NETSERVER_CLIENT_QUEUE_SIZE_V1, a stopped or
  // unusable object. Thread safe.
  NETSERVER_API int GetClientQueue(const std::string& ip, NetServer_ClientQueue* queue) const;

  // The server's counts as metrics for a monitoring system to scrape: the
  // Prometheus text exposition format (version 0.0.4), as
  // NetServer_FormatMetrics (NetServerC.h) writes it, from one GetStats
  // snapshot, labelled with the address listened on
  // (address="127.0.0.1:9000", "[::1]:9000"). After Stop the counts stay as
  // GetStats gives them. "" for an unusable object or when memory runs
  // out. Thread safe.
  NETSERVER_API std::string Metrics() const;

  // The TCP port the server listens on (the one the system chose for port
  // 0); 0 when the object is unusable or after Stop. Host thread.
  NETSERVER_API unsigned short LocalPort() const;

  // Why the last construction, Start or InitUdpSocket of this object failed
  // ("out of memory while the server was being built" for an object whose
  // construction ran out of memory, "the object was moved from" for a
  // moved-from one),
  // as one line of text; "" when that call succeeded. Write and
  // UdpBroadcast, which may run on any thread, leave it alone. The text
  // stays valid until the next of those calls or the object's end. Host
  // thread.
  NETSERVER_API const char* LastError() const;

 private:
  // The host's functions. The server's callbacks hold them too, so that
  // the library's threads never touch this object, which the host may
  // delete inside a callback while another callback runs.
  struct HostFunctions {
    std::atomic<ConnFunc> conn{nullptr};
    std::atomic<DisConnFunc> disConn{nullptr};
    std::atomic<RecvFunc> recv{nullptr};
    // Callbacks that carry their own context, in place of the three (see
    // NetServer/HostCall.h); set before Start.
    std::shared_ptr<const NetServer::Callbacks> adapter;
  };
  friend void NetServer::SetHostCallbacks(CNetServer& server, NetServer::Callbacks callbacks);
  friend int NetServer::WriteWithResult(CNetServer& server, const std::string& ip, const char* data, int len);
  friend bool NetServer::WaitForOtherCallbacks(CNetServer& server);

  static void _ConnFunc(const HostFunctions& host, const std::string& ip);
  static void _DisConnFunc(const HostFunctions& host, const std::string& ip);
  static void _RecvFunc(const HostFunctions& host, const std::string& ip, const char* data, int len);
  static void LogRecv(const std::string& ip, const char* data, int len);
  static std::shared_ptr<HostFunctions> MovedFromTable() noexcept;
  static bool HasAll(const HostFunctions& host);
  void Bind();
  void Release();
  void LeaveMovedFrom() noexcept;
  int WriteCode(const std::string& ip, const char* data, int len);

  // A usable object has server and host; one whose address was unusable
  // too, with initOk false; one whose construction or copy ran out of
  // memory neither; a moved-from one only host (MovedFromTable). `server`
  // is this object's own holder of the shared pointer to the server that
  // its copies share.
  bool initOk;
  NetServer::ServerRef* server;
  std::shared_ptr<HostFunctions> host;
};
