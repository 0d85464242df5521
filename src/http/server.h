#pragma once
// The HTTP/1.1 and WebSocket server: Asio I/O threads for sockets, bounded
// work pools for handlers that block. No thread per connection and none per
// request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "http/router.h"

namespace ravenly::http {

// What the server serves.
class Service {
 public:
  virtual ~Service() = default;
  // Called on an I/O thread as soon as a request's header is in; must not
  // block. Says how the request runs, its largest body and its deadline.
  virtual RouteOptions plan(Request& req) = 0;
  // Answers the request: on the I/O thread for Execution::Inline, otherwise
  // on the work pool the plan names.
  virtual void serve(Request& req, Response& res) = 0;
};

struct ServerOptions {
  std::string listen = ":8080";
  int ioThreads = 0;  // 0: one per core
  // Threads for handlers that touch the database; sized from its pool.
  int databaseThreads = 16;
  // Threads for handlers that wait on other servers.
  int networkThreads = 16;
  // Requests waiting for a thread, per pool; beyond it they get 503.
  std::size_t queueLimit = 1024;
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  // Header and body of one request must arrive within this.
  std::chrono::milliseconds readRequestTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(90)};
  std::size_t maxHeaderBytes = 32768;
  // The largest body limit any route may ask for.
  std::size_t maxBodyBytes = 1048576 + 1;
  std::size_t maxConnections = 20000;
  // Per client address (an IPv6 client counts by its /64).
  std::size_t maxConnectionsPerClient = 12000;
  std::size_t webSocketMessageLimit = 65536;
  // Bytes queued for one WebSocket reader before it is disconnected.
  std::size_t webSocketQueueLimit = 1 << 20;
  // Header fields on every answer the server writes by itself (400, 431,
  // 503), so they look like every other answer.
  std::vector<std::pair<std::string, std::string>> baseHeaders;
  std::chrono::seconds retryAfter{1};
};

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<Service> service);
  // A plain handler: every request runs on the database pool with the
  // default route options.
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws std::runtime_error ("listen tcp :8080: bind:
  // address already in use") on failure.
  void listen();
  unsigned short port() const;
  // Starts the I/O threads and accepts connections; returns at once.
  void start();
  // Graceful shutdown: stops accepting; every request already read, or
  // still being read, runs and is answered with "Connection: close"; idle
  // connections are half-closed and drained (never reset, so that nothing
  // crossing them is destroyed). At `deadline` whatever is left is closed.
  // Request contexts end at the deadline, not before: a running request
  // still completes.
  void shutdown(std::chrono::steady_clock::time_point deadline);

  // Open connections (HTTP and WebSocket); for tests and diagnostics.
  std::size_t connectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ravenly::http
