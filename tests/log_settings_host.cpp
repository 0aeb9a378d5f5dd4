// Host program for log_settings_test: serves one client under the log
// settings of its environment and checks that logging changed nothing the
// host and the client see.
//
//   log_settings_host serve|serve-spdlog|probe
//   log_settings_host serve-c DIR
//
// serve: starts a server on a free port of 127.0.0.1, connects a client
// from 127.0.0.2, sends every scenario body, echoes each back from the
// receive callback and stops. Exit codes: 0 served, 3 Start failed, 4 the
// host received other bytes, 5 the client got other bytes back or none,
// 6 an exception left the library. serve-spdlog: the same in a host that
// uses spdlog itself: it registers a logger named like the library's and,
// once the server exists, resets spdlog's pattern, level and registry;
// exits 7 when its own logger is gone at the end. serve-c DIR: first sets
// the log folder DIR and the "events" lines through the C interface
// (replacing the environment's settings), then serves as serve does; exits
// 8 when those calls fail before the first server or succeed after it.
// serve-hpp DIR LINES BODY: the same through Server.hpp's controls: the
// folder DIR, LINES "all" or "events", at most BODY bytes of text ("whole":
// all of it); exits 8 as serve-c does.
// write-long: serves one client that sends "go", answered with one Write of
// LongBody() (100000 bytes); exits 5 unless the client gets its first 8192
// bytes as one message. probe: exits 0 at once (can this user run the
// program?).
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServer.h"
#include "NetServer/NetServerC.h"
#include "NetServer/Server.hpp"
#include "support/LogScenario.h"
#include "support/Ports.h"
#include "support/TestClient.h"

using testing_support::FreePort;

namespace {

CNetServer* server = nullptr;
bool writeLong = false;
std::mutex receivedMutex;
std::vector<std::string> received;

void NETSERVER_STDCALL OnConn(const std::string&) {}
void NETSERVER_STDCALL OnDisConn(const std::string&) {}
void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  {
    std::lock_guard<std::mutex> lock(receivedMutex);
    received.emplace_back(data, static_cast<std::size_t>(len));
  }
  if (writeLong) {
    server->Write(ip, testing_support::LongBody().data(), static_cast<int>(testing_support::LongBody().size()));
  } else {
    server->Write(ip, data, len);
  }
}

int Serve(bool usesSpdlog) {
  const unsigned short port = FreePort();
  std::shared_ptr<spdlog::logger> own;
  if (usesSpdlog) own = spdlog::stdout_logger_mt("netcommlog");
  CNetServer net("127.0.0.1", port);
  server = &net;
  if (usesSpdlog) {
    spdlog::set_pattern("HOST %v");
    spdlog::set_level(spdlog::level::off);
    spdlog::drop_all();
    spdlog::register_logger(own);
  }
  net.SetConnFunc(OnConn);
  net.SetDisConnFunc(OnDisConn);
  net.SetRecvFunc(OnRecv);
  if (net.Start() != 0) return 3;
  int result = 0;
  {
    testing_support::TestClient client("127.0.0.2", port);
    if (writeLong) {
      client.Send("go");
      std::string answer;
      if (!client.Read(answer) || answer != testing_support::LongBody().substr(0, 8192)) result = 5;
      net.Stop();
      return result;
    }
    for (const testing_support::LoggedBody& b : testing_support::ScenarioBodies()) {
      client.Send(b.body);
      std::string echo;
      if (!client.Read(echo) || echo != b.body) {
        result = 5;
        break;
      }
    }
    net.Stop();  // no callback runs from here on
  }
  std::vector<std::string> sent;
  for (const testing_support::LoggedBody& b : testing_support::ScenarioBodies()) sent.push_back(b.body);
  if (result == 0 && received != sent) result = 4;
  if (result == 0 && usesSpdlog && spdlog::get("netcommlog") != own) result = 7;
  return result;
}

}  // namespace

// The C log controls: accepted before the first server, refused after it.
// The log is written in UTC.
int ServeWithCControls(const char* dir) {
  if (NetServer_SetLogLines("loud") != -1) return 8;
  if (NetServer_SetLogUtc(2) != -1 || NetServer_SetLogUtc(1) != 0) return 8;
  // Not UTF-8: a folder name in CP1251 and one in GBK.
  if (NetServer_SetLogDir("\xcf\xf0\xee\xe3\xf0\xe0\xec\xec\xe0") != -1) return 8;
  if (NetServer_SetLogDir("\xb3\xcc\xd0\xf2") != -1) return 8;
  if (NetServer_SetLogDir(dir) != 0 || NetServer_SetLogLines("events") != 0) return 8;
  const int result = Serve(false);
  if (result == 0 &&
      (NetServer_SetLogDir(nullptr) != -1 || NetServer_SetLogBody(1) != -1 || NetServer_SetLogUtc(0) != -1)) {
    return 8;
  }
  return result;
}

