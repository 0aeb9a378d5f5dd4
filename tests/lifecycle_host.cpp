// Host program for lifecycle_test: hosts that do unexpected but legal things
// with a CNetServer on 127.0.0.1:PORT, one mode each.
//
//   lifecycle_host MODE PORT [TRIGGER_IP]
//
// Messages are echoed to their sender, except "act", which makes the
// receive callback do what the mode says (in delete-conn and delete-disconn
// the echo goes on while the other thread deletes the server). In the
// modes that end in -conn or -disconn the connect or disconnect callback
// for TRIGGER_IP does it.
//
//   delete-conn, delete-disconn, delete-recv
//       A heap server that the callback deletes. main then waits until the
//       port no longer listens, runs a second server once to show that the
//       host goes on, and returns.
//   exit-conn, exit-disconn, exit-recv
//       A static server; the callback calls exit(0), so that the server is
//       destroyed on the callback's own thread.
//   stop-race
//       The receive callback calls Stop and goes on for 1.5 s; meanwhile two
//       host threads call Stop. Each must return only after the callback,
//       with the listening socket closed.
//   stop-then-return
//       The receive callback calls Stop; main calls Stop once more and
//       returns without deleting the server.
//   storm-recv, storm-host
//       Stop is called inside the receive callback (which then stays inside
//       for 300 ms), or by main; for 300 ms after Stop has returned, while
//       clients keep connecting and resetting, no callback may begin.
//   backlog
//       Twenty rounds: a client of the host's own connects before Start, and
//       the connect callback calls Stop. The host keeps its state in plain
//       variables, without atomics or locks: what main reads after its own
//       Stop was written inside the callbacks.
//
// Exit codes: 0 fine, 2 usage, 3 the server did not start, 4 the awaited
// event did not come within 60 s, 5 the port still listened after the
// server went, 6 a callback began after the server was deleted or stopped,
// 7 a Stop returned before the callback that it had to wait for.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServer.h"
#include "support/Ports.h"
#include "support/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Where { kConn, kDisConn, kRecv };

std::string g_mode;
Where g_where = Where::kRecv;
std::string g_trigger;
std::atomic<CNetServer*> g_server{nullptr};

std::atomic<bool> g_acted{false};   // the action has been taken (and Stop or delete has returned)
std::atomic<bool> g_window{false};  // no callback may begin while set
std::atomic<long> g_late{0};        // callbacks that began when none may
std::atomic<bool> g_callbackDone{false};
std::atomic<Clock::rep> g_callbackEnd{0};

void Act();

// Every callback starts here: one that begins after the server was deleted,
// or in a window after Stop, is counted.
void Began() {
  if (g_window.load() || (g_acted.load() && g_mode.compare(0, 7, "delete-") == 0)) ++g_late;
}

void NETSERVER_STDCALL OnConn(const std::string& ip) {
  Began();
  if (g_where == Where::kConn && ip == g_trigger) Act();
}

void NETSERVER_STDCALL OnDisConn(const std::string& ip) {
  Began();
  if (g_where == Where::kDisConn && ip == g_trigger) Act();
}

void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  Began();
  if (g_where == Where::kRecv && std::string(data, static_cast<std::size_t>(len)) == "act") {
    Act();
    return;
  }
  if (CNetServer* server = g_server.load()) server->Write(ip, data, len);
}

void Act() {
  if (g_acted.load()) return;
  if (g_mode.compare(0, 7, "delete-") == 0) {
    delete g_server.exchange(nullptr);
    g_acted = true;
  } else if (g_mode.compare(0, 5, "exit-") == 0) {
    std::exit(0);
  } else if (g_mode == "stop-race") {
    g_server.load()->Stop();
    g_acted = true;
    std::this_thread::sleep_for(1500ms);
    g_callbackEnd = Clock::now().time_since_epoch().count();
    g_callbackDone = true;
  } else if (g_mode == "stop-then-return") {
    g_server.load()->Stop();
    g_acted = true;
  } else if (g_mode == "storm-recv") {
    g_server.load()->Stop();
    g_window = true;
    std::this_thread::sleep_for(300ms);
    g_window = false;
    g_acted = true;
  } else if (g_mode == "storm-host") {
    g_acted = true;  // main stops
  }
}

using testing_support::FreePort;
using testing_support::Listening;
using testing_support::WaitUntil;

bool WaitFor(const std::atomic<bool>& flag, Clock::duration limit = 60s) {
  return WaitUntil([&] { return flag.load(); }, limit, 2ms);
}

bool StopsListening(unsigned short port, Clock::duration limit) {
  return WaitUntil([&] { return !Listening(port); }, limit, 10ms);
}

bool Start(CNetServer& server) {
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(OnRecv);
  g_server = &server;
  return server.Start() == 0;
}

