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

// Every variable that the environment tests below set is in this list, because Clear walks it to
// undo them. A test that starts to set another variable has to add it here, or the value stays in
// the process and reaches the tests that run after it.
constexpr const char* kVariables[] = {"NETSERVER_MAX_CLIENTS",    "NETSERVER_IDLE_TIMEOUT",  "NETSERVER_FRAME_TIMEOUT",
                                      "NETSERVER_PROXY_PROTOCOL", "NETSERVER_OUTBOUND_FULL", "NETSERVER_DELIVER_SHORT",
                                      "NETSERVER_CLIENT_NAMES",   "NETSERVER_DUPLICATE",     "NETSERVER_KEEPALIVE"};

// Environment variables belong to the whole process, so the fixture clears them on both sides of a
// test: before, so that a value exported in the shell that started the tests cannot change a
// result, and after, so that nothing set here reaches later tests. Tests on ServerOptions::Set
// read no environment and use plain TEST.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    // The null value has to leave the variable unset, not merely blank:
    // UnsetMeansNoCapAndNoTimeouts reads the environment straight after this loop and expects pure
    // defaults.
    for (const char* name : kVariables) SetEnv(name, nullptr);
  }
};

// These are the defaults that the tables below expect again after a refused value. The keep-alive
// time is the one that is not zero or off: it stays at 30. Unset variables are no error, so the
// problem text stays empty.
TEST_F(Environment, UnsetMeansNoCapAndNoTimeouts) {
  std::string problems;
  const NetServer::ServerOptions options = NetServer::ServerOptions::FromEnvironment(problems);
  EXPECT_EQ(options.maxClients, 0u);
  EXPECT_EQ(options.idleTimeout.count(), 0);
  EXPECT_EQ(options.frameTimeout.count(), 0);
  EXPECT_TRUE(options.proxyTrust.Empty());
  EXPECT_FALSE(options.refuseWhenFull);
  EXPECT_FALSE(options.deliverShort);
  EXPECT_FALSE(options.namesWithPort);
  EXPECT_FALSE(options.replaceDuplicate);
  EXPECT_EQ(options.keepAlive.count(), 30);
  EXPECT_EQ(problems, "");
}

// Client names, the duplicate rule and the keep-alive time, by word or by
// number; anything else keeps the default with one line naming the
// variable and its text.
TEST_F(Environment, NamesDuplicatesAndKeepAliveAreTakenOrRefused) {
  // Each row gives the whole expected outcome, including the settings its variable must not touch:
  // NETSERVER_DUPLICATE=replace also expects namesWithPort false and keepAlive 30. A refused row
  // expects the defaults, so 3601 ends at 30 while 3600, the largest value taken, ends at 3600.
  const struct {
    const char* variable;
    const char* text;
    bool namesWithPort, replaceDuplicate;
    long long keepAlive;
    bool refused;
  } cases[] = {
      {"NETSERVER_CLIENT_NAMES", "ip_port", true, false, 30, false},
      {"NETSERVER_CLIENT_NAMES", " IP_Port ", true, false, 30, false},
      {"NETSERVER_CLIENT_NAMES", "ip", false, false, 30, false},
      {"NETSERVER_CLIENT_NAMES", "port", false, false, 30, true},
      {"NETSERVER_CLIENT_NAMES", "1", false, false, 30, true},
      {"NETSERVER_DUPLICATE", "replace", false, true, 30, false},
      {"NETSERVER_DUPLICATE", "Refuse", false, false, 30, false},
      {"NETSERVER_DUPLICATE", "kick", false, false, 30, true},
      {"NETSERVER_KEEPALIVE", "5", false, false, 5, false},
      {"NETSERVER_KEEPALIVE", "3600", false, false, 3600, false},
      {"NETSERVER_KEEPALIVE", "0", false, false, 30, true},
      {"NETSERVER_KEEPALIVE", "3601", false, false, 30, true},
      {"NETSERVER_KEEPALIVE", "1m", false, false, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.text);
    // Rows switch variables, so the previous one has to go first. Without this,
    // NETSERVER_CLIENT_NAMES=1 would still be set when the first NETSERVER_DUPLICATE row runs, and
    // its problem line would fail that row's check for an empty text.
    Clear();
    SetEnv(c.variable, c.text);
    std::string problems;
    const NetServer::ServerOptions options = NetServer::ServerOptions::FromEnvironment(problems);
    EXPECT_EQ(options.namesWithPort, c.namesWithPort);
    EXPECT_EQ(options.replaceDuplicate, c.replaceDuplicate);
    EXPECT_EQ(options.keepAlive.count(), c.keepAlive);
    if (c.refused) {
      // Position 0 means that the problem text starts with this message, and the value is quoted
      // exactly as it was set.
      EXPECT_EQ(problems.find(std::string("NetServer: ") + c.variable + "=" + c.text + " is ignored"), 0u) << problems;
      // One newline in total means one finished line: the refusal is neither repeated nor joined
      // by a complaint about another variable.
      EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), 1) << problems;
    } else {
      EXPECT_EQ(problems, "");
    }
  }
}

