// Plain blocking client sockets of a test, from an address of their own.
#pragma once

#include <asio.hpp>
#include <string>
#include <vector>

#include "support/Frames.h"
#include "support/Wait.h"

namespace testing_support {

// Opens `socket`, binds it to `ip` (127.0.0.N) and connects it to
// 127.0.0.1:`port`; a `receiveBuffer` above 0 sets the receive window
// first. Throws std::system_error when it cannot. The socket's thread.
void ConnectFrom(asio::ip::tcp::socket& socket, const std::string& ip, unsigned short port, int receiveBuffer = 0);

// Reads frames from `socket` (switched to non-blocking) into `frames`
// until the server closes the connection or `limit` passes; true when it
// closed (an end of file or a reset), and then `how`, when given, tells
// which (asio::error::eof for an orderly end). `unframer` keeps a frame cut
// at the end for the next call. The socket's thread; another thread may
// send on it meanwhile once it is non-blocking.
bool ReadFramesUntilClosed(asio::ip::tcp::socket& socket, Unframer& unframer, std::vector<std::string>& frames,
                           Clock::duration limit, asio::error_code* how = nullptr);

}  // namespace testing_support
