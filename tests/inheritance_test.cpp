// Handles of the server and the child processes of its host: a host that
// starts a child while it serves (system(), popen, CreateProcess with
// inheritance) gives the child none of the server's sockets, so once the
// server is gone its port is free and its clients see the close. The test
// process is the host; the child is sleeping_child, which opens nothing.
// The log file of the server is among the handles checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "NetServer/NetServer.h"
#include "ReliabilityHost.h"
#include "ReliabilitySupport.h"
#include "support/TestClient.h"

#if defined(_WIN32)
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace reliability;
using testing_support::TestClient;

namespace {

struct HandleInfo {
  bool inheritable = false;
  bool socket = false;
};

// Every open handle of this process, by its native value.
#if defined(_WIN32)
// Windows hands out handle values as multiples of 4; a small process such
// as this one stays far below the bound.
std::map<std::uintptr_t, HandleInfo> OpenHandles() {
  std::map<std::uintptr_t, HandleInfo> handles;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) continue;
    int type = 0;
    int size = sizeof type;
    const bool socket =
        getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0;
    handles[value] = {(flags & HANDLE_FLAG_INHERIT) != 0, socket};
  }
  return handles;
}
#else
std::map<std::uintptr_t, HandleInfo> OpenHandles() {
  std::map<std::uintptr_t, HandleInfo> handles;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return handles;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    struct stat st {};
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fstat(fd, &st) != 0) continue;
    handles[static_cast<std::uintptr_t>(fd)] = {(flags & FD_CLOEXEC) == 0, S_ISSOCK(st.st_mode)};
  }
  closedir(dir);
  return handles;
}
#endif

std::uintptr_t NativeOf(TestClient& client) { return static_cast<std::uintptr_t>(client.Socket().native_handle()); }

// The message `body` goes to the server and comes back.
void ExpectEcho(TestClient& client, const std::string& body) {
  client.Send(body);
  std::string reply;
  ASSERT_TRUE(client.Read(reply)) << "no reply to " << body;
  EXPECT_EQ(reply, body);
}

#if !defined(_WIN32)
// The sockets that the child process holds, by inode.
std::set<ino_t> SocketsOf(pid_t pid) {
  std::set<ino_t> sockets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return sockets;
  while (const dirent* entry = readdir(dir)) {
    char target[256] = {};
    const std::string link = fds + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) sockets.insert(static_cast<ino_t>(inode));
  }
  closedir(dir);
  return sockets;
}

// True once the child runs its own program. Until exec the child of fork
// holds every descriptor, also those that are close-on-exec.
bool Executed(pid_t pid, const std::string& program) {
  char resolved[PATH_MAX] = {};
  if (realpath(program.c_str(), resolved) == nullptr) return false;
  char exe[PATH_MAX] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
  return n > 0 && std::string(exe, static_cast<std::size_t>(n)) == resolved;
}
#else
// CreateProcess has given the child its handles when it returns.
bool Executed(unsigned long, const std::string&) { return true; }
#endif

// A host serving one client, with a UDP broadcaster, that then starts a
// child process which inherits what the system lets it inherit.
class ChildStartedWhileServing : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    before_ = OpenHandles();
    server_ = StartHostServer(port_);
    ASSERT_TRUE(server_) << "no server could be started";
    ASSERT_EQ(server_->InitUdpSocket(port_), 0) << server_->LastError();  // opened only; nothing is sent
    client_ = std::make_unique<TestClient>("127.0.0.71", port_);
    ExpectEcho(*client_, "before the child");
    testing_support::ChildOptions options;
    options.inheritHandles = true;
    child_ = std::make_unique<Child>(std::vector<std::string>{HelperPath("sleeping_child"), "60"}, options);
    ASSERT_TRUE(child_->Started());
    ASSERT_TRUE(WaitUntil([&] { return Executed(child_->Id(), HelperPath("sleeping_child")); }, 10s));
  }

  void TearDown() override {
    child_.reset();  // killed
    HostServerTest::TearDown();
  }

  std::map<std::uintptr_t, HandleInfo> before_;  // before the server was made
  std::unique_ptr<TestClient> client_;
  std::unique_ptr<Child> child_;
};

// The server's handles (its sockets, and on Linux also the I/O context's
// epoll, eventfd and timerfd descriptors) are not inheritable; the check
// saw at least the listening, accepted and UDP sockets.
TEST_F(ChildStartedWhileServing, NoHandleOfTheServerIsInheritable) {
  int serverSockets = 0;
  std::string inheritable;
  for (const auto& [value, info] : OpenHandles()) {
    if (before_.count(value) != 0 || value == NativeOf(*client_)) continue;
    if (info.socket) ++serverSockets;
    if (info.inheritable) inheritable += " " + std::to_string(value) + (info.socket ? " (socket)" : "");
  }
  EXPECT_GE(serverSockets, 3);
  EXPECT_EQ(inheritable, "") << "inheritable handles made by the server";
}

// After the server is destroyed nothing holds its sockets: the client sees
// its connection closed, and a new server on the same port listens and
// serves a new client.
TEST_F(ChildStartedWhileServing, PortIsFreeOnceTheServerIsGone) {
  server_.reset();
  Host().server = nullptr;
  EXPECT_TRUE(client_->SeesClose()) << "the accepted socket is still open somewhere";

  auto again = std::make_unique<CNetServer>("127.0.0.1", port_);
  EXPECT_STREQ(again->LastError(), "");
  again->SetConnFunc(HostConn);
  again->SetDisConnFunc(HostDisConn);
  again->SetRecvFunc(HostRecv);
  Host().server = again.get();
  ASSERT_EQ(again->Start(), 0) << again->LastError();
  server_ = std::move(again);
  TestClient next("127.0.0.72", port_);
  ExpectEcho(next, "after the restart");
}

// The child holds no socket but the test client's own (which the test
// made inheritable, as asio does by default).
TEST_F(ChildStartedWhileServing, ChildHoldsNoSocketOfTheServer) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows shows no other process's handles; PortIsFreeOnceTheServerIsGone covers it there";
#else
  struct stat client {};
  ASSERT_EQ(fstat(static_cast<int>(NativeOf(*client_)), &client), 0);
  std::set<ino_t> held = SocketsOf(child_->Id());
  EXPECT_EQ(held.erase(client.st_ino), 1u) << "the child should inherit the test's own client socket";
  EXPECT_TRUE(held.empty()) << held.size() << " socket(s) of the server in the child";
#endif
}

}  // namespace
