#pragma once
// One HTTP/1.1 connection: reads requests one after another under the
// header, request and idle deadlines, hands each to the service (inline or on
// a work pool), writes the answer, and becomes a WebSocket when an endpoint
// accepts an upgrade. Internal to the http module.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/server_state.h"

namespace ravenly::http {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Server::State> server, boost::asio::ip::tcp::socket&& socket,
              std::string remote);
  // Registers with the server (false: over a connection cap, already closed)
  // and starts reading.
  bool start(const std::string& client);
  // Writes the answer an endpoint gave later (Response::defer).
  // `request` numbers the connection's requests (the one it was made for).
  void finishDeferred(std::uint64_t request, Response response);
  // Answers 503 and closes, for a connection over a cap.
  void refuse();

 private:
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;
  // Closing: the answer is out (or there was none to give) and the
  // connection is half-closed, draining what the peer still sends.
  enum class Phase { Idle, Reading, Handling, Writing, Closing };

  void awaitRequest();
  void stopWaiting();
  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void dispatch(bool bodyTooLarge);
  void run(std::shared_ptr<Request> req);
  void watchClient(const Context& ctx);
  void finishRequest(Response& res);
  void writeError(int status, std::string_view text, bool retryLater = false);
  void write(std::shared_ptr<StringResponse> out, bool keepAlive);
  void closeGracefully(std::chrono::steady_clock::duration linger);
  void drain(std::shared_ptr<std::array<char, 16384>> scratch);
  void closeSocket();

  std::shared_ptr<Server::State> server_;
  boost::beast::tcp_stream stream_;
  // Ends the wait for a next request. Not the stream's own timeout, which
  // closes the socket at once: an idle connection is closed gracefully.
  boost::asio::steady_timer idleTimer_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<boost::beast::http::request<boost::beast::http::string_body>> upgradeRequest_;
  std::shared_ptr<Request> request_;        // the request being read or handled
  std::shared_ptr<PendingAnswer> pending_;  // the deferred answer being waited for
  RouteOptions plan_;
  std::string remote_;
  std::uint64_t id_ = 0;
  std::chrono::steady_clock::time_point requestDeadline_;
  unsigned version_ = 11;
  std::size_t served_ = 0;
  std::uint64_t handled_ = 0;  // requests handed to the service so far
  std::size_t drained_ = 0;
  Phase phase_ = Phase::Idle;
  bool unreadBody_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool clientGone_ = false;  // the watch saw the client hang up
  bool stopping_ = false;    // the server asked this idle connection to close
  bool closed_ = false;
};

}  // namespace ravenly::http