// The C controls of the log's disk use: values out of bounds refused, the
// others taken; the log rotates at 4 KiB keeping one older file.
int RotateWithCControls(const char* dir) {
  if (NetServer_SetLogMaxSize(4095) != -1 || NetServer_SetLogMaxSize(-1) != -1 ||
      NetServer_SetLogMaxSize((1LL << 31) + 1) != -1 || NetServer_SetLogMaxFiles(0) != -1 ||
      NetServer_SetLogMaxFiles(1001) != -1 || NetServer_SetLogKeepFree("100%") != -1 ||
      NetServer_SetLogKeepFree("some") != -1) {
    return 8;
  }
  if (NetServer_SetLogDir(dir) != 0 || NetServer_SetLogMaxSize(4096) != 0 || NetServer_SetLogMaxFiles(1) != 0 ||
      NetServer_SetLogKeepFree("0") != 0) {
    return 8;
  }
  writeLong = true;
  const int result = Serve(false);
  if (result == 0 && (NetServer_SetLogMaxSize(1 << 20) != -1 || NetServer_SetLogMaxFiles(5) != -1 ||
                      NetServer_SetLogKeepFree("10%") != -1)) {
    return 8;
  }
  return result;
}

// Server.hpp's log controls: accepted before the first server, refused
// after it.
int ServeWithHppControls(const char* dir, const char* lines, const char* body) {
  if (netserver::SetLogDir(std::string_view("log\0dir", 7))) return 8;  // a zero byte
  if (!netserver::SetLogDir(dir)) return 8;
  if (!netserver::SetLogLines(std::strcmp(lines, "events") == 0 ? netserver::LogLines::Events
                                                                : netserver::LogLines::All)) {
    return 8;
  }
  const std::optional<std::size_t> limit =
      std::strcmp(body, "whole") == 0 ? std::nullopt : std::optional<std::size_t>(std::stoul(body));
  if (!netserver::SetLogBody(limit)) return 8;
  if (netserver::SetLogMaxSize(100) || netserver::SetLogMaxSize(std::uint64_t{1} << 40) ||
      netserver::SetLogMaxFiles(0) || netserver::SetLogMaxFiles(static_cast<std::size_t>(INT_MAX) + 1) ||
      netserver::SetLogKeepFree(std::string_view("1\0", 2)) || netserver::SetLogKeepFree("-5")) {
    return 8;
  }
  if (!netserver::SetLogMaxSize(std::uint64_t{1} << 20) || !netserver::SetLogMaxFiles(5) ||
      !netserver::SetLogKeepFree("10%") || !netserver::SetLogKeepFree("")) {
    return 8;
  }
  const int result = Serve(false);
  if (result == 0 && (netserver::SetLogDir("") || netserver::SetLogLines(netserver::LogLines::Off) ||
                      netserver::SetLogBody(std::nullopt) || netserver::SetLogUtc(true) ||
                      netserver::SetLogMaxSize(1 << 20) || netserver::SetLogMaxFiles(5) ||
                      netserver::SetLogKeepFree(""))) {
    return 8;
  }
  return result;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "probe") == 0) return 0;
  if (argc == 5 && std::strcmp(argv[1], "serve-hpp") == 0) {
    try {
      return ServeWithHppControls(argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log_settings_host: %s\n", e.what());
      return 6;
    }
  }
  if (argc == 3 && std::strcmp(argv[1], "rotate-c") == 0) {
    try {
      return RotateWithCControls(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log_settings_host: %s\n", e.what());
      return 6;
    }
  }
  if (argc == 3 && std::strcmp(argv[1], "serve-c") == 0) {
    try {
      return ServeWithCControls(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log_settings_host: %s\n", e.what());
      return 6;
    }
  }
  const bool usesSpdlog = argc == 2 && std::strcmp(argv[1], "serve-spdlog") == 0;
  writeLong = argc == 2 && std::strcmp(argv[1], "write-long") == 0;
  if (argc != 2 || (std::strcmp(argv[1], "serve") != 0 && !usesSpdlog && !writeLong)) {
    std::fprintf(
        stderr,
        "usage: %s serve|serve-spdlog|write-long|probe, %s serve-c|rotate-c DIR, or %s serve-hpp DIR LINES BODY\n",
        argv[0], argv[0], argv[0]);
    return 2;
  }
  try {
    return Serve(usesSpdlog);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log_settings_host: %s\n", e.what());
    return 6;
  }
}
