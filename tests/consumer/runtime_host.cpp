// An echo host on netserver::Server (Server.hpp) for a C++17 standard
// library without std::mutex or std::thread, such as that of mingw-w64's
// win32 thread model: tests/consumer/run.sh (mode other-runtime) builds it
// with that compiler on its shared runtime, so that the process holds the
// other libstdc++-6.dll and libgcc_s_dw2-1.dll beside NetServer.dll. It
// behaves as examples/cpp_echo_host.cpp does for tests/echo_check.py.
//
// Before it listens it checks a failure that the library reports from
// inside (an address it cannot parse), which takes the library's own
// exception handling while the other runtime is loaded.
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "NetServer/Server.hpp"

namespace {

// One call per line: the C runtime keeps the lines of two threads apart.
void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  {
    netserver::Server bad("not an address", 0);
    if (bad.Start() || bad.LastError().find("not an IP address") == std::string::npos) {
      Print("FAILED: an address that is not one: " + bad.LastError());
      return 1;
    }
  }

  netserver::Server server("127.0.0.1", 0);
  std::atomic<unsigned long> unanswered{0};
  server.OnConnect([](std::string_view ip) { Print("conn " + std::string(ip)); });
  server.OnDisconnect([](std::string_view ip) { Print("disconn " + std::string(ip)); });
  server.OnMessage([&](std::string_view ip, std::string_view data) {
    if (server.Write(ip, data) != netserver::WriteResult::Queued) ++unanswered;
  });
  if (!server.Start()) {
    Print("FAILED: Start: " + server.LastError());
    return 1;
  }
  Print("listening on 127.0.0.1:" + std::to_string(server.LocalPort()));
  while (std::getchar() != EOF) {
  }
  server.Stop();
  return unanswered == 0 ? 0 : 1;
}
