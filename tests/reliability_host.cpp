// Host program for reliability_lifecycle_test: an echo host on
// 127.0.0.1:PORT driven by its clients' messages.
//
//   reliability_host MODE PORT TOKEN
//
// Every message is echoed to its sender, except these commands:
//   "exit"  (modes exit-leak, exit-global) write "bye TOKEN" to the sender
//           and return from main at once, without Stop, while the clients
//           keep sending. exit-leak leaves the server object allocated
//           (its threads run on into the process exit); exit-global keeps
//           it in a static object that the runtime destroys after main.
//   "fill"  (mode drought, Linux) lower the descriptor limit and use up
//           every descriptor, then reply "full".
//   "free"  (mode drought) release them and reply "freed CPU WALL": the
//           process CPU seconds used and the seconds that passed while
//           they were used up.
//   "quit"  (modes drought, scarce) return from main after Stop.
//   "stats" (mode scarce) reply "clients C reclaimed R": the server's
//           registered clients and those closed to free descriptors.
// Mode scarce (Linux) lowers the descriptor limit to 256 before the
// server starts, with the default settings.
//
// Exit codes: 0 fine, 2 usage, 3 the server did not start, 4 no command
// came within 60 s, 5 the descriptors could not be used up.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServer.h"
#include "support/ProcessInfo.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

std::atomic<CNetServer*> g_server{nullptr};
std::mutex g_mutex;
std::string g_command;      // the last command, under g_mutex
std::string g_commandFrom;  // its sender

void NETSERVER_STDCALL OnConn(const std::string&) {}
void NETSERVER_STDCALL OnDisConn(const std::string&) {}
void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  const std::string body(data, static_cast<std::size_t>(len));
  if (body == "exit" || body == "fill" || body == "free" || body == "quit" || body == "stats") {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_command = body;
    g_commandFrom = ip;
    return;
  }
  if (CNetServer* server = g_server.load()) server->Write(ip, data, len);
}

// Waits for the next command; false after 60 s without one.
bool NextCommand(std::string& command, std::string& from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_command.empty()) {
        command.swap(g_command);
        g_command.clear();
        from = g_commandFrom;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void Reply(const std::string& ip, const std::string& text) {
  if (CNetServer* server = g_server.load()) server->Write(ip, text.data(), static_cast<int>(text.size()));
}

bool StartServer(CNetServer& server) {
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(OnRecv);
  g_server = &server;
  return server.Start() == 0;
}

int RunExit(CNetServer& server, const std::string& token) {
  if (!StartServer(server)) return 3;
  std::string command, from;
  while (NextCommand(command, from)) {
    if (command == "exit") {
      Reply(from, "bye " + token);
      return 0;  // no Stop: the process ends with the server busy
    }
  }
  return 4;
}

#if !defined(_WIN32)
int RunDrought(CNetServer& server) {
  if (!StartServer(server)) return 3;
  std::vector<int> fillers;
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  double cpuAtFull = 0;
  auto wallAtFull = std::chrono::steady_clock::now();
  std::string command, from;
  while (NextCommand(command, from)) {
    if (command == "fill") {
      rlimit low = saved;
      low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
      setrlimit(RLIMIT_NOFILE, &low);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
      if (fillers.empty()) return 5;
      cpuAtFull = testing_support::ProcessCpuSeconds();
      wallAtFull = std::chrono::steady_clock::now();
      Reply(from, "full");
    } else if (command == "free") {
      const double cpu = testing_support::ProcessCpuSeconds() - cpuAtFull;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtFull).count();
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      setrlimit(RLIMIT_NOFILE, &saved);
      char text[64];
      std::snprintf(text, sizeof text, "freed %.4f %.4f", cpu, wall);
      Reply(from, text);
    } else if (command == "quit") {
      server.Stop();
      return 0;
    }
  }
  return 4;
}

int RunScarce(CNetServer& server) {
  rlimit low{};
  getrlimit(RLIMIT_NOFILE, &low);
  low.rlim_cur = std::min<rlim_t>(low.rlim_cur, 256);
  setrlimit(RLIMIT_NOFILE, &low);
  if (!StartServer(server)) return 3;
  std::string command, from;
  while (NextCommand(command, from)) {
    if (command == "stats") {
      NetServer_Stats stats{};
      stats.size = sizeof stats;
      server.GetStats(&stats);
      Reply(from, "clients " + std::to_string(stats.clients) + " reclaimed " + std::to_string(stats.closed_reclaimed));
    } else if (command == "quit") {
      server.Stop();
      return 0;
    }
  }
  return 4;
}
#endif

}  // namespace

// The server of mode exit-global: destroyed by the runtime after main.
static std::unique_ptr<CNetServer> g_globalServer;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s exit-leak|exit-global|drought|scarce PORT TOKEN\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string token = argv[3];
  if (mode == "exit-leak") return RunExit(*new CNetServer("127.0.0.1", port), token);
  if (mode == "exit-global") {
    g_globalServer = std::make_unique<CNetServer>("127.0.0.1", port);
    return RunExit(*g_globalServer, token);
  }
#if !defined(_WIN32)
  if (mode == "drought") {
    CNetServer server("127.0.0.1", port);
    return RunDrought(server);
  }
  if (mode == "scarce") {
    CNetServer server("127.0.0.1", port);
    return RunScarce(server);
  }
#endif
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
