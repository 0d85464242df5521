#pragma once
// The HTTP/1.1 and WebSocket server: Asio I/O threads for sockets, a work
// pool for handlers. No thread per connection and none per request.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "http/router.h"

namespace ravenly::http {

struct ServerOptions {
  std::string listen = ":8080";
  int ioThreads = 0;     // 0: one per core
  int workThreads = 64;  // bounds concurrent handlers, long polls included
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(90)};
  std::size_t maxHeaderBytes = 32768;
  // Bodies are buffered up to this size; a larger one reaches the handler as
  // `bodyTooLarge` and the connection closes after the answer.
  std::size_t maxBodyBytes = 1048576 + 1;
};

class Server {
 public:
  // Request contexts end when their client goes away or when shutdown
  // reaches its deadline; a shutdown does not cancel running requests.
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws std::runtime_error ("listen tcp :8080: address
  // already in use") on failure.
  void listen();
  unsigned short port() const;
  // Starts the I/O threads and accepts connections; returns at once.
  void start();
  // Graceful shutdown: stops accepting, closes idle connections, lets running
  // requests finish until `deadline`, then closes whatever is left.
  void shutdown(std::chrono::steady_clock::time_point deadline);

  // Open connections (HTTP and WebSocket); for tests and diagnostics.
  std::size_t connectionCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ravenly::http
