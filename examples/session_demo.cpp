// Frames a few messages through a session over a loopback connection and
// prints what arrived on each side.
#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "NetServer/CNet_Session.h"

int main() {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());

  // The session echoes every message it receives.
  std::shared_ptr<CNet_Session> session;
  session = std::make_shared<CNet_Session>(acceptor.accept(), [&](const std::string& ip, std::shared_ptr<Net_Msg> m) {
    std::printf("server got %d bytes from %s: \"%.*s\"\n", m->size, ip.c_str(), m->size, m->data);
    session->Send(std::shared_ptr<Net_Msg>(Net_Msg::FromBuffer(m->data, static_cast<std::size_t>(m->size))));
  });
  session->closedCallback = [](int) { std::printf("session closed\n"); };
  session->Start();
  auto guard = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });

  const char* messages[] = {"hello", "framed", "world"};
  for (const char* text : messages) {
    unsigned char header[4];
    EncodeFrameLength(static_cast<std::uint32_t>(std::strlen(text)), header);
    asio::write(client, asio::buffer(header, 4));
    asio::write(client, asio::buffer(text, std::strlen(text)));
  }
  for (int i = 0; i < 3; ++i) {
    unsigned char header[4];
    asio::read(client, asio::buffer(header, 4));
    std::string body(DecodeFrameLength(header), '\0');
    asio::read(client, asio::buffer(&body[0], body.size()));
    std::printf("client got echo: \"%s\"\n", body.c_str());
  }
  client.close();
  guard.reset();
  ioThread.join();  // the session's read chain ends with the connection
  return 0;
}