int RunDelete(unsigned short port) {
  if (!Start(*new CNetServer("127.0.0.1", port))) return 3;
  if (!WaitFor(g_acted)) return 4;
  if (!StopsListening(port, 10s)) return 5;
  // The host goes on: the library still serves a new server.
  CNetServer next("127.0.0.1", 0);
  if (!Start(next)) return 3;
  next.Stop();
  if (g_late.load() != 0) {
    std::fprintf(stderr, "%ld callbacks began after the delete\n", g_late.load());
    return 6;
  }
  return 0;
}

int RunExit(unsigned short port) {
  static CNetServer server("127.0.0.1", port);  // destroyed by exit() in the callback
  if (!Start(server)) return 3;
  std::this_thread::sleep_for(60s);
  return 4;
}

int RunStopRace(unsigned short port) {
  CNetServer* server = new CNetServer("127.0.0.1", port);
  if (!Start(*server)) return 3;
  if (!WaitFor(g_acted)) return 4;
  std::atomic<Clock::rep> returned[2] = {{0}, {0}};
  std::atomic<bool> listening[2] = {{true}, {true}};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i) {
    stoppers.emplace_back([&, i] {
      server->Stop();
      returned[i] = Clock::now().time_since_epoch().count();
      listening[i] = Listening(port);
    });
  }
  for (auto& t : stoppers) t.join();
  int code = 0;
  for (int i = 0; i < 2; ++i) {
    if (!g_callbackDone.load() || returned[i].load() < g_callbackEnd.load()) {
      std::fprintf(stderr, "Stop %d returned %.0f ms before the callback\n", i,
                   static_cast<double>(g_callbackEnd.load() - returned[i].load()) / 1e6);
      code = 7;
    } else if (listening[i].load()) {
      std::fprintf(stderr, "Stop %d returned with the port still listening\n", i);
      code = 5;
    }
  }
  delete server;
  return code;
}

int RunStopThenReturn(unsigned short port) {
  CNetServer* server = new CNetServer("127.0.0.1", port);  // never deleted
  if (!Start(*server)) return 3;
  if (!WaitFor(g_acted)) return 4;
  server->Stop();
  return 0;
}

int RunStorm(unsigned short port) {
  CNetServer* server = new CNetServer("127.0.0.1", port);
  if (!Start(*server)) return 3;
  if (!WaitFor(g_acted)) return 4;
  if (g_mode == "storm-host") {
    server->Stop();
    g_window = true;
    std::this_thread::sleep_for(300ms);
    g_window = false;
  }
  server->Stop();
  delete server;
  if (g_late.load() != 0) {
    std::fprintf(stderr, "%ld callbacks began after Stop\n", g_late.load());
    return 6;
  }
  return 0;
}

// ---- backlog: a host that does not synchronise with the library ----

CNetServer* g_plainServer = nullptr;  // written before Start, read in the callback
int g_plainConnects = 0;              // written in the callback, read after Stop

void NETSERVER_STDCALL PlainConn(const std::string&) {
  ++g_plainConnects;
  g_plainServer->Stop();
}
void NETSERVER_STDCALL PlainDisConn(const std::string&) {}
void NETSERVER_STDCALL PlainRecv(const std::string&, const char*, int) {}

int RunBacklog() {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const unsigned short port = FreePort();
    g_plainServer = new CNetServer("127.0.0.1", port);
    g_plainServer->SetConnFunc(PlainConn);
    g_plainServer->SetDisConnFunc(PlainDisConn);
    g_plainServer->SetRecvFunc(PlainRecv);
    // Waits in the backlog until Start.
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    asio::error_code ec;
    client.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return 3;
    if (g_plainServer->Start() != 0) return 3;
    // The Stop inside the callback closes the connection.
    client.non_blocking(true);
    const auto deadline = Clock::now() + 60s;
    for (char byte;;) {
      client.read_some(asio::buffer(&byte, 1), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      if (Clock::now() >= deadline) return 4;
      std::this_thread::sleep_for(1ms);
    }
    g_plainServer->Stop();
    delete g_plainServer;
    if (g_plainConnects != round + 1) {
      std::fprintf(stderr, "round %d: %d connects seen\n", round, g_plainConnects);
      return 4;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODE PORT [TRIGGER_IP]\n", argv[0]);
    return 2;
  }
  g_mode = argv[1];
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  if (argc > 3) g_trigger = argv[3];
  const auto endsWith = [](const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
  };
  if (endsWith(g_mode, "-conn")) g_where = Where::kConn;
  if (endsWith(g_mode, "-disconn")) g_where = Where::kDisConn;

  if (g_mode.compare(0, 7, "delete-") == 0) return RunDelete(port);
  if (g_mode.compare(0, 5, "exit-") == 0) return RunExit(port);
  if (g_mode == "stop-race") return RunStopRace(port);
  if (g_mode == "stop-then-return") return RunStopThenReturn(port);
  if (g_mode == "storm-recv" || g_mode == "storm-host") return RunStorm(port);
  if (g_mode == "backlog") return RunBacklog();
  std::fprintf(stderr, "unknown mode %s\n", g_mode.c_str());
  return 2;
}
