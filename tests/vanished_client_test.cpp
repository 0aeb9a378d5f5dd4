// A client that vanishes without closing: its connection ends about twice
// the keep-alive time after its last sign of life, whether a reply to it was
// still unacknowledged or the connection was idle, and its address is
// served again. The client's link is cut by taking down the loopback
// interface of the private network namespace that cmake/netns-run.sh makes
// for this program; while it is down no packet passes in either direction.
//
// Linux only: a program of the Windows build runs under Wine, which can
// neither take an interface down nor apply a retransmission bound
// (TCP_MAXRT); platform_test checks what the Windows build sets on an
// accepted socket.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetServer/NetServerOptions.h"
#include "NetServer/NetServerStats.h"
#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/ServerCore.h"
#include "support/TestClient.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using NetServer::CoreSetup;
using NetServer::ServerCore;
using testing_support::Clock;
using testing_support::Seconds;
using testing_support::TestClient;
using testing_support::WaitUntil;

namespace {

// True inside the namespace of cmake/netns-run.sh: its flag, and no
// interface but the loopback one. Anywhere else taking an interface down
// would cut the machine's own connections.
bool InPrivateNamespace() {
  const char* flag = std::getenv("NETSERVER_NETNS");
  if (flag == nullptr || std::string(flag) != "1") return false;
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return false;
  int count = 0;
  bool onlyLoopback = true;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
    ++count;
    onlyLoopback = onlyLoopback && std::string(n->if_name) == "lo";
  }
  ::if_freenameindex(names);
  return count == 1 && onlyLoopback;
}

// True when the running kernel is `major`.`minor` or later.
bool KernelAtLeast(int major, int minor) {
  utsname name{};
  int haveMajor = 0, haveMinor = 0;
  if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &haveMajor, &haveMinor) != 2) return false;
  return haveMajor > major || (haveMajor == major && haveMinor >= minor);
}

// Brings the loopback interface up or down; false with errno on failure.
bool SetLoopback(bool up) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (done) {
    request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
    done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return done;
}

// A started core on 127.0.0.1 with a keep-alive time of 2 s, recording its
// clients' ends with their times.
class VanishedClient : public ::testing::Test {
 protected:
  static constexpr long long kKeepAlive = 2;

  void SetUp() override {
    if (!InPrivateNamespace()) {
      GTEST_SKIP() << "runs only inside the private network namespace of cmake/netns-run.sh, whose loopback "
                      "interface it takes down";
    }
    setup_ = std::make_unique<CoreSetup>("127.0.0.1", 0);
    ASSERT_EQ(setup_->SetOption(NETSERVER_OPTION_KEEPALIVE, kKeepAlive), 0) << setup_->LastError();
    NetServer::Callbacks callbacks;
    callbacks.conn = [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    };
    callbacks.disConn = [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ends_.push_back(Clock::now());
    };
    callbacks.recv = [this](const std::string&, const char* data, int len) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.emplace_back(data, static_cast<std::size_t>(len));
    };
    setup_->SetCallbacks(callbacks);
    core_ = std::make_unique<ServerCore>(*setup_);
    ASSERT_EQ(core_->Start(), 0) << core_->LastError();
    port_ = core_->LocalPort();
  }

  void TearDown() override {
    if (linkCut_) SetLoopback(true);
    if (core_) core_->Stop();
    core_.reset();
  }

  void CutLink() {
    ASSERT_TRUE(SetLoopback(false)) << std::strerror(errno);
    linkCut_ = true;
  }

  void RestoreLink() {
    ASSERT_TRUE(SetLoopback(true)) << std::strerror(errno);
    linkCut_ = false;
  }

  int Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

  std::vector<Clock::time_point> Ends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }

  bool Received(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& r : received_)
      if (r == body) return true;
    return false;
  }

  // The client's end is reported no sooner than its probes could have
  // begun (so it is the keep-alive bound that ended it, not the cut link
  // itself) and about 2 x keep-alive after `cut`; the deadline leaves a
  // slow machine room to report it, and is still well below what the
  // system's own limits take (minutes).
  void ExpectEndWithinTwiceTheKeepAlive(Clock::time_point cut) {
    ASSERT_TRUE(WaitUntil([&] { return !Ends().empty(); }, std::chrono::seconds(2 * kKeepAlive) + 20s))
        << "the vanished client was not found dead";
    const double took = Seconds(Ends().front() - cut);
    std::printf("ended %.1f s after its link was cut (keep-alive %lld s)\n", took, kKeepAlive);
    EXPECT_GE(took, static_cast<double>(kKeepAlive));
    NetServer_Stats stats{};
    stats.size = sizeof stats;
    core_->GetStats(stats);
    EXPECT_EQ(stats.closed_error, 1u);
    EXPECT_EQ(stats.clients, 0u);
  }

  // Drops the old connection while the link is down (so nothing of it
  // reaches the server again), restores the link, and expects a new
  // connection from the same address to be served both ways.
  void ExpectServedAgain(std::unique_ptr<TestClient> old) {
    old->Reset();
    old.reset();
    RestoreLink();
    TestClient again("127.0.0.5", port_);
    ASSERT_TRUE(WaitUntil([&] { return Connections() == 2; }, 10s)) << "the reconnect was not served";
    again.Send("back");
    EXPECT_TRUE(WaitUntil([&] { return Received("back"); }, 10s));
    ASSERT_EQ(core_->Write("127.0.0.5", "welcome", 7), 0);
    std::string body;
    ASSERT_TRUE(again.Read(body));
    EXPECT_EQ(body, "welcome");
  }

  std::unique_ptr<CoreSetup> setup_;
  std::unique_ptr<ServerCore> core_;
  unsigned short port_ = 0;
  bool linkCut_ = false;

  std::mutex mutex_;
  int connections_ = 0;
  std::vector<Clock::time_point> ends_;
  std::vector<std::string> received_;
};

