#pragma once
// WebSocket connections accepted by the server. Callbacks run on the
// connection's I/O strand and must not block: database work goes to the
// work pool, and its results come back through send().
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ravenly::http {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queues a text message; safe from any thread.
  virtual void send(std::string text) = 0;
  // Starts the closing handshake with `code`; safe from any thread.
  virtual void close(int code, std::string reason = {}) = 0;
  // The connection's strand, for timers that belong to it.
  virtual boost::asio::any_io_executor executor() = 0;
  virtual const std::string& remoteAddr() const = 0;
  // Runs blocking work on the server's work pool.
  virtual void runWork(std::function<void()> task) = 0;
};

class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void onOpen(const std::shared_ptr<WebSocketConnection>& conn) {}
  virtual void onMessage(const std::shared_ptr<WebSocketConnection>& conn, std::string text) {}
  // Called once when the connection has ended, whatever the cause.
  virtual void onClose(const std::shared_ptr<WebSocketConnection>& conn) {}
};

}  // namespace ravenly::http
