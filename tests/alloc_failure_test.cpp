// Allocation failures on the library's threads: with every 16th allocation
// of any thread but the test's own failing, under traffic from a few
// clients, the process goes on, Write never throws, and once allocations
// succeed again a new client is served and Stop returns. The program
// replaces the global allocation functions, so it links the library's
// objects itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServer.h"
#include "TestClient.h"

namespace {

std::atomic<int> g_failEvery{0};  // 0: nothing fails
std::atomic<unsigned> g_allocations{0};
std::atomic<long> g_failed{0};
thread_local bool t_exempt = false;  // the test's own threads never fail

bool ShouldFail() {
  const int every = g_failEvery.load(std::memory_order_relaxed);
  if (every == 0 || t_exempt) return false;
  if (g_allocations.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(every) != 0) return false;
  g_failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* Allocate(std::size_t n) {
  if (ShouldFail()) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t n) noexcept { return ShouldFail() ? nullptr : std::malloc(n != 0 ? n : 1); }

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::TestClient;

std::atomic<CNetServer*> g_server{nullptr};
std::atomic<long> g_echoes{0};
std::atomic<long> g_writeThrew{0};

void NETSERVER_STDCALL OnConn(const std::string&) {}
void NETSERVER_STDCALL OnDisConn(const std::string&) {}
void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  try {
    if (g_server.load()->Write(ip, data, len) == 0) ++g_echoes;
  } catch (...) {
    ++g_writeThrew;
  }
}

template <class F>
bool WaitUntil(F done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(AllocationFailure, LibraryThreadsGoOnAndTheServerServesAfterwards) {
  t_exempt = true;
  CNetServer server("127.0.0.1", 0);
  g_server = &server;
  server.SetConnFunc(OnConn);
  server.SetDisConnFunc(OnDisConn);
  server.SetRecvFunc(OnRecv);
  ASSERT_EQ(server.Start(), 0) << server.LastError();
  const unsigned short port = server.LocalPort();

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&stop, port, c] {
      t_exempt = true;
      try {
        TestClient client("127.0.0." + std::to_string(40 + c), port);
        for (int i = 0; !stop.load(); ++i) {
          client.Send("message " + std::to_string(i) + " of client " + std::to_string(c));
          std::string echo;
          client.Read(echo, 50ms);  // a failed allocation may lose an echo or stall the client
        }
      } catch (const std::exception&) {
        // A client the server closed.
      }
    });
  }
  ASSERT_TRUE(WaitUntil([] { return g_echoes.load() > 100; }, 10s)) << "no traffic";
  g_failEvery = 16;
  std::this_thread::sleep_for(2s);  // the failing period
  g_failEvery = 0;
  stop = true;
  for (auto& t : clients) t.join();
  std::printf("[figures] allocation failure: %ld allocations failed on the library's threads, %ld echoes\n",
              g_failed.load(), g_echoes.load());
  EXPECT_GT(g_failed.load(), 100) << "the library's threads hardly allocated";
  EXPECT_EQ(g_writeThrew.load(), 0) << "Write threw";

  TestClient fresh("127.0.0.60", port);
  fresh.Send("after the failures");
  std::string echo;
  EXPECT_TRUE(fresh.Read(echo, 10s)) << "a new client was not served";
  EXPECT_EQ(echo, "after the failures");
  server.Stop();
  g_server = nullptr;
}

}  // namespace