// The reply written after the cut is never acknowledged, so keep-alive
// never starts: only the retransmission bound ends the connection.
TEST_F(VanishedClient, WithAReplyUnacknowledged) {
  auto client = std::make_unique<TestClient>("127.0.0.5", port_);
  ASSERT_TRUE(WaitUntil([&] { return Connections() == 1; }, 10s));
  ASSERT_EQ(core_->Write("127.0.0.5", "first", 5), 0);
  std::string body;
  ASSERT_TRUE(client->Read(body));
  EXPECT_EQ(body, "first");

  CutLink();
  const Clock::time_point cut = Clock::now();
  ASSERT_EQ(core_->Write("127.0.0.5", "reply", 5), 0);
  ExpectEndWithinTwiceTheKeepAlive(cut);
  ExpectServedAgain(std::move(client));
}

// The client spoke last and the server owes it nothing: only keep-alive
// probes can tell that it is gone.
TEST_F(VanishedClient, WhileIdle) {
  auto client = std::make_unique<TestClient>("127.0.0.5", port_);
  ASSERT_TRUE(WaitUntil([&] { return Connections() == 1; }, 10s));
  client->Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return Received("hello"); }, 10s));

  CutLink();
  const Clock::time_point cut = Clock::now();
  ExpectEndWithinTwiceTheKeepAlive(cut);
  ExpectServedAgain(std::move(client));
}

// Not a vanished client but the same bound: one whose system still answers
// and takes nothing (its receive window stays closed) while data waits for
// it is ended too (Linux 5.11 and later), so a stalled client cannot hold
// its address longer either. The link stays up.
TEST_F(VanishedClient, ClosedWindowWhileDataWaits) {
  if (!KernelAtLeast(5, 11)) GTEST_SKIP() << "older kernels keep probing a closed window past the bound";
  TestClient client("127.0.0.5");
  client.SetReceiveBuffer(4096);
  client.Connect(port_);
  ASSERT_TRUE(WaitUntil([&] { return Connections() == 1; }, 10s));
  const Clock::time_point start = Clock::now();
  const std::string block(8192, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_EQ(core_->Write("127.0.0.5", block.data(), 8192), 0);
  ExpectEndWithinTwiceTheKeepAlive(start);
}

}  // namespace
