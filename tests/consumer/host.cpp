// Compiles against the installed header alone: no dependency of the
// library may be needed on the include path.
#include <NetServer/NetServer.h>

#include <cstdio>
#include <string>

static void NETSERVER_STDCALL OnConn(const std::string&) {}
static void NETSERVER_STDCALL OnDisConn(const std::string&) {}
static void NETSERVER_STDCALL OnRecv(const std::string&, const char*, int) {}

int main() {
  CNetServer server("127.0.0.1", 0);
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(OnRecv);
  const int started = server.Start();
  const unsigned short port = server.LocalPort();
  const int wrote = server.Write("127.0.0.200", "x", 1);
  server.Stop();
  if (started != 0 || port == 0 || wrote != -1) {
    std::printf("consumer failed: Start %d (%s), port %u, Write %d\n", started, server.LastError(), port, wrote);
    return 1;
  }
  std::printf("consumer ok\n");
  return 0;
}
