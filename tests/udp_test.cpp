// UDP broadcasting. Datagrams to 255.255.255.255 leave through the
// machine's real interface, so these cases run only inside a private
// network namespace made by the test runner (NETSERVER_NETNS=1).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/ServerCore.h"
#include "support/Broadcast.h"

using asio::ip::udp;
using namespace std::chrono_literals;
using NetServer::ServerCore;

namespace {

using Listener = testing_support::UdpListener;

TEST(UdpBroadcast, RefusedWithoutBroadcasterAndAfterStop) {
  // Nothing is sent in these cases, so they run everywhere.
  NetServer::CoreSetup setup("127.0.0.1", 0);
  ServerCore core(setup);
  EXPECT_EQ(core.UdpBroadcast("nobody listens"), -1);
  core.Stop();
  EXPECT_EQ(core.InitUdp(40123), -1);
  EXPECT_EQ(core.UdpBroadcast("after stop"), -1);
}

TEST(UdpBroadcast, DatagramsArriveWholeOnTheChosenPort) {
  if (!testing_support::InPrivateNetworkNamespace())
    GTEST_SKIP() << "UDP broadcast is tested only inside a private network namespace";
  NetServer::CoreSetup setup("127.0.0.1", 0);
  ServerCore core(setup);
  Listener first, second;
  ASSERT_EQ(core.InitUdp(first.Port()), 0);

  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {{"text", "hello"}, {"zero bytes inside", std::string("a\0b\0\0c", 6)}, {"empty", ""}};
  unsigned short sourcePort = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(core.UdpBroadcast(c.payload), 0);
    std::string got;
    udp::endpoint from;
    ASSERT_TRUE(first.Receive(got, from));
    EXPECT_EQ(got, c.payload);
    EXPECT_NE(from.port(), 0);
    if (sourcePort != 0) {
      EXPECT_EQ(from.port(), sourcePort);  // one socket, one source port
    }
    sourcePort = from.port();
  }

  // A second InitUdp aims every later datagram at its port only.
  ASSERT_EQ(core.InitUdp(second.Port()), 0);
  ASSERT_EQ(core.UdpBroadcast("moved"), 0);
  std::string got;
  udp::endpoint from;
  ASSERT_TRUE(second.Receive(got, from));
  EXPECT_EQ(got, "moved");
  EXPECT_FALSE(first.Receive(got, from, 200ms));

  // A datagram too long to send fails without harming the next one.
  EXPECT_EQ(core.UdpBroadcast(std::string(70000, 'x')), -1);
  ASSERT_EQ(core.UdpBroadcast("short"), 0);
  ASSERT_TRUE(second.Receive(got, from));
  EXPECT_EQ(got, "short");

  core.Stop();
  EXPECT_EQ(core.UdpBroadcast("after stop"), -1);
}

}  // namespace
