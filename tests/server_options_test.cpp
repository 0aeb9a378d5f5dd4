// The process-wide defaults of the per-server settings, read from the
// environment: what is taken, and what is refused with a line that names
// the variable.
#include <gtest/gtest.h>

#include <string>

#include "NetServer/core/ServerOptions.h"
#include "support/ChildProcess.h"

namespace {

using testing_support::SetEnv;

// Clear unsets just these names, so a test that sets a further variable must add it here, or its
// value leaks into the tests that run after it.
constexpr const char* kVariables[] = {"NETSERVER_MAX_CLIENTS", "NETSERVER_IDLE_TIMEOUT", "NETSERVER_FRAME_TIMEOUT",
                                      "NETSERVER_PROXY_PROTOCOL"};

class Environment : public ::testing::Test {
 protected:
  // Cleared before the test as well as after it, since the shell that starts the tests may have
  // set one of the variables.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    // Null removes the variable; an empty text is a different case, which the PROXY list test
    // covers on its own.
    for (const char* name : kVariables) SetEnv(name, nullptr);
  }
};

TEST_F(Environment, UnsetMeansNoCapAndNoTimeouts) {
  std::string problems;
  const NetServer::ServerOptions options = NetServer::ServerOptions::FromEnvironment(problems);
  EXPECT_EQ(options.maxClients, 0u);
  EXPECT_EQ(options.idleTimeout.count(), 0);
  EXPECT_EQ(options.frameTimeout.count(), 0);
  EXPECT_TRUE(options.proxyTrust.Empty());
  EXPECT_EQ(problems, "");
}

// The balancers trusted to send a PROXY header: a list, or nobody when the
// text is empty or cannot be read.
TEST_F(Environment, ProxyProtocolListIsTakenOrRefusedWhole) {
  const struct {
    const char* text;
    bool trustsLoopback;
    bool trustsOther;  // 10.1.2.3
    bool refused;
  } cases[] = {
      {"127.0.0.1", true, false, false},
      {"127.0.0.0/8, 10.0.0.0/8", true, true, false},
      {"", false, false, false},
      {"127.0.0.1, balancer", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetEnv("NETSERVER_PROXY_PROTOCOL", c.text);
    // Fresh for each case, so a line left by an earlier case can neither satisfy nor break the
    // checks below.
    std::string problems;
    const NetServer::ServerOptions options = NetServer::ServerOptions::FromEnvironment(problems);
    EXPECT_EQ(options.proxyTrust.Trusts(asio::ip::make_address("127.0.0.1")), c.trustsLoopback);
    EXPECT_EQ(options.proxyTrust.Trusts(asio::ip::make_address("10.1.2.3")), c.trustsOther);
    if (c.refused) {
      EXPECT_NE(problems.find("NETSERVER_PROXY_PROTOCOL=127.0.0.1, balancer is ignored"), std::string::npos)
          << problems;
      EXPECT_NE(problems.find("comma-separated list"), std::string::npos) << problems;
    } else {
      EXPECT_EQ(problems, "");
    }
  }
}

TEST_F(Environment, ValuesAreTakenOrRefusedOneByOne) {
  const struct {
    const char* maxClients;
    const char* idle;
    const char* frame;
    // What the options must hold afterwards: a refused text leaves its own setting at 0 and the
    // other two as given.
    std::size_t wantMax;
    long long wantIdle, wantFrame;
    const char* refused;  // the variable a problem line names, or ""
  } cases[] = {
      {"500", "300", "30", 500, 300, 30, ""},
      {" 7 ", "0", "1", 7, 0, 1, ""},
      {"many", "60", "10", 0, 60, 10, "NETSERVER_MAX_CLIENTS=many"},
      {"10", "-5", "10", 10, 0, 10, "NETSERVER_IDLE_TIMEOUT=-5"},
      {"10", "20", "999999999999", 10, 20, 0, "NETSERVER_FRAME_TIMEOUT=999999999999"},
      {"3", "1.5", "2", 3, 0, 2, "NETSERVER_IDLE_TIMEOUT=1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.maxClients) + " / " + c.idle + " / " + c.frame);
    SetEnv("NETSERVER_MAX_CLIENTS", c.maxClients);
    SetEnv("NETSERVER_IDLE_TIMEOUT", c.idle);
    SetEnv("NETSERVER_FRAME_TIMEOUT", c.frame);
    std::string problems;
    const NetServer::ServerOptions options = NetServer::ServerOptions::FromEnvironment(problems);
    // With 10, -5 and 10 the options must read 10, 0 and 10: a refused idle timeout does not keep
    // the frame timeout from being taken. Blanks around a number are accepted, so " 7 " gives 7.
    EXPECT_EQ(options.maxClients, c.wantMax);
    EXPECT_EQ(options.idleTimeout.count(), c.wantIdle);
    EXPECT_EQ(options.frameTimeout.count(), c.wantFrame);
    if (*c.refused != '\0') {
      EXPECT_NE(problems.find(c.refused), std::string::npos) << problems;
      EXPECT_NE(problems.find("is ignored"), std::string::npos) << problems;
    } else {
      EXPECT_EQ(problems, "");
    }
  }
}

}  // namespace