// The full-queue choice by word (case and spaces around it ignored), short
// messages by 0 or 1; anything else keeps the default with a line naming
// the variable and its text.
TEST_F(Environment, FullQueueChoiceAndShortMessagesAreTakenOrRefused) {
  // GIVE_WAY and a refused text both end with refuseWhenFull false, since that is the default;
  // only the refused column tells them apart. Space is ignored at the ends but not inside a word,
  // so "give_way " is taken and "give way" is not.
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
    // A fresh object for each row keeps a value taken in one row from showing up in the next.
    NetServer::ServerOptions options;
    options.refuseWhenFull = true;  // a refused value leaves it as it was
    options.deliverShort = true;
    std::string problem;
    EXPECT_EQ(options.Set(c.option, c.value, problem), c.result);
    const bool took = c.result == 0;
    // The conditional binds looser than &&, so this reads as (took && option matches) ? new value
    // : true. NETSERVER_OUTBOUND_GIVE_WAY is taken and expects false; the value 2 is refused and
    // expects the true set above, as does a row for the other option.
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
    // No Clear is needed between rows, because each one overwrites the same single variable.
    SetEnv("NETSERVER_PROXY_PROTOCOL", c.text);
    std::string problems;
    const NetServer::ServerOptions options = NetServer::ServerOptions::FromEnvironment(problems);
    EXPECT_EQ(options.proxyTrust.Trusts(asio::ip::make_address("127.0.0.1")), c.trustsLoopback);
    EXPECT_EQ(options.proxyTrust.Trusts(asio::ip::make_address("10.1.2.3")), c.trustsOther);
    if (c.refused) {
      // The refused text is written out here, which fits the single refused row; another refused
      // row would need its own text in this check.
      EXPECT_NE(problems.find("NETSERVER_PROXY_PROTOCOL=127.0.0.1, balancer is ignored"), std::string::npos)
          << problems;
      EXPECT_NE(problems.find("comma-separated list"), std::string::npos) << problems;
    } else {
      EXPECT_EQ(problems, "");
    }
  }
}

// Three variables are set together to show that one bad value does not spoil the others: with 10,
// -5 and 10 the idle timeout falls back to its default 0, while the cap and the frame timeout are
// both taken as 10.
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
    // Looks at the first character because refused is a plain C string; comparing it with a
    // literal by == would compare addresses.
    if (*c.refused != '\0') {
      EXPECT_NE(problems.find(c.refused), std::string::npos) << problems;
      EXPECT_NE(problems.find("is ignored"), std::string::npos) << problems;
    } else {
      EXPECT_EQ(problems, "");
    }
  }
}

// Client names, the duplicate rule and the keep-alive time as options: a
// refused value leaves the setting as it was and says why.
TEST(Options, NamesDuplicatesAndKeepAliveTakeTheirRangesOnly) {
  // The keep-alive rows stand on both sides of each limit: 1 and 3600 are taken, 0 and 3601 are
  // refused.
  const struct {
    int option;
    long long value;
    int result;
  } cases[] = {
      {NETSERVER_OPTION_CLIENT_NAMES, NETSERVER_CLIENT_NAMES_IP_PORT, 0},
      {NETSERVER_OPTION_CLIENT_NAMES, NETSERVER_CLIENT_NAMES_IP, 0},
      {NETSERVER_OPTION_CLIENT_NAMES, 2, -1},
      {NETSERVER_OPTION_DUPLICATE, NETSERVER_DUPLICATE_REPLACE, 0},
      {NETSERVER_OPTION_DUPLICATE, NETSERVER_DUPLICATE_REFUSE, 0},
      {NETSERVER_OPTION_DUPLICATE, 2, -1},
      {NETSERVER_OPTION_KEEPALIVE, 1, 0},
      {NETSERVER_OPTION_KEEPALIVE, 3600, 0},
      {NETSERVER_OPTION_KEEPALIVE, 0, -1},
      {NETSERVER_OPTION_KEEPALIVE, 3601, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + " = " + std::to_string(c.value));
    NetServer::ServerOptions options;
    options.namesWithPort = true;
    options.replaceDuplicate = true;
    // 7 is neither the default 30 nor a value in the table, so a setting left alone can be told
    // from one reset to its default or overwritten by a refused value.
    options.keepAlive = std::chrono::seconds(7);
    std::string problem;
    EXPECT_EQ(options.Set(c.option, c.value, problem), c.result);
    const bool took = c.result == 0;
    EXPECT_EQ(options.namesWithPort,
              took && c.option == NETSERVER_OPTION_CLIENT_NAMES ? c.value == NETSERVER_CLIENT_NAMES_IP_PORT : true);
    EXPECT_EQ(options.replaceDuplicate,
              took && c.option == NETSERVER_OPTION_DUPLICATE ? c.value == NETSERVER_DUPLICATE_REPLACE : true);
    // A keep-alive row with 3600 expects 3600; the refused 3601 expects 7, and so do the rows that
    // set another option.
    EXPECT_EQ(options.keepAlive.count(), took && c.option == NETSERVER_OPTION_KEEPALIVE ? c.value : 7);
    EXPECT_EQ(problem.empty(), took) << problem;
  }
}

}  // namespace
