// A host program that echoes every message back to the client it came from.
//
//   echo_host [PORT] [--quiet] [--seconds N] [--drain MS]
//
// Listens on 127.0.0.1:PORT (default 9000; 0: a free port, printed), prints
// each connect, disconnect and message (unless --quiet), and runs until
// Ctrl-C, SIGTERM, or N seconds. With --drain it then drains the server for
// at most MS ms (the replies to every message received go out, and new
// connections are refused, so a balancer moves them) before it stops; a
// rolling restart sends it SIGTERM and waits for it to end.
// A message is printed as text up to its first zero byte in the safe form of
// the library's log (see the README, "Logging"), so that a client can
// neither fake output lines nor send escape sequences to the terminal.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "NetServer/NetServer.h"
#include "NetServer/log/LogEscape.h"
#include "tools/CommandLine.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

CNetServer* server = nullptr;
bool quiet = false;
std::atomic<bool> stopRequested{false};

void NETSERVER_STDCALL OnConnect(const std::string& ip) {
  if (!quiet) std::printf("connected    %s\n", ip.c_str());
  std::fflush(stdout);
}

void NETSERVER_STDCALL OnDisconnect(const std::string& ip) {
  if (!quiet) std::printf("disconnected %s\n", ip.c_str());
  std::fflush(stdout);
}

// The message's text up to its first zero byte, in the printable form above.
std::string Printable(const char* data, int len) {
  std::size_t size = len > 0 ? static_cast<std::size_t>(len) : 0;
  if (const void* zero = std::memchr(data, 0, size))
    size = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
  std::string out(NetServer::LogEscape::MaxSize(size), '\0');
  out.resize(NetServer::LogEscape::Write(&out[0], data, size));
  return out;
}

// Runs on the library's dispatch thread; writing back from here is allowed.
void NETSERVER_STDCALL OnReceive(const std::string& ip, const char* data, int len) {
  if (!quiet) {
    std::printf("message      %s (%d bytes): %s\n", ip.c_str(), len, Printable(data, len).c_str());
    std::fflush(stdout);
  }
  server->Write(ip, data, len);
}

void OnSignal(int) { stopRequested = true; }

// Where the library writes its log: NETSERVER_LOG_DIR, else beside this
// executable.
std::string LogFileLocation() {
  const char* off = std::getenv("NETSERVER_LOG");
  if (off != nullptr && std::strcmp(off, "off") == 0) return "none (NETSERVER_LOG=off)";
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof(date), "%Y%m%d", std::localtime(&now));
  const char* named = std::getenv("NETSERVER_LOG_DIR");
  if (named != nullptr && *named != '\0') return std::string(named) + "/agent_" + date + "/netcommlog.log";
  std::string path;
#if defined(_WIN32)
  char buffer[2048] = {};
  if (GetModuleFileNameA(nullptr, buffer, sizeof(buffer)) > 0) path = buffer;
  const std::size_t cut = path.find_last_of("\\/");
#else
  char buffer[4096] = {};
  if (readlink("/proc/self/exe", buffer, sizeof(buffer) - 1) > 0) path = buffer;
  const std::size_t cut = path.find_last_of('/');
#endif
  const std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut);
  return dir + "/Trade/log/vexmora_agent/agent_" + date + "/netcommlog.log";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9000;
  int seconds = 0;
  int drainMs = 0;
  CLI::App app{"Echoes every message back to the client it came from.", "echo_host"};
  app.add_option("PORT", port, "TCP port on 127.0.0.1 (default 9000; 0: a free port)")->check(CLI::Range(0, 65535));
  app.add_flag("--quiet", quiet, "Print nothing per event");
  app.add_option("--seconds", seconds, "Stop after N seconds (default 0: run until Ctrl-C or SIGTERM)")
      ->check(CLI::Range(0, 24 * 3600));
  app.add_option("--drain", drainMs, "At the end, drain for at most MS ms before stopping (default 0: stop at once)")
      ->check(CLI::Range(0, 3600 * 1000));
  if (const int code = netserver_tools::ParseCommandLine(app, "echo_host", argc, argv); code >= 0) return code;

  CNetServer echo("127.0.0.1", port);
  server = &echo;
  echo.SetConnFunc(OnConnect);
  echo.SetDisConnFunc(OnDisconnect);
  echo.SetRecvFunc(OnReceive);
  if (echo.Start() != 0) {
    std::fprintf(stderr, "echo_host: %s\n", echo.LastError());
    return 1;
  }
  std::printf("echo_host listening on 127.0.0.1:%u\nlog file: %s\n", echo.LocalPort(), LogFileLocation().c_str());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopRequested && (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (drainMs > 0) {
    std::printf("draining\n");
    std::fflush(stdout);
    const auto began = std::chrono::steady_clock::now();
    const int drained = echo.Drain(static_cast<unsigned>(drainMs));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("drained in %lld ms%s\n", static_cast<long long>(took.count()), drained == 0 ? "" : " (timed out)");
  }
  echo.Stop();
  if (!quiet) std::printf("stopped\n");
  return 0;
}
