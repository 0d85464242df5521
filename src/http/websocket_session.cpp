/*
 * Runs one WebSocket connection from the upgrade request on: the handshake, a read loop that feeds
 * the handler, and queued writes. send(), ping(), close() and abort() post their work to the
 * connection's strand, so the flags, queue and counters need no lock. Messages go out one at a
 * time and share a write deadline with pings. The connection ends in finish(), often because
 * drop() closed the socket and the pending read failed.
 */
#include "http/websocket_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace ravenly::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;

namespace {

// Limits on pings from the client, which the stream answers with pongs: the 51st within one window
// drops the connection.
constexpr auto kPingWindow = std::chrono::seconds(10);
constexpr int kMaxPingsPerWindow = 50;
// How long one write may take before the peer counts as gone.
constexpr auto kWriteTimeout = std::chrono::seconds(10);

}  // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<Server::State> server,
                                   beast::tcp_stream&& stream,
                                   std::shared_ptr<WebSocketHandler> handler, std::string remote,
                                   std::uint64_t id)
    : server_(std::move(server)),
      ws_(std::move(stream)),
      handler_(std::move(handler)),
      remote_(std::move(remote)),
      id_(id),
      writeTimer_(ws_.get_executor()) {}

void WebSocketSession::start(bhttp::request<bhttp::string_body> req) {
  // The weak pointer keeps the registry from holding the session alive. Repeated calls of the
  // closer are harmless, since close() ignores those after the first.
  server_->connections.replaceCloser(id_, [weak = weak_from_this()](bool) {
    if (auto self = weak.lock()) self->close(1001, "server shutting down");
  });
  // The websocket stream has timeouts of its own; one set earlier on the TCP stream would
  // otherwise keep running beside them.
  beast::get_lowest_layer(ws_).expires_never();
  // Handshake and close deadlines only; keep-alive is the handler's business
  // (it decides when to ping and how long to wait for the pong).
  ws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = ws::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.set_option(ws::stream_base::decorator(
      [](ws::response_type& res) { res.set(bhttp::field::server, "ravenly"); }));
  ws_.read_message_max(server_->options.webSocketMessageLimit);
  // The callback is stored in ws_, a member, so capturing an owning pointer would make the session
  // keep itself alive.
  ws_.control_callback([this](ws::frame_type kind, beast::string_view) { onControl(kind); });
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    // A failed handshake still reaches onClose(), so a handler may see onClose() without onOpen().
    if (ec) return self->finish();
    self->open_ = true;
    self->handler_->onOpen(self);
    self->read();
  });
}

void WebSocketSession::onControl(ws::frame_type kind) {
  if (kind == ws::frame_type::pong) {
    handler_->onPong(shared_from_this());
    return;
  }
  if (kind != ws::frame_type::ping) return;
  auto now = std::chrono::steady_clock::now();
  // The window is fixed, not sliding: the count starts again with the first ping more than 10
  // seconds after the window began.
  if (now - pingWindow_ > kPingWindow) {
    pingWindow_ = now;
    pings_ = 0;
  }
  if (++pings_ > kMaxPingsPerWindow) drop();
}

void WebSocketSession::send(std::string text) {
  // The lambda is mutable so that the text can be moved on into the queue instead of copied.
  net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    // Messages sent before the handshake is done or after closing began are discarded without
    // notice.
    if (!self->open_ || self->closing_) return;
    self->queuedBytes_ += text.size();
    // The sum includes the message being written. With the default limit of 1048576, 1000000 bytes
    // queued plus a text of 60000 make 1060000, and the reader is dropped.
    if (self->queuedBytes_ > self->server_->options.webSocketQueueLimit) {
      // A reader this far behind would only grow our memory; it reconnects
      // and fetches what it missed.
      return self->drop();
    }
    self->outbox_.push_back(std::move(text));
    if (!self->writing_) self->writeNext();
  });
}

void WebSocketSession::ping() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    // The stream allows one ping in flight, so another requested meanwhile is skipped. A ping may
    // overlap a message write and need not wait for it.
    if (!self->open_ || self->closing_ || self->pinging_) return;
    self->pinging_ = true;
    self->writeStarted();
    self->ws_.async_ping({}, [self](beast::error_code ec) {
      self->pinging_ = false;
      self->writeFinished();
      if (ec) self->drop();
    });
  });
}

void WebSocketSession::close(int code, std::string reason) {
  net::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->closing_ || self->finished_) return;
    // Set before the close frame goes out, so that send() and ping() add nothing more and the
    // write handler starts no further message.
    self->closing_ = true;
    if (!self->open_) return self->drop();
    ws::close_reason why(static_cast<ws::close_code>(code), reason);
    // A client that never answers the close is cut off after a while.
    beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(5));
    self->ws_.async_close(why, [self](beast::error_code) { self->drop(); });
  });
}

void WebSocketSession::abort() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    self->closing_ = true;
    self->drop();
  });
}

// Shares the pool and its queue limit with HTTP routes that run on the database pool.
bool WebSocketSession::runWork(std::function<void()> task) {
  return server_->databaseWork->tryPost(std::move(task));
}

void WebSocketSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->finish();
    bool text = self->ws_.got_text();
    std::string data = beast::buffers_to_string(self->buffer_.data());
    // Without this the next message would be appended to the one just delivered.
    self->buffer_.consume(self->buffer_.size());
    self->handler_->onMessage(self, std::move(data), text);
    // The next read starts after onMessage() returns, so messages reach the handler one at a time
    // and in order.
    self->read();
  });
}

void WebSocketSession::writeNext() {
  writing_ = true;
  writeStarted();
  ws_.text(true);
  // async_write does not copy the text, so it stays at the front of outbox_ until the write
  // completes.
  ws_.async_write(net::buffer(outbox_.front()),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    self->writeFinished();
                    if (ec) return self->drop();
                    self->queuedBytes_ -= self->outbox_.front().size();
                    self->outbox_.pop_front();
                    if (!self->outbox_.empty() && !self->closing_) self->writeNext();
                  });
}

void WebSocketSession::writeStarted() {
  // Counts a message write and a ping, at most two at once. Only the first arms the timer: a ping
  // starting 4 seconds into a message write leaves the deadline at second 10.
  if (writesPending_++ == 0) armWriteDeadline();
}

// If that ping finishes at second 5 with the message still pending, the deadline moves to second
// 15.
void WebSocketSession::writeFinished() {
  // The next pending write gets a full window of its own.
  if (--writesPending_ > 0) return armWriteDeadline();
  writeTimer_.cancel();
}

void WebSocketSession::armWriteDeadline() {
  // A new expiry cancels the wait already pending, whose handler then gets an error and does
  // nothing.
  writeTimer_.expires_after(kWriteTimeout);
  writeTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;  // cancelled: the write finished in time
    if (auto self = weak.lock()) self->drop();
  });
}

void WebSocketSession::drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (!open_) finish();  // no read is pending to notice
}

// Can be reached twice, for instance from drop() and then from the failed handshake; finished_
// lets onClose() and release() run once.
void WebSocketSession::finish() {
  if (finished_) return;
  finished_ = true;
  open_ = false;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  outbox_.clear();
  writeTimer_.cancel();
  handler_->onClose(shared_from_this());
  // Comes last because shutdown() watches the registry's size: the connection counts as open until
  // onClose() has returned.
  server_->connections.release(id_);
}

}  // namespace ravenly::http
