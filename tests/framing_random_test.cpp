// Randomized framing check: thousands of random frames, cut into random
// pieces on a real loopback connection, must reach the message callback
// exactly as the reference model says, and an invalid length must close
// the connection exactly where the model says.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "support/FramingModel.h"
#include "support/TestClient.h"
#include "support/TestOwner.h"

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::uint32_t Seed() {
  if (const char* fixed = std::getenv("NETSERVER_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
  return std::random_device{}();
}

struct Round {
  std::string stream;
  testing_support::FramingOutcome expected;
};

// Mostly small bodies, some large, the largest legal one now and then; an
// invalid length at the end of some rounds.
Round MakeRound(std::mt19937& rng, int frames, bool endInvalid) {
  Round round;
  std::uniform_int_distribution<int> kind(0, 99);
  for (int i = 0; i < frames; ++i) {
    const int k = kind(rng);
    const std::size_t length = k < 70 ? rng() % 65 : k < 95 ? 65 + rng() % 960 : k < 99 ? 1025 + rng() % 7167 : 8192;
    std::string body(length, '\0');
    for (char& c : body) c = static_cast<char>(rng());
    round.stream += testing_support::Frame(body);
  }
  if (endInvalid) {
    const std::uint32_t bad = 8193 + rng() % 100000;
    std::string header(4, '\0');
    EncodeFrameLength(bad, reinterpret_cast<unsigned char*>(&header[0]));
    round.stream += header + std::string(rng() % 64, 'x');  // bytes that must never be read as frames
  }
  round.expected = testing_support::ModelFraming(round.stream);
  return round;
}

TEST(FramingRandom, SessionDeliversWhatTheModelSays) {
  const std::uint32_t seed = Seed();
  std::cout << "framing seed " << seed << " (replay with NETSERVER_SEED=" << seed << ")" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  // Runs the context until the test ends, however it ends.
  struct IoThread {
    asio::io_context& io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~IoThread() {
      io.stop();
      thread.join();
    }
  } ioThread{io};

  int total = 0;
  for (int r = 0; r < 12; ++r) {
    SCOPED_TRACE("round " + std::to_string(r) + ", seed " + std::to_string(seed));
    const bool endInvalid = r % 3 == 2;
    const Round round = MakeRound(rng, 900, endInvalid);
    total += static_cast<int>(round.expected.bodies.size());

    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> got;
    bool closed = false;
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    TestOwner owner(
        io,
        [&](const std::string&, const char* body, std::uint32_t length) {
          std::lock_guard<std::mutex> lock(mutex);
          got.emplace_back(body, static_cast<std::size_t>(length));
        },
        [&](CNet_Session&) {
          std::lock_guard<std::mutex> lock(mutex);
          closed = true;
          cond.notify_all();
        });
    auto session = std::make_shared<CNet_Session>(acceptor.accept(), 1, owner);
    asio::post(io, [session] { session->Start(); });

    // Pieces of 1 to 32 bytes, with a whole burst now and then.
    asio::error_code ec;
    for (std::size_t at = 0; at < round.stream.size() && !ec;) {
      const std::size_t piece = std::min(round.stream.size() - at,
                                         rng() % 8 == 0 ? std::size_t{1} + rng() % 65536 : std::size_t{1} + rng() % 32);
      asio::write(client, asio::buffer(round.stream.data() + at, piece), ec);
      at += piece;
    }
    if (!endInvalid) client.shutdown(tcp::socket::shutdown_send, ec);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cond.wait_for(lock, 30s, [&] { return closed; }));
      ASSERT_EQ(got.size(), round.expected.bodies.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], round.expected.bodies[i]) << "frame " << i;
    }
    EXPECT_EQ(round.expected.invalid, endInvalid);
    client.close();
  }
  EXPECT_GE(total, 10000);
}

}  // namespace
