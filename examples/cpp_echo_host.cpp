// An echo host in C++17 on netserver::Server (Server.hpp), which uses only
// the C interface: every message of more than one byte goes back to the
// client it came from.
//
//   cpp_echo_host [PORT]
//
// Listens on 127.0.0.1:PORT (default 0: a port the system chooses), prints
// "listening on 127.0.0.1:PORT" and then one line per connect ("conn IP") and
// disconnect ("disconn IP"), and stops when its standard input ends, with
// the server's counts.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "NetServer/Server.hpp"

int main(int argc, char** argv) {
  long port = 0;
  char* end = nullptr;
  if (argc > 2 ||
      (argc == 2 && ((port = std::strtol(argv[1], &end, 10)) < 0 || port > 65535 || *end != '\0' || end == argv[1]))) {
    std::cerr << "usage: cpp_echo_host [PORT]   (PORT 0-65535, 0: any free port)\n";
    return 2;
  }

  netserver::Server server("127.0.0.1", static_cast<int>(port));
  std::mutex out;  // the I/O thread prints, and so does main
  auto print = [&out](const std::string& line) {
    const std::lock_guard<std::mutex> lock(out);
    std::cout << line << std::endl;
  };
  unsigned long unanswered = 0;  // dispatch thread only, until Stop
  server.OnConnect([&](std::string_view ip) { print("conn " + std::string(ip)); });
  server.OnDisconnect([&](std::string_view ip) { print("disconn " + std::string(ip)); });
  server.OnMessage([&](std::string_view ip, std::string_view data) {
    if (server.Write(ip, data) != netserver::WriteResult::Queued) ++unanswered;
  });
  if (!server.Start()) {
    std::cerr << "cpp_echo_host: " << server.LastError() << "\n";
    return 1;
  }
  print("listening on 127.0.0.1:" + std::to_string(server.LocalPort()));

  while (std::getchar() != EOF) {
  }

  // Stop first: once it returns no callable runs.
  const NetServer_Stats stats = server.Stats();
  server.Stop();
  print("stopped after " + std::to_string(stats.messages_in) + " messages from " + std::to_string(stats.accepted) +
        " clients, " + std::to_string(unanswered) + " unanswered");
  return 0;
}
