/*
 * Connects test sockets over IPv4 and collects the frames a server sends, polling against a
 * deadline so that a silent server cannot block the test.
 */
#include "support/Sockets.h"

#include <thread>

namespace testing_support {

void ConnectFrom(asio::ip::tcp::socket& socket, const std::string& ip, unsigned short port, int receiveBuffer) {
  socket.open(asio::ip::tcp::v4());
  // Comes before connect because TCP settles window scaling in the handshake.
  if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  // Port 0 lets the system pick a free source port.
  socket.bind({asio::ip::make_address_v4(ip), 0});
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
}

bool ReadFramesUntilClosed(asio::ip::tcp::socket& socket, Unframer& unframer, std::vector<std::string>& frames,
                           Clock::duration limit, asio::error_code* how) {
  // Set only when it is not, so that another thread may send on the
  // socket meanwhile.
  if (!socket.non_blocking()) socket.non_blocking(true);
  const auto deadline = Clock::now() + limit;
  std::vector<char> buffer(64 * 1024);
  // Checked before each read, so a `limit` of 0 returns false without reading.
  while (Clock::now() < deadline) {
    asio::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (ec) {  // end of file or reset
      if (how != nullptr) *how = ec;
      return true;
    }
    // One read may carry several frames or only part of one.
    unframer.Feed(buffer.data(), n, [&](const std::string& body) { frames.push_back(body); });
  }
  return false;
}

}  // namespace testing_support
