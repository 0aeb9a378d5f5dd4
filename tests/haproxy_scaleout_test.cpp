// Two servers behind a real HAProxy on loopback (mode tcp, balance source,
// the PROXY protocol to the servers, health checks every 100 ms): thirty
// clients from their own addresses hold connections at once, each is served
// by one server under its own address, a server's Write reaches its client
// by that address, and the health checks cause no callback and no log line.
// Linux only; skipped when /usr/sbin/haproxy (Debian package haproxy) is
// missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/ServerCore.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Ports.h"
#include "support/TestClient.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using NetServer::ServerCore;
using testing_support::ChildProcess;
using testing_support::FreePort;
using testing_support::ReadFile;
using testing_support::TestClient;

namespace {

constexpr char kHaproxy[] = "/usr/sbin/haproxy";
constexpr int kClients = 30;

// One echoing server core that trusts the balancer on 127.0.0.1, with what
// its slots saw.
class Host {
 public:
  Host() {
    NetServer::CoreSetup setup("127.0.0.1", 0);
    EXPECT_EQ(setup.SetProxyProtocol("127.0.0.1"), 0) << setup.LastError();
    NetServer::Callbacks slots;
    slots.conn = [this](const std::string& ip) { Add(conns_, ip); };
    slots.disConn = [this](const std::string& ip) { Add(disconns_, ip); };
    slots.recv = [this](const std::string& ip, const char* data, int len) { core_->Write(ip, data, len); };
    slots.note = [this](const std::string& line) { Add(notes_, line); };
    setup.SetCallbacks(slots);
    core_ = std::make_unique<ServerCore>(setup);
    EXPECT_EQ(core_->Start(), 0);
  }
  ~Host() { core_->Stop(); }

  ServerCore& Core() { return *core_; }
  unsigned short Port() const { return core_->LocalPort(); }

  std::vector<std::string> Conns() { return Copy(conns_); }
  std::vector<std::string> Disconns() { return Copy(disconns_); }
  std::vector<std::string> Notes() { return Copy(notes_); }

 private:
  void Add(std::vector<std::string>& to, const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    to.push_back(s);
  }
  std::vector<std::string> Copy(const std::vector<std::string>& from) {
    std::lock_guard<std::mutex> lock(mutex_);
    return from;
  }

