#include "NetServer/platform/Platform.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

using namespace NetServer::platform;

namespace {

// An integer socket option of `socket`; false where the system does not
// report it.
bool IntOption(asio::ip::tcp::socket& socket, int level, int name, long long& value) {
#if defined(_WIN32)
  DWORD v = 0;
  int size = sizeof v;
  if (getsockopt(socket.native_handle(), level, name, reinterpret_cast<char*>(&v), &size) != 0) return false;
#else
  int v = 0;
  socklen_t size = sizeof v;
  if (getsockopt(socket.native_handle(), level, name, &v, &size) != 0) return false;
#endif
  value = static_cast<long long>(v);
  return true;
}

}  // namespace

TEST(Platform, ExecutableDirIsTheDirectoryOfThisTestProgram) {
  std::string path;
  ASSERT_TRUE(ExecutablePath(path));
  std::string dir = "unchanged";
  ASSERT_TRUE(GetModuleDir(dir));
  // Strictly shorter, so that path[dir.size()] is a real character and the substr below cannot
  // throw.
  ASSERT_LT(dir.size(), path.size());
  EXPECT_EQ(path.compare(0, dir.size(), dir), 0) << path << " vs " << dir;
  const char sep = path[dir.size()];
  EXPECT_TRUE(sep == '/' || sep == '\\');
  const std::string file = path.substr(dir.size() + 1);
  // rfind with position 0 tests only the prefix, so an extension such as .exe is accepted.
  EXPECT_EQ(file.rfind("platform_test", 0), 0u) << file;
  EXPECT_EQ(file.find_first_of("/\\"), std::string::npos);
}

TEST(Platform, SecondsClockIs64BitsAndConvertsDatesPast2038) {
  static_assert(sizeof(Time64()) == 8, "the seconds clock must be 64 bits wide");
  const std::int64_t now = Time64();
  EXPECT_GT(now, 1700000000);  // later than November 2023
  const auto system =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The two clocks are read one after the other and may straddle a second boundary, hence the
  // tolerance.
  EXPECT_LE(std::llabs(system - now), 2);

  std::tm tm{};
  // This value is above 2147483647, so a 32-bit seconds count anywhere on the way would not hold
  // it.
  ASSERT_TRUE(LocalTime(std::int64_t{4102444800}, tm));               // 2100-01-01 00:00:00 UTC
  // tm_year counts from 1900: zones behind UTC are still in 2099 (199), the others already in 2100
  // (200).
  EXPECT_TRUE(tm.tm_year == 199 || tm.tm_year == 200) << tm.tm_year;  // any time zone
}

TEST(Platform, TickClockCountsHundredsOfNanosecondsOfTheSameEpoch) {
  const std::uint64_t ticks = Ticks100ns();
  const std::int64_t seconds = Time64();
  // The quotient is made signed before subtracting; an unsigned difference would wrap if the
  // seconds clock were ahead.
  EXPECT_LE(std::llabs(static_cast<long long>(ticks / 10000000u) - seconds), 2);
  // The comma operator sleeps first and reads the clock afterwards.
  const std::uint64_t later = (std::this_thread::sleep_for(std::chrono::milliseconds(20)), Ticks100ns());
  EXPECT_GE(later - ticks, 150000u);  // at least 15 ms passed
}

