// An echo host in C++17 on netserver::Server (Server.hpp) that serves its
// server's counts to a monitoring system: a tiny HTTP responder on a second
// port answers GET /metrics with Server::Metrics(), the Prometheus text
// exposition format.
//
//   metrics_host [PORT [METRICS_PORT]]
//
// The echo server listens on 127.0.0.1:PORT, the responder on
// 127.0.0.1:METRICS_PORT (each 0 by default: a port the system chooses).
// Prints "listening on 127.0.0.1:PORT", "metrics on
// http://127.0.0.1:METRICS_PORT/metrics", then one line per connect ("conn
// IP") and disconnect ("disconn IP"), and stops when its standard input
// ends. Both listen on loopback only: a host that is to be scraped from
// another machine listens on an address that machine reaches.
//
// The responder serves one request per connection, one connection at a
// time, on a thread of its own; a scraper that sends no request within 5 s
// is dropped. It knows GET and HEAD of /metrics (404 for other paths, 405
// for other methods), nothing more.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "NetServer/Server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

// The few socket calls the responder needs, on both systems.
#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
constexpr int kSendFlags = 0;
constexpr int kShutSend = SD_SEND;
bool SetReceiveTimeout(Socket s, int seconds) {
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
constexpr int kSendFlags = MSG_NOSIGNAL;  // a scraper that has gone is no reason to end the host
constexpr int kShutSend = SHUT_WR;
bool SetReceiveTimeout(Socket s, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}
#endif

constexpr int kRequestSeconds = 5;         // for a request's head to arrive
constexpr std::size_t kMaxRequest = 8192;  // a longer head is refused

// A listening socket on 127.0.0.1:`port`; kNoSocket when it cannot be had.
Socket ListenOnLoopback(unsigned short port, unsigned short& bound) {
  const Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  bound = ntohs(address.sin_port);
  return s;
}

void SendAll(Socket s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), kSendFlags);
    if (n <= 0) return;  // the scraper has gone
    sent += static_cast<std::size_t>(n);
  }
}

// The head of one request (up to its blank line); "" when the peer sent
// none in time, closed first, or sent too much.
std::string ReadRequestHead(Socket s) {
  std::string head;
  char chunk[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequest) return std::string();
    const int n = recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return std::string();
    head.append(chunk, static_cast<std::size_t>(n));
  }
  return head;
}

std::string Response(const char* status, const char* type, const std::string& body, bool withBody,
                     const char* extra = "") {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" +
         (withBody ? body : std::string());
}

// The answer to the request whose head is `head`.
std::string Answer(const std::string& head, const netserver::Server& server) {
  const std::size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const std::size_t space = line.find(' ');
  const std::size_t secondSpace = space == std::string::npos ? space : line.find(' ', space + 1);
  if (secondSpace == std::string::npos) return Response("400 Bad Request", "text/plain", "bad request\n", true);
  const std::string method = line.substr(0, space);
  std::string path = line.substr(space + 1, secondSpace - space - 1);
  path = path.substr(0, path.find('?'));  // a scraper may add parameters; there are none
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) {
    return Response("405 Method Not Allowed", "text/plain", "GET /metrics only\n", true, "Allow: GET, HEAD\r\n");
  }
  if (path != "/metrics") return Response("404 Not Found", "text/plain", "not found: try /metrics\n", !head_only);
  const std::string text = server.Metrics();
  if (text.empty()) return Response("503 Service Unavailable", "text/plain", "no counts\n", !head_only);
  // The content type of the text exposition format, version 0.0.4.
  return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", text, !head_only);
}

// Serves the requests to `listener` until `stop` is set, checking it every
// 200 ms while nobody connects.
void Respond(Socket listener, const netserver::Server& server, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval wait{};
    wait.tv_usec = 200 * 1000;
    if (select(static_cast<int>(listener + 1), &readable, nullptr, nullptr, &wait) <= 0) continue;
    const Socket peer = accept(listener, nullptr, nullptr);
    if (peer == kNoSocket) continue;
    if (SetReceiveTimeout(peer, kRequestSeconds)) {
      const std::string head = ReadRequestHead(peer);
      if (!head.empty()) SendAll(peer, Answer(head, server));
    }
    shutdown(peer, kShutSend);
    CloseSocket(peer);
  }
}

bool ParsePort(const char* text, unsigned short& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  unsigned short metricsPort = 0;
  if (argc > 3 || (argc >= 2 && !ParsePort(argv[1], port)) || (argc == 3 && !ParsePort(argv[2], metricsPort))) {
    std::cerr << "usage: metrics_host [PORT [METRICS_PORT]]   (0-65535 each, 0: any free port)\n";
    return 2;
  }
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    std::cerr << "metrics_host: WSAStartup failed\n";
    return 1;
  }
#endif

  netserver::Server server("127.0.0.1", port);
  std::mutex out;  // the I/O thread prints, and so does main
  auto print = [&out](const std::string& line) {
    const std::lock_guard<std::mutex> lock(out);
    std::cout << line << std::endl;
  };
  server.OnConnect([&](std::string_view ip) { print("conn " + std::string(ip)); });
  server.OnDisconnect([&](std::string_view ip) { print("disconn " + std::string(ip)); });
  server.OnMessage([&](std::string_view ip, std::string_view data) { server.Write(ip, data); });
  if (!server.Start()) {
    std::cerr << "metrics_host: " << server.LastError() << "\n";
    return 1;
  }
  unsigned short boundMetrics = 0;
  const Socket listener = ListenOnLoopback(metricsPort, boundMetrics);
  if (listener == kNoSocket) {
    std::cerr << "metrics_host: cannot listen on 127.0.0.1:" << metricsPort << " for the metrics\n";
    return 1;
  }
  print("listening on 127.0.0.1:" + std::to_string(server.LocalPort()));
  print("metrics on http://127.0.0.1:" + std::to_string(boundMetrics) + "/metrics");

  std::atomic<bool> stop{false};
  std::thread responder(Respond, listener, std::cref(server), std::cref(stop));
  while (std::getchar() != EOF) {
  }
  stop.store(true);
  responder.join();
  CloseSocket(listener);
  server.Stop();
  print("stopped after " + std::to_string(server.Stats().messages_in) + " messages");
#ifdef _WIN32
  WSACleanup();
#endif
  return 0;
}
