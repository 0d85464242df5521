#pragma once
// One WebSocket connection after a successful upgrade. Everything from the
// network is bounded: the size of a message, the bytes queued for a slow
// reader, the rate of pings. Internal to the http module.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "http/server_state.h"
#include "http/websocket.h"

namespace ravenly::http {

class WebSocketSession : public WebSocketConnection,
                         public std::enable_shared_from_this<WebSocketSession> {
 public:
  // Takes over the registry entry `id` of the HTTP connection it was.
  WebSocketSession(std::shared_ptr<Server::State> server, boost::beast::tcp_stream&& stream,
                   std::shared_ptr<WebSocketHandler> handler, std::string remote, std::uint64_t id);

  void start(boost::beast::http::request<boost::beast::http::string_body> req);

  void send(std::string text) override;
  void ping() override;
  void close(int code, std::string reason) override;
  void abort() override;
  boost::asio::any_io_executor executor() override { return ws_.get_executor(); }
  const std::string& remoteAddr() const override { return remote_; }
  bool runWork(std::function<void()> task) override;

 private:
  void read();
  void writeNext();
  void onControl(boost::beast::websocket::frame_type kind);
  // Every write (message or ping) must finish within the write timeout; a
  // peer that stops reading is cut off rather than holding the connection.
  void writeStarted();
  void writeFinished();
  void armWriteDeadline();
  void drop();
  void finish();

  std::shared_ptr<Server::State> server_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<WebSocketHandler> handler_;
  std::string remote_;
  std::uint64_t id_;
  boost::asio::steady_timer writeTimer_;
  int writesPending_ = 0;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;  // front is being written
  std::size_t queuedBytes_ = 0;
  // Pings received in the current window; a client that floods them is cut off.
  std::chrono::steady_clock::time_point pingWindow_{};
  int pings_ = 0;
  bool open_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace ravenly::http
