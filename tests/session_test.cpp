// Session framing, send queue and closing, over real loopback sockets.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "support/Frames.h"
#include "support/TestOwner.h"

using asio::ip::tcp;
using namespace std::chrono_literals;

using testing_support::Frame;

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A session on the server side of a loopback connection, with the client
// side kept as a blocking socket owned by the test.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    client_.connect(acceptor_.local_endpoint());
    client_.set_option(tcp::no_delay(true));
    accepted_ = acceptor_.accept();
  }

  // Makes the session (id 42) from the accepted socket, with or without its
  // two callbacks. Run does it with both unless a test did it first.
  void Open(bool withMessageCallback = true, bool withClosedCallback = true) {
    TestOwner::OnMessage onMessage;
    if (withMessageCallback) {
      onMessage = [this](const std::string& ip, const char* body, std::uint32_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(ip, "127.0.0.1");
        if (length > 0) {
          EXPECT_NE(body, nullptr);
        }
        received_.emplace_back(body, static_cast<std::size_t>(length));
        cond_.notify_all();
      };
    }
    TestOwner::OnEnded onClosed;
    if (withClosedCallback) {
      onClosed = [this](CNet_Session& ended) {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(ended.Id(), 42u);
        // Closed already, unless the peer only ended its sending side: then
        // the session stays open until its owner finishes it, as a server
        // does here once it has nothing more to queue.
        const std::shared_ptr<CNet_Session> session = session_weak_.lock();
        openWhenReported_ = session != nullptr && !session->IsClosed();
        if (openWhenReported_ && finishOnEnd_) session->FinishSending();
        ++closed_;
        cond_.notify_all();
      };
    }
    owner_ = std::make_unique<TestOwner>(io_, onMessage, onClosed);
    session_ = std::make_shared<CNet_Session>(std::move(accepted_), 42, *owner_);
    session_weak_ = session_;
  }

  void TearDown() override {
    if (session_) asio::post(io_, [s = std::move(session_)] { s->Close(); });
    guard_.reset();
    if (runner_.joinable()) runner_.join();
  }

  // Starts the session's read chain and the I/O thread.
  void Run() {
    if (!session_) Open();
    session_->Start();
    runner_ = std::thread([this] { io_.run(); });
  }

  void Post(std::function<void()> f) { asio::post(io_, std::move(f)); }

  bool WaitFor(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, pred);
  }

  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  int Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  void ClientSend(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }

  // Reads exactly n bytes from the client side, failing the test on timeout.
  std::string ClientRead(std::size_t n) {
    std::string out(n, '\0');
    auto done = std::async(std::launch::async, [&] { asio::read(client_, asio::buffer(&out[0], n)); });
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "timed out reading " << n << " bytes";
      client_.close();
    }
    done.get();
    return out;
  }

  // Reads frames from the client side until `count` have arrived.
  std::vector<std::string> ClientReadFrames(std::size_t count) {
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string header = ClientRead(4);
      const std::uint32_t len = DecodeFrameLength(reinterpret_cast<const unsigned char*>(header.data()));
      EXPECT_LE(len, kMaxBodySize);
      frames.push_back(ClientRead(len));
    }
    return frames;
  }

  // True when the server side closed the connection: the client reads EOF.
  bool ClientSeesEof() {
    char byte;
    asio::error_code ec;
    auto done = std::async(std::launch::async, [&] { client_.read_some(asio::buffer(&byte, 1), ec); });
    if (done.wait_for(10s) != std::future_status::ready) return false;
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  std::unique_ptr<TestOwner> owner_;  // outlives io_, which may hold the session to its end
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_};
  tcp::socket client_{io_};
  tcp::socket accepted_{io_};  // the server side until Open
  std::shared_ptr<CNet_Session> session_;
  std::weak_ptr<CNet_Session> session_weak_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> received_;
  int closed_ = 0;
  bool openWhenReported_ = false;
  bool finishOnEnd_ = true;  // the closed-callback calls FinishSending
};

struct HeaderCase {
  const char* name;
  std::string header;
  std::size_t body;  // body bytes the client sends after the header
  bool delivered;
};

