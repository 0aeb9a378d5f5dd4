// Loopback ports and client addresses.
#pragma once

#include <string>

namespace testing_support {

// A port of 127.0.0.1 that nothing listens on now (it may be taken before
// the caller binds it). Any thread.
unsigned short FreePort();

// True while something accepts connections on 127.0.0.1:`port`. Any thread.
bool Listening(unsigned short port);

// The i-th distinct loopback client address: 127.0.1.1 ... 127.0.1.250,
// 127.0.2.1 ...; the server keeps one connection per IP. `block` selects a
// third-octet range of its own (block b starts at 127.(1 + 8 b).0.0), so
// that tests in one process never share addresses.
std::string ClientIp(int i, int block = 0);

}  // namespace testing_support
