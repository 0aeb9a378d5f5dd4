// The process-wide defaults of the per-server settings, read from the
// environment: what is taken, and what is refused with a line that names
// the variable.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "NetServer/NetServerOptions.h"
#include "NetServer/core/ServerOptions.h"
#include "support/ChildProcess.h"

namespace {

using testing_support::SetEnv;

constexpr const char* kVariables[] = {"NETSERVER_MAX_CLIENTS",    "NETSERVER_IDLE_TIMEOUT",  "NETSERVER_FRAME_TIMEOUT",
                                      "NETSERVER_PROXY_PROTOCOL", "NETSERVER_OUTBOUND_FULL", "NETSERVER_DELIVER_SHORT"};

class Environment : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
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
  EXPECT_FALSE(options.refuseWhenFull);
  EXPECT_FALSE(options.deliverShort);
  EXPECT_EQ(problems, "");
}

// The full-queue choice by word (case and spaces around it ignored), short
// messages by 0 or 1; anything else keeps the default with a line naming
// the variable and its text.
TEST_F(Environment, FullQueueChoiceAndShortMessagesAreTakenOrRefused) {
  const struct {
    const char* variable;
    const char* text;
    bool refuseWhenFull, deliverShort;
    bool refused;
  } cases[] = {
      {"NETSERVER_OUTBOUND_FULL", "refuse", true, false, false},
      {"NETSERVER_OUTBOUND_FULL", " Refuse\t", true, false, false},
      {"NETSERVER_OUTBOUND_FULL", "GIVE_WAY", false, false, false},
      {"NETSERVER_OUTBOUND_FULL", "give_way ", false, false, false},
      {"NETSERVER_OUTBOUND_FULL", "give way", false, false, true},
      {"NETSERVER_OUTBOUND_FULL", "1", false, false, true},
      {"NETSERVER_OUTBOUND_FULL", "", false, false, true},
      {"NETSERVER_DELIVER_SHORT", "1", false, true, false},
      {"NETSERVER_DELIVER_SHORT", " 0 ", false, false, false},
      {"NETSERVER_DELIVER_SHORT", "2", false, false, true},
      {"NETSERVER_DELIVER_SHORT", "yes", false, false, true},
      {"NETSERVER_DELIVER_SHORT", "-1", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.text);
    Clear();
    SetEnv(c.variable, c.text);
    std::string problems;
    const NetServer::ServerOptions options = NetServer::ServerOptions::FromEnvironment(problems);
    EXPECT_EQ(options.refuseWhenFull, c.refuseWhenFull);
    EXPECT_EQ(options.deliverShort, c.deliverShort);
    if (c.refused) {
      EXPECT_EQ(problems.find(std::string("NetServer: ") + c.variable + "=" + c.text + " is ignored"), 0u) << problems;
      EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), 1) << problems;  // said once
    } else {
      EXPECT_EQ(problems, "");
    }
  }
}

// The same settings as options: the two values each takes, nothing else.
TEST(Options, FullQueueChoiceAndShortMessagesTakeTheirTwoValuesOnly) {
  const struct {
    int option;
    long long value;
    int result;
  } cases[] = {
      {NETSERVER_OPTION_OUTBOUND_FULL, NETSERVER_OUTBOUND_REFUSE, 0},
      {NETSERVER_OPTION_OUTBOUND_FULL, NETSERVER_OUTBOUND_GIVE_WAY, 0},
      {NETSERVER_OPTION_OUTBOUND_FULL, 2, -1},
      {NETSERVER_OPTION_OUTBOUND_FULL, -1, -1},
      {NETSERVER_OPTION_DELIVER_SHORT, 1, 0},
      {NETSERVER_OPTION_DELIVER_SHORT, 0, 0},
      {NETSERVER_OPTION_DELIVER_SHORT, 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + " = " + std::to_string(c.value));
    NetServer::ServerOptions options;
    options.refuseWhenFull = true;  // a refused value leaves it as it was
    options.deliverShort = true;
    std::string problem;
    EXPECT_EQ(options.Set(c.option, c.value, problem), c.result);
    const bool took = c.result == 0;
    EXPECT_EQ(options.refuseWhenFull,
              took && c.option == NETSERVER_OPTION_OUTBOUND_FULL ? c.value == NETSERVER_OUTBOUND_REFUSE : true);
    EXPECT_EQ(options.deliverShort, took && c.option == NETSERVER_OPTION_DELIVER_SHORT ? c.value == 1 : true);
    EXPECT_EQ(problem.empty(), took) << problem;
  }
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