TEST(Platform, MakeDirsCreatesTheWholeChain) {
  std::string base;
  ASSERT_TRUE(GetModuleDir(base));
  const std::string root = base + "/platform_test_dirs";
  const std::string leaf = root + "/a/b/c";
  EXPECT_TRUE(MakeDirs(leaf));
  EXPECT_TRUE(MakeDirs(leaf));   // already there: still true
  EXPECT_EQ(MakeDir(leaf), -1);  // one level that exists: -1, like _mkdir
  // The directories are not removed, so the tick count gives each run a name that MakeDir has not
  // met.
  const std::string fresh = leaf + "/d" + std::to_string(Ticks100ns());
  EXPECT_EQ(MakeDir(fresh), 0);
  // Creating a file shows that the directory really exists, beyond what the return value says.
  FILE* f = std::fopen((fresh + "/probe.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::remove((fresh + "/probe.txt").c_str());
}

// The system's error numbers in the library's fixed words, with name and
// number; numbers outside the table as "error N".
TEST(Platform, ErrorTextNamesTheErrorAndItsNumber) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
#if defined(_WIN32)
    {10048, "address already in use (WSAEADDRINUSE 10048)"},
    {10049, "address not available (WSAEADDRNOTAVAIL 10049)"},
    {10013, "permission denied (WSAEACCES 10013)"},
    {10022, "invalid argument (WSAEINVAL 10022)"},
    {10024, "too many open sockets (WSAEMFILE 10024)"},
    {10055, "no buffer space available (WSAENOBUFS 10055)"},
    {10047, "address family not supported (WSAEAFNOSUPPORT 10047)"},
    {10054, "connection reset by peer (WSAECONNRESET 10054)"},
    {10035, "operation would block (WSAEWOULDBLOCK 10035)"},
    {8, "not enough memory (ERROR_NOT_ENOUGH_MEMORY 8)"},
    {64, "connection ended by the peer (ERROR_NETNAME_DELETED 64)"},
    {995, "operation aborted (ERROR_OPERATION_ABORTED 995)"},
#else
    {98, "address already in use (EADDRINUSE 98)"},
    {99, "address not available (EADDRNOTAVAIL 99)"},
    {13, "permission denied (EACCES 13)"},
    {22, "invalid argument (EINVAL 22)"},
    {24, "too many open files in the process (EMFILE 24)"},
    {23, "too many open files in the system (ENFILE 23)"},
    {105, "no buffer space available (ENOBUFS 105)"},
    {12, "out of memory (ENOMEM 12)"},
    {97, "address family not supported (EAFNOSUPPORT 97)"},
    {104, "connection reset by peer (ECONNRESET 104)"},
    {11, "resource temporarily unavailable (EAGAIN 11)"},
#endif
    {0, "error 0"},
    {123456, "error 123456"},
    {-3, "error -3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.error), c.text) << c.error;

  // The form the core's reasons take.
  const int inUse = cases[0].error;
  // what() joins the prefix and the category's message, so equality shows that ErrorCategory()
  // words an error as ErrorText does.
  EXPECT_EQ(std::string(std::system_error(inUse, ErrorCategory(), "bind").what()),
            std::string("bind: ") + cases[0].text);
}

// Every entry of the table: printable ASCII, its own number at the end and
// a name no other number has.
TEST(Platform, ErrorTextTableIsWellFormed) {
  std::set<std::string> names;
  int listed = 0;
  for (int error = 0; error < 12000; ++error) {
    const std::string text = ErrorText(error);
    // Holds for either signedness of char: a byte above 127 is negative or too large, and fails
    // both ways.
    for (const char c : text) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << error << ": " << text;
    // The fallback text marks a number that is not in the table; it has no name to check.
    if (text == "error " + std::to_string(error)) continue;
    const std::string tail = " " + std::to_string(error) + ")";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
    const std::size_t open = text.rfind(" (");
    ASSERT_NE(open, std::string::npos) << text;
    // Cuts out the name between " (" and the tail. For "permission denied (EACCES 13)", 29 - 4 -
    // 17 - 2 leaves the 6 characters of EACCES. insert().second is false for a name already seen.
    EXPECT_TRUE(names.insert(text.substr(open + 2, text.size() - tail.size() - open - 2)).second) << text;
    ++listed;
  }
  // Without this floor the test would pass even if every number took the fallback.
  EXPECT_GE(listed, 30);
}

// What an accepted socket holds after EnableKeepAlive, across the range of
// the keep-alive setting (and beyond it, where the time is held to what the
// system takes): probes begin after the idle time and end within about the
// same time again, and unacknowledged data is given twice that time.
TEST(Platform, KeepAliveEndsAVanishedPeerWithinTwiceTheIdleTime) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const struct {
    long long given, idle;
  } cases[] = {{1, 1}, {2, 2}, {7, 7}, {9, 9}, {30, 30}, {3600, 3600}, {0, 1}, {100000, kMaxKeepAliveIdle}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    asio::ip::tcp::socket client(io), accepted(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    EnableKeepAlive(static_cast<std::uintptr_t>(accepted.native_handle()), std::chrono::seconds(c.given));
    long long on = 0;
    ASSERT_TRUE(IntOption(accepted, SOL_SOCKET, SO_KEEPALIVE, on));
    EXPECT_NE(on, 0);
#if defined(_WIN32)
    // The system's IPPROTO_TCP option numbers (the mingw-w64 headers lack
    // them). Windows before 10 (1709) and Wine (which also ignores
    // TCP_MAXRT) cannot read them back: the times set through
    // SIO_KEEPALIVE_VALS are then checked on Linux only, with the same
    // arithmetic.
    const int kTcpKeepIdle = 3, kTcpMaxRt = 5;
    long long idle = 0, maxRt = 0;
    const bool first = &c == &cases[0];
    if (IntOption(accepted, IPPROTO_TCP, kTcpKeepIdle, idle)) {
      EXPECT_EQ(idle, c.idle);
    } else if (first) {
      std::printf("the keep-alive idle time cannot be read back here (error %d)\n", WSAGetLastError());
    }
    if (IntOption(accepted, IPPROTO_TCP, kTcpMaxRt, maxRt)) {
      EXPECT_EQ(maxRt, 2 * c.idle);
    } else if (first) {
      std::printf("the retransmission bound cannot be read back here (error %d)\n", WSAGetLastError());
    }
#else
    long long idle = 0, interval = 0, count = 0, userTimeout = 0;
    ASSERT_TRUE(IntOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE, idle));
    ASSERT_TRUE(IntOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL, interval));
    ASSERT_TRUE(IntOption(accepted, IPPROTO_TCP, TCP_KEEPCNT, count));
    ASSERT_TRUE(IntOption(accepted, IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeout));
    EXPECT_EQ(idle, c.idle);
    EXPECT_GE(interval, 1);
    EXPECT_LE(interval * count, c.idle);        // the probes end within the idle time again,
    EXPECT_GT(interval * (count + 1), c.idle);  // and not much sooner
    EXPECT_EQ(userTimeout, 2 * c.idle * 1000);  // milliseconds
#endif
  }
}
