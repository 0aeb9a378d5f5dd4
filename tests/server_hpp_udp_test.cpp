// UDP broadcasting through netserver::Server (Server.hpp), as a host of the
// shared library uses it. Run inside a private network namespace
// (cmake/netns-run.sh), where a datagram to 255.255.255.255 loops back.
#include <gtest/gtest.h>

#include <string>

#include "NetServer/Server.hpp"
#include "support/Broadcast.h"

namespace {

using testing_support::UdpListener;

// What UdpBroadcast sends arrives whole on the port of InitUdp, zero bytes
// and empty datagrams too; a later InitUdp aims at its port; after Stop
// nothing is sent.
TEST(ServerHppUdp, BroadcastsArriveWholeOnThePortOfInitUdp) {
  if (!testing_support::InPrivateNetworkNamespace()) {
    GTEST_SKIP() << "UDP broadcast is tested only inside a private network namespace";
  }
  netserver::Server server("127.0.0.1", 0);
  UdpListener first, second;
  EXPECT_FALSE(server.UdpBroadcast("before InitUdp"));
  ASSERT_TRUE(server.InitUdp(first.Port())) << server.LastError();
  EXPECT_EQ(server.LastError(), "");
  for (const std::string& payload : {std::string("hello"), std::string("a\0b\0\0c", 6), std::string()}) {
    ASSERT_TRUE(server.UdpBroadcast(payload));
    std::string got;
    asio::ip::udp::endpoint from;
    ASSERT_TRUE(first.Receive(got, from)) << "nothing arrived for a payload of " << payload.size() << " bytes";
    EXPECT_EQ(got, payload);
  }
  ASSERT_TRUE(server.Start()) << server.LastError();  // broadcasting goes on while it serves
  ASSERT_TRUE(server.InitUdp(second.Port()));
  ASSERT_TRUE(server.UdpBroadcast("moved"));
  std::string got;
  asio::ip::udp::endpoint from;
  ASSERT_TRUE(second.Receive(got, from));
  EXPECT_EQ(got, "moved");

  server.Stop();
  EXPECT_FALSE(server.UdpBroadcast("after Stop"));
  EXPECT_FALSE(second.Receive(got, from, std::chrono::milliseconds(200)));
}

}  // namespace