  std::unique_ptr<ServerCore> core_;
  std::mutex mutex_;
  std::vector<std::string> conns_, disconns_, notes_;
};

// HAProxy with its configuration in a scratch directory, killed and its
// directory removed when this goes.
class Balancer {
 public:
  Balancer(unsigned short front, const std::vector<unsigned short>& servers, const std::string& send) {
    char pattern[] = "/tmp/netserver-haproxy-XXXXXX";
    dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
    EXPECT_FALSE(dir_.empty());
    std::ofstream config(Config());
    config << "global\n    maxconn 1000\n    nbthread 1\n"
           << "defaults\n    mode tcp\n    timeout connect 2s\n    timeout client 30s\n    timeout server 30s\n"
           << "frontend front\n    bind 127.0.0.1:" << front << "\n    default_backend hosts\n"
           << "backend hosts\n    balance source\n    hash-type consistent\n";
    for (std::size_t i = 0; i < servers.size(); ++i) {
      config << "    server s" << i << " 127.0.0.1:" << servers[i] << " " << send << " check inter 100ms\n";
    }
    config.close();
    // Killed with this process too (a test run that times out), not only
    // by the destructor.
    testing_support::ChildOptions options;
    options.endWithParent = true;
    options.output = options.errors = Output();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kHaproxy, "-db", "-f", Config()}, options);
  }

  ~Balancer() {
    process_.reset();
    std::remove(Config().c_str());
    std::remove(Output().c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  // False once the process has ended (its output then says why).
  bool Running() { return process_->Started() && !process_->WaitFor(0s); }

  std::string Log() { return ReadFile(Output()); }

 private:
  std::string Config() const { return dir_ + "/haproxy.cfg"; }
  std::string Output() const { return dir_ + "/haproxy.out"; }

  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

// Waits until `done` holds, at most `limit`.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  return testing_support::WaitUntil(done, limit, 10ms);
}

class ScaleOut : public ::testing::TestWithParam<const char*> {};

TEST_P(ScaleOut, EveryClientIsServedByOneServerUnderItsOwnAddress) {
  if (access(kHaproxy, X_OK) != 0) GTEST_SKIP() << kHaproxy << " is missing (Debian package haproxy)";
  const auto began = std::chrono::steady_clock::now();
  Host hosts[2];
  const unsigned short front = FreePort();
  Balancer balancer(front, {hosts[0].Port(), hosts[1].Port()}, GetParam());

  // Health checks reaching both servers tell that the balancer is up.
  ASSERT_TRUE(Eventually([&] {
    return !balancer.Running() || (hosts[0].Core().QuietCloses() >= 3 && hosts[1].Core().QuietCloses() >= 3);
  })) << "checks "
      << hosts[0].Core().QuietCloses() << " and " << hosts[1].Core().QuietCloses() << ", log lines "
      << hosts[0].Notes().size() + hosts[1].Notes().size() << "; HAProxy said: " << balancer.Log();
  ASSERT_TRUE(balancer.Running()) << balancer.Log();

  // Thirty clients connect and hold their connections; each then gets its
  // echo.
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<std::string> addresses;
  for (int i = 0; i < kClients; ++i) {
    addresses.push_back("127.0.0." + std::to_string(10 + i));
    clients.push_back(std::make_unique<TestClient>(addresses.back(), front));
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(addresses[i]);
    const std::string body = "hello from " + addresses[i];
    clients[i]->Send(body);
    std::string echo;
    ASSERT_TRUE(clients[i]->Read(echo));
    EXPECT_EQ(echo, body);
  }

  // Each client was reported once, by one server, under its own address.
  const std::set<std::string> expected(addresses.begin(), addresses.end());
  std::map<std::string, int> servedBy;
  for (int h = 0; h < 2; ++h) {
    const std::vector<std::string> conns = hosts[h].Conns();
    EXPECT_FALSE(conns.empty()) << "server " << h << " was given no client";
    for (const std::string& ip : conns) {
      EXPECT_EQ(expected.count(ip), 1u) << "server " << h << " reported " << ip;
      EXPECT_EQ(servedBy.count(ip), 0u) << ip << " reported twice";
      servedBy[ip] = h;
    }
  }
  EXPECT_EQ(servedBy.size(), expected.size());

  // The server that holds a client reaches it by its address; the other
  // one does not know it.
  for (int i = 0; i < kClients && servedBy.count(addresses[i]); ++i) {
    SCOPED_TRACE(addresses[i]);
    const int h = servedBy[addresses[i]];
    const std::string pushed = "pushed to " + addresses[i];
    ASSERT_EQ(hosts[h].Core().Write(addresses[i], pushed.data(), static_cast<int>(pushed.size())), 0);
    EXPECT_EQ(hosts[1 - h].Core().Write(addresses[i], "x", 1), -1);
    std::string body;
    ASSERT_TRUE(clients[i]->Read(body));
    EXPECT_EQ(body, pushed);
  }

  // More health checks while the clients are held, then they leave.
  const std::size_t checks[] = {hosts[0].Core().QuietCloses(), hosts[1].Core().QuietCloses()};
  EXPECT_TRUE(Eventually([&] {
    return hosts[0].Core().QuietCloses() >= checks[0] + 10 && hosts[1].Core().QuietCloses() >= checks[1] + 10;
  }));
  clients.clear();
  for (int h = 0; h < 2; ++h) {
    ASSERT_TRUE(Eventually([&] { return hosts[h].Disconns().size() >= hosts[h].Conns().size(); }));
    std::multiset<std::string> conns, disconns;
    for (const auto& ip : hosts[h].Conns()) conns.insert(ip);
    for (const auto& ip : hosts[h].Disconns()) disconns.insert(ip);
    EXPECT_EQ(disconns, conns) << "server " << h;
    EXPECT_TRUE(hosts[h].Notes().empty()) << "server " << h << " logged: " << hosts[h].Notes()[0];
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
}

INSTANTIATE_TEST_SUITE_P(Proxy, ScaleOut, ::testing::Values("send-proxy-v2", "send-proxy"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "send-proxy" ? std::string("v1") : std::string("v2");
                         });

}  // namespace