class HeaderCases : public SessionTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderCases, LengthFieldDecidesBetweenDeliveryAndClose) {
  const HeaderCase& c = GetParam();
  Run();
  ClientSend(c.header + std::string(c.body, 'x'));
  if (c.delivered) {
    ASSERT_TRUE(WaitFor([&] { return received_.size() == 1; }));
    EXPECT_EQ(Received()[0], std::string(c.body, 'x'));
    // The connection stays open and the next header is read.
    ClientSend(Frame("next"));
    ASSERT_TRUE(WaitFor([&] { return received_.size() == 2; }));
    EXPECT_EQ(Received()[1], "next");
    EXPECT_EQ(Closed(), 0);
  } else {
    ASSERT_TRUE(WaitFor([&] { return closed_ == 1; }));
    EXPECT_TRUE(ClientSeesEof());
    EXPECT_TRUE(Received().empty());
    EXPECT_NE(session_->CloseTime(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Framing, HeaderCases,
                         ::testing::Values(HeaderCase{"empty", Bytes({0, 0, 0, 0}), 0, true},
                                           HeaderCase{"one", Bytes({1, 0, 0, 0}), 1, true},
                                           HeaderCase{"largest", Bytes({0x00, 0x20, 0, 0}), 8192, true},
                                           HeaderCase{"one_too_long", Bytes({0x01, 0x20, 0, 0}), 8193, false},
                                           HeaderCase{"all_ones", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 16, false},
                                           HeaderCase{"big_endian_8192", Bytes({0x00, 0x00, 0x20, 0x00}), 8192, false}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(SessionTest, FrameSplitIntoOneBytePerSegmentArrivesWhole) {
  Run();
  const std::string wire = Frame("hello, world") + Frame("");
  for (char byte : wire) {
    ClientSend(std::string(1, byte));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitFor([&] { return received_.size() == 2; }));
  EXPECT_EQ(Received(), (std::vector<std::string>{"hello, world", ""}));
}

TEST_F(SessionTest, SeveralFramesInOneSegmentArriveInOrder) {
  Run();
  std::string wire;
  std::vector<std::string> bodies;
  for (int i = 0; i < 50; ++i) {
    bodies.push_back(std::string(static_cast<std::size_t>(i * 37), static_cast<char>('a' + i % 26)));
    wire += Frame(bodies.back());
  }
  wire += Frame(std::string(8192, 'z'));
  bodies.push_back(std::string(8192, 'z'));
  ClientSend(wire);
  ASSERT_TRUE(WaitFor([&] { return received_.size() == bodies.size(); }));
  EXPECT_EQ(Received(), bodies);
}

TEST_F(SessionTest, BurstLargerThanOneReadIsDeliveredWithoutMoreTraffic) {
  // Everything is in the socket before the session reads; no later byte
  // arrives to wake it again, so it must read on until the socket is empty.
  accepted_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  std::string wire;
  for (int i = 0; i < 12; ++i) wire += Frame(std::string(8192, static_cast<char>('A' + i % 26)));
  ClientSend(wire);
  std::this_thread::sleep_for(100ms);
  Run();
  ASSERT_TRUE(WaitFor([&] { return received_.size() == 12; }));
  EXPECT_EQ(Received()[11], std::string(8192, static_cast<char>('A' + 11)));
}

// A connection that ends inside a frame delivers the complete frames before
// it and nothing of the partial one, whether the client closes or only ends
// its sending side.
struct CutCase {
  const char* name;
  std::string bytes;
  bool closeSocket;  // else the client only ends its sending side
  std::vector<std::string> delivered;
};

class CutCases : public SessionTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutCases, DisconnectInsideAFrameDeliversOnlyTheCompleteOnes) {
  const CutCase& c = GetParam();
  Run();
  ClientSend(c.bytes);
  if (c.closeSocket) {
    client_.close();
  } else {
    client_.shutdown(tcp::socket::shutdown_send);
  }
  ASSERT_TRUE(WaitFor([&] { return closed_ == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Closed(), 1);
  EXPECT_EQ(Received(), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Framing, CutCases,
                         ::testing::Values(CutCase{"half_header_then_close", Bytes({5, 0}), true, {}},
                                           CutCase{"half_body_then_shutdown",
                                                   Frame("complete") + Bytes({10, 0, 0, 0}) + "abc",
                                                   false,
                                                   {"complete"}}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// After the peer's end of file the session is reported but stays open:
// what its owner queues then still goes out, and FinishSending closes it
// once that is written.
TEST_F(SessionTest, EndOfFileKeepsTheSessionWritableUntilItsOwnerFinishes) {
  finishOnEnd_ = false;
  Run();
  ClientSend(Frame("request"));
  client_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(WaitFor([&] { return closed_ == 1; }));
  EXPECT_EQ(Received(), std::vector<std::string>{"request"});
  EXPECT_TRUE(openWhenReported_);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(session_->IsClosed()) << "closed before its owner finished it";
  Post([s = session_] {
    for (int i = 0; i < 3; ++i) s->Send(("reply " + std::to_string(i)).c_str(), 7);
    s->FinishSending();
  });
  EXPECT_EQ(ClientReadFrames(3), (std::vector<std::string>{"reply 0", "reply 1", "reply 2"}));
  EXPECT_TRUE(ClientSeesEof());
  for (int i = 0; i < 100 && !session_->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session_->IsClosed());
}

TEST_F(SessionTest, EmptyMessageCallbackStillReadsAndKeepsTheConnection) {
  Open(/*withMessageCallback=*/false);
  Run();
  ClientSend(Frame("dropped") + Frame("also dropped"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Closed(), 0);
  EXPECT_FALSE(session_->IsClosed());
  // Still served: a reply travels on the same connection.
  auto msg = std::shared_ptr<Net_Msg>(Net_Msg::FromBuffer("pong", 4));
  session_->Send(msg);
  EXPECT_EQ(ClientReadFrames(1), std::vector<std::string>{"pong"});
}

TEST_F(SessionTest, EmptyClosedCallbackClosesSilently) {
  Open(/*withMessageCallback=*/true, /*withClosedCallback=*/false);
  Run();
  client_.close();
  for (int i = 0; i < 500 && !session_->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session_->IsClosed());
  EXPECT_EQ(Closed(), 0);
}

TEST_F(SessionTest, CloseFromOutsideWhileReadIsPendingReportsExactlyOnce) {
  Run();
  Post([s = session_] {
    s->Close();
    s->Close();  // repeated close is harmless
  });
  ASSERT_TRUE(WaitFor([&] { return closed_ == 1; }));
  EXPECT_TRUE(ClientSeesEof());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Closed(), 1);
}

TEST_F(SessionTest, SendsArriveAsSeparateFramesInOrder) {
  Run();
  for (const char* body : {"first", "second", "third"}) {
    session_->Send(std::shared_ptr<Net_Msg>(Net_Msg::FromBuffer(body, std::strlen(body))));
  }
  EXPECT_EQ(ClientReadFrames(3), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(SessionTest, WireBytesOfEmptyAndLargestFrames) {
  Run();
  session_->Send(std::shared_ptr<Net_Msg>(Net_Msg::FromBuffer("", 0)));
  EXPECT_EQ(ClientRead(4), Bytes({0, 0, 0, 0}));
  const std::string big(10000, 'q');
  session_->Send(std::shared_ptr<Net_Msg>(Net_Msg::FromBuffer(big.data(), big.size())));
  EXPECT_EQ(ClientRead(4), Bytes({0x00, 0x20, 0x00, 0x00}));
  EXPECT_EQ(ClientRead(8192), std::string(8192, 'q'));
}

TEST_F(SessionTest, FullQueueDropsTheOldest) {
  // The I/O thread is not running yet, so nothing leaves the queue. Bodies
  // of different lengths, and several times more messages than fit, so the
  // queue drops far more than it keeps.
  Open();
  constexpr int kSent = 5000;
  auto body = [](int i) { return std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), '-'); };
  for (int i = 0; i < kSent; ++i) {
    const std::string b = body(i);
    session_->Send(std::shared_ptr<Net_Msg>(Net_Msg::FromBuffer(b.data(), b.size())));
  }
  EXPECT_EQ(session_->QueuedCount(), 1024u);
  Run();
  const std::vector<std::string> frames = ClientReadFrames(1024);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i], body(static_cast<int>(i) + kSent - 1024)) << i;
  }
}

TEST_F(SessionTest, SendAfterCloseWritesNothing) {
  Run();
  Post([s = session_] { s->Close(); });
  ASSERT_TRUE(WaitFor([&] { return closed_ == 1; }));
  session_->Send(std::shared_ptr<Net_Msg>(Net_Msg::FromBuffer("late", 4)));
  EXPECT_EQ(session_->QueuedCount(), 0u);
  EXPECT_TRUE(ClientSeesEof());
}

TEST_F(SessionTest, CloseReleasesTheWaitingMessagesAtOnce) {
  // Nothing leaves the queue before the I/O thread runs. A closed session
  // is kept a while before it is released; its queue must not be.
  Open();
  const std::string body(8192, 'w');
  for (int i = 0; i < 100; ++i) session_->Send(body.data(), body.size());
  EXPECT_EQ(session_->QueuedCount(), 100u);
  session_->Close();
  EXPECT_EQ(session_->QueuedCount(), 0u);
  EXPECT_TRUE(ClientSeesEof()) << "nothing queued may be written after the close";
}

TEST_F(SessionTest, PendingOperationsKeepTheSessionAlive) {
  Run();
  // Drop every owner but the pending read: the completion that arrives
  // later must still find a live session.
  std::weak_ptr<CNet_Session> weak = session_;
  Post([this] { session_.reset(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(weak.expired());
  ClientSend(Frame("still here"));
  ASSERT_TRUE(WaitFor([&] { return received_.size() == 1; }));
  EXPECT_EQ(Received()[0], "still here");
  client_.close();
  ASSERT_TRUE(WaitFor([&] { return closed_ == 1; }));
  // Once the chain has ended nothing holds the session any more.
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
