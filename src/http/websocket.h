#pragma once
// WebSocket connections accepted by the server. Callbacks run on the
// connection's strand and must not block: database work goes to the work
// pool (runWork), and its results come back through send().
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ravenly::http {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queues a text message; safe from any thread. A reader that falls so far
  // behind that its queue passes the server's limit is disconnected.
  virtual void send(std::string text) = 0;
  // Sends a ping frame; safe from any thread.
  virtual void ping() = 0;
  // Starts the closing handshake with `code`; safe from any thread.
  virtual void close(int code, std::string reason = {}) = 0;
  // Ends the connection at once, without a closing handshake: for a peer
  // that stopped answering and would never complete one. Safe from any thread.
  virtual void abort() = 0;
  // The connection's strand, for timers that belong to it.
  virtual boost::asio::any_io_executor executor() = 0;
  virtual const std::string& remoteAddr() const = 0;
  // Runs blocking work on the server's database work pool; false when its
  // queue is full and the task was not taken.
  virtual bool runWork(std::function<void()> task) = 0;
};

class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void onOpen(const std::shared_ptr<WebSocketConnection>& conn) {}
  // A complete message from the client; `text` is false for binary frames.
  virtual void onMessage(const std::shared_ptr<WebSocketConnection>& conn, std::string data,
                         bool text) {}
  // Any frame or pong from the client proves it alive.
  virtual void onPong(const std::shared_ptr<WebSocketConnection>& conn) {}
  // Called once when the connection has ended, whatever the cause.
  virtual void onClose(const std::shared_ptr<WebSocketConnection>& conn) {}
};

}  // namespace ravenly::http
