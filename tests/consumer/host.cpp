// An echo host on CNetServer, built against an installed NetServer alone:
// no dependency of the library may be needed on the include path. It
// behaves as examples/c_echo.c does, so tests/echo_check.py checks both
// from the outside:
//
//   consumer_host
//
// listens on 127.0.0.1 (a port the system chooses), prints "listening on
// 127.0.0.1:PORT", "conn IP" and "disconn IP", echoes every message and
// stops when its standard input ends. First it checks what it can alone:
// the library's version is the header's and the package's, and a write to
// a client that is not there is refused.
#include <NetServer/NetServer.h>
#include <NetServer/NetServerC.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

CNetServer* g_server = nullptr;  // set before Start, cleared after Stop

void NETSERVER_STDCALL OnConn(const std::string& ip) {
  std::printf("conn %s\n", ip.c_str());
  std::fflush(stdout);
}

void NETSERVER_STDCALL OnDisConn(const std::string& ip) {
  std::printf("disconn %s\n", ip.c_str());
  std::fflush(stdout);
}

void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  if (g_server->Write(ip, data, len) != 0) std::fprintf(stderr, "consumer_host: cannot answer %s\n", ip.c_str());
}

}  // namespace

int main() {
  if (NetServer_Version() != NETSERVER_VERSION) {
    std::printf("consumer_host: the library is version %u, its header %d\n", NetServer_Version(), NETSERVER_VERSION);
    return 1;
  }
#if defined(NETSERVER_PACKAGE_VERSION)
  if (std::strcmp(NETSERVER_PACKAGE_VERSION, NETSERVER_VERSION_STRING) != 0) {
    std::printf("consumer_host: the CMake package is version %s, the header %s\n", NETSERVER_PACKAGE_VERSION,
                NETSERVER_VERSION_STRING);
    return 1;
  }
#endif

  CNetServer server("127.0.0.1", 0);
  g_server = &server;
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(OnRecv);
  if (server.Start() != 0 || server.LocalPort() == 0) {
    std::printf("consumer_host: Start failed (%s)\n", server.LastError());
    return 1;
  }
  if (server.Write("127.0.0.200", "x", 1) != -1) {
    std::printf("consumer_host: a write to a client that is not there was taken\n");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.LocalPort()));
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  g_server = nullptr;
  return 0;
}
