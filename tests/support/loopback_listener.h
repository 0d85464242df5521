#pragma once
// A listening TCP socket on 127.0.0.1 at a free port, for the test servers.

namespace ravenly::test {

struct LoopbackListener {
  int fd = -1;
  unsigned short port = 0;
};

// Throws std::runtime_error naming `who` when the socket cannot be made.
LoopbackListener listenOnLoopback(int backlog, const char* who);

}  // namespace ravenly::test
