#include "http/http_session.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/log.h"
#include "http/websocket_session.h"

namespace ravenly::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// A client that stops reading our answer to a body it was still sending:
// swallow this much of it, for at most this long, so the answer is not lost
// to a connection reset.
constexpr auto kLinger = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 16 << 20;
// After the last answer (or none, for an idle connection) the client gets
// this long to see the end of the stream and close its side.
constexpr auto kCloseLinger = std::chrono::seconds(2);

// The whole answer to a connection over a cap: written without parsing
// anything, then the connection is closed.
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
    "Content-Length: 0\r\n\r\n";

// Control bytes have no place in a path; after decoding they could split a
// header or hide the rest of a file name.
bool hasControlBytes(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Transfer-Encoding other than a final "chunked" cannot be framed by us; a
// request with it is refused rather than guessed at (RFC 9112, 6.3).
bool unframeableTransferEncoding(const bhttp::request<bhttp::string_body>& raw, bool chunked) {
  return raw.find(bhttp::field::transfer_encoding) != raw.end() && !chunked;
}

// A deferred answer of one request on one connection.
class SessionAnswer final : public PendingAnswer {
 public:
  SessionAnswer(std::weak_ptr<HttpSession> session, std::shared_ptr<Server::State> server,
                net::any_io_executor strand, std::uint64_t request)
      : session_(std::move(session)),
        server_(std::move(server)),
        strand_(std::move(strand)),
        request_(request) {}

  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<net::steady_timer>(strand_, delay);
    timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
      if (!ec) fn();
    });
  }
  bool work(std::function<void()> fn) override {
    return server_->databaseWork->tryPost(std::move(fn));
  }
  void finish(Response response) override {
    if (finished_.exchange(true)) return;
    auto session = session_.lock();
    if (!session) return;
    net::post(strand_, [session, request = request_, response = std::move(response)]() mutable {
      session->finishDeferred(request, std::move(response));
    });
  }

 private:
  std::weak_ptr<HttpSession> session_;
  std::shared_ptr<Server::State> server_;
  net::any_io_executor strand_;
  std::uint64_t request_;  // which request of the connection it answers
  std::atomic<bool> finished_{false};
};

}  // namespace

HttpSession::HttpSession(std::shared_ptr<Server::State> server, tcp::socket&& socket,
                         std::string remote)
    : server_(std::move(server)),
      stream_(std::move(socket)),
      idleTimer_(stream_.get_executor()),
      remote_(std::move(remote)) {}

bool HttpSession::start(const std::string& client) {
  id_ = server_->connections.admit(client, [weak = weak_from_this()](bool force) {
    if (auto self = weak.lock()) {
      net::post(self->stream_.get_executor(), [self, force] {
        if (force) return self->closeSocket();
        // A request being read, handled or answered runs to its end and is
        // answered with "Connection: close"; an idle connection stops
        // waiting, but a request that arrived meanwhile is still served.
        if (self->phase_ == Phase::Idle) self->stopWaiting();
      });
    }
  });
  if (id_ == 0) return false;
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
  return true;
}

void HttpSession::refuse() {
  closed_ = true;  // never registered
  stream_.expires_after(std::chrono::seconds(1));
  net::async_write(stream_, net::buffer(kRefusal.data(), kRefusal.size()),
                   [self = shared_from_this()](beast::error_code, std::size_t) {
                     beast::error_code ignored;
                     self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                     self->stream_.socket().close(ignored);
                   });
}

// Waits for the first byte of the next request (idle keep-alive timeout),
// then reads the header under the read-header timeout.
void HttpSession::awaitRequest() {
  // Bytes already read are a request the client has sent: it is answered,
  // even while the server stops.
  if (buffer_.size() > 0) return readHeader();
  if (server_->shuttingDown || stopping_) return closeGracefully(kCloseLinger);
  phase_ = Phase::Idle;
  stream_.expires_never();
  idleTimer_.expires_after(served_ == 0 ? server_->options.readHeaderTimeout
                                        : server_->options.idleTimeout);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->phase_ == Phase::Idle) self->stopWaiting();
  });
  stream_.async_read_some(buffer_.prepare(8192),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->idleTimer_.cancel();
                            if (self->closed_) return;
                            // Data read together with a cancellation is still a request.
                            if (n > 0) {
                              self->buffer_.commit(n);
                              return self->readHeader();
                            }
                            if (ec == net::error::operation_aborted && self->stopping_) {
                              return self->closeGracefully(kCloseLinger);
                            }
                            self->closeSocket();
                          });
}

// Ends the wait for the next request: the pending read completes, with what
// it may have read meanwhile, and the connection is then closed gracefully.
void HttpSession::stopWaiting() {
  if (stopping_ || closed_) return;
  stopping_ = true;
  stream_.cancel();
}

void HttpSession::readHeader() {
  phase_ = Phase::Reading;
  auto now = std::chrono::steady_clock::now();
  requestDeadline_ = now + server_->options.readRequestTimeout;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->options.maxHeaderBytes));
  parser_->body_limit(server_->options.maxBodyBytes);
  stream_.expires_at(std::min(now + server_->options.readHeaderTimeout, requestDeadline_));
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(beast::error_code ec) {
  if (closed_) return;  // forced closed while the header was completing
  bool tooLarge = ec == bhttp::error::body_limit;
  if (ec == bhttp::error::header_limit) {
    return writeError(431, "431 Request Header Fields Too Large");
  }
  if (ec && !tooLarge) {
    if (ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return closeSocket();
    }
    return writeError(400, "400 Bad Request");
  }
  auto& raw = parser_->get();
  if (unframeableTransferEncoding(raw, parser_->chunked())) {
    return writeError(400, "400 Bad Request");
  }

  auto req = std::make_shared<Request>();
  req->method = std::string(raw.method_string());
  req->target = std::string(raw.target());
  std::string_view target = req->target;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) req->rawQuery = std::string(target.substr(q + 1));
  if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
    // absolute-form target: keep only the path
    auto slash = rawPath.find('/', rawPath.find("//") + 2);
    rawPath = slash == std::string_view::npos ? "/" : rawPath.substr(slash);
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded || rawPath.empty() || rawPath.front() != '/') {
    if (req->method != "OPTIONS" || rawPath != "*") return writeError(400, "400 Bad Request");
  }
  req->path = decoded.value_or("*");
  if (hasControlBytes(req->path)) return writeError(400, "400 Bad Request");
  for (const auto& field : raw) req->headers.add(field.name_string(), field.value());
  req->remoteAddr = remote_;
  request_ = req;

  try {
    plan_ = server_->service->plan(*req);
  } catch (const std::exception& e) {
    log::error("handler panic", {{"error", e.what()}});
    return writeError(500, "Internal error");
  }
  auto length = parser_->content_length();
  if (tooLarge || (length && *length > plan_.bodyLimit)) return dispatch(true);
  parser_->body_limit(plan_.bodyLimit);
  if (parser_->is_done()) return dispatch(false);
  stream_.expires_at(requestDeadline_);
  if (beast::iequals(raw[bhttp::field::expect], "100-continue")) {
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    bhttp::async_write(stream_, *cont,
                       [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                         if (ec || self->closed_) return self->closeSocket();
                         self->readBody();
                       });
    return;
  }
  readBody();
}

void HttpSession::readBody() {
  stream_.expires_at(requestDeadline_);
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      // A body completing after a forced close is never run:
                      // its answer could not be delivered.
                      if (self->closed_) return;
                      if (ec == bhttp::error::body_limit) return self->dispatch(true);
                      if (ec) return self->closeSocket();
                      self->dispatch(false);
                    });
}

void HttpSession::dispatch(bool bodyTooLarge) {
  stream_.expires_never();  // the handler's own deadline governs from here
  auto& raw = parser_->get();
  auto req = request_;
  req->bodyTooLarge = bodyTooLarge;
  unreadBody_ = bodyTooLarge;
  if (!bodyTooLarge) req->body = std::move(raw.body());
  req->ctx = server_->hardStop.withCancel();
  if (plan_.timeout.count() > 0) req->ctx = req->ctx.withTimeout(plan_.timeout);
  keepAlive_ = raw.keep_alive() && !bodyTooLarge;
  head_ = req->method == "HEAD";
  version_ = raw.version();
  if (req->isWebSocketUpgrade()) upgradeRequest_ = raw;
  run(std::move(req));
}

void HttpSession::run(std::shared_ptr<Request> req) {
  phase_ = Phase::Handling;
  // The deferred answer is known by the request it belongs to, not by the
  // object the service hands back, which may wrap it.
  auto serve = [server = server_.get(), weak = weak_from_this(), strand = stream_.get_executor(),
                request = ++handled_](Request& r) {
    Response res;
    res.deferrer = [weak, server, strand, request] {
      return std::make_shared<SessionAnswer>(weak, server->shared_from_this(), strand, request);
    };
    try {
      server->service->serve(r, res);
    } catch (const std::exception& e) {
      // The service recovers by itself; this is the last line.
      log::error("handler panic", {{"error", e.what()}});
      res = Response();
      res.write(500, "text/plain; charset=utf-8", "Internal error\n");
    }
    return res;
  };
  req->inlined = plan_.run == Execution::Inline;
  if (req->inlined) {
    Response res = serve(*req);
    if (res.pending && !res.written()) {
      pending_ = res.pending;
      return watchClient(req->ctx);
    }
    request_.reset();
    return finishRequest(res);
  }
  watchClient(req->ctx);
  auto self = shared_from_this();
  bool taken = server_->poolFor(plan_.run).tryPost([self, req, serve] {
    auto res = std::make_shared<Response>(serve(*req));
    net::post(self->stream_.get_executor(), [self, res] {
      if (res->pending && !res->written()) {
        self->pending_ = res->pending;  // the endpoint answers later
        if (self->clientGone_) self->closeSocket();
        return;
      }
      self->request_.reset();
      self->finishRequest(*res);
    });
  });
  if (!taken) {
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    request_.reset();
    Response busy;
    busy.headers.set("Retry-After", std::to_string(server_->options.retryAfter.count()));
    busy.write(503, "text/plain; charset=utf-8", "503 Service Unavailable\n");
    finishRequest(busy);
  }
}

void HttpSession::finishDeferred(std::uint64_t request, Response response) {
  // Only the answer this request still waits for; a late one after the
  // connection closed or the endpoint already answered is dropped.
  if (closed_ || phase_ != Phase::Handling || !pending_ || request != handled_) return;
  pending_.reset();
  request_.reset();
  response.pending.reset();
  finishRequest(response);
}

// While a handler runs, notice a client that hangs up so its context ends.
void HttpSession::watchClient(const Context& ctx) {
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                                       ctx](beast::error_code ec) {
    if (ec || !self->watching_) return;
    char probe;
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ctx.cancel();
      // A deferred answer may never come once its client is gone (the
      // endpoint is free to stop): nothing is left to wait for.
      self->clientGone_ = true;
      if (self->pending_) self->closeSocket();
    }
    // n > 0: a pipelined request is waiting; it is read after this answer.
  });
}

void HttpSession::finishRequest(Response& res) {
  if (watching_) {
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
  }
  ++served_;
  if (res.upgrade && upgradeRequest_ && res.status == 0) {
    auto ws =
        std::make_shared<WebSocketSession>(server_, std::move(stream_), res.upgrade, remote_, id_);
    id_ = 0;  // the registry entry now belongs to the WebSocket
    closed_ = true;
    ws->start(std::move(*upgradeRequest_));
    return;
  }
  upgradeRequest_.reset();
  if (res.status == 0) res.status = 200;
  auto out = std::make_shared<StringResponse>();
  out->version(version_);
  out->result(static_cast<unsigned>(res.status));
  for (const auto& [k, v] : res.headers.fields()) out->insert(k, v);
  if (out->find(bhttp::field::date) == out->end()) out->set(bhttp::field::date, httpDate());
  bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!noBody && !res.body.empty() && out->find(bhttp::field::content_type) == out->end()) {
    out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  bool keepAlive = keepAlive_ && !server_->shuttingDown;
  out->keep_alive(keepAlive);
  if (noBody) {
    out->erase(bhttp::field::content_length);
  } else if (head_) {
    if (out->find(bhttp::field::content_length) == out->end()) {
      out->set(bhttp::field::content_length, std::to_string(res.body.size()));
    }
  } else {
    out->body() = std::move(res.body);
    out->prepare_payload();
  }
  write(out, keepAlive);
}

void HttpSession::writeError(int status, std::string_view text, bool retryLater) {
  auto out = std::make_shared<StringResponse>();
  out->version(11);
  out->result(static_cast<unsigned>(status));
  for (const auto& [k, v] : server_->options.baseHeaders) out->set(k, v);
  out->set(bhttp::field::date, httpDate());
  out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out->set(bhttp::field::connection, "close");
  if (retryLater) {
    out->set(bhttp::field::retry_after, std::to_string(server_->options.retryAfter.count()));
  }
  out->body() = std::string(text) + "\n";
  out->prepare_payload();
  out->keep_alive(false);
  write(out, false);
}

void HttpSession::write(std::shared_ptr<StringResponse> out, bool keepAlive) {
  phase_ = Phase::Writing;
  // A client that stops reading cannot hold the connection for ever.
  stream_.expires_after(server_->options.idleTimeout);
  bhttp::async_write(
      stream_, *out,
      [self = shared_from_this(), out, keepAlive](beast::error_code ec, std::size_t) {
        if (ec) return self->closeSocket();
        if (!keepAlive) return self->closeGracefully(self->unreadBody_ ? kLinger : kCloseLinger);
        self->awaitRequest();
      });
}

// Closing a socket that still holds unread bytes (a body we did not read,
// a request that crossed our last answer) makes the kernel send a reset,
// and the client may lose our answer with it. Stop sending instead, swallow
// what still arrives until the client closes too or `linger` passes, then
// close.
void HttpSession::closeGracefully(std::chrono::steady_clock::duration linger) {
  if (closed_) return;
  phase_ = Phase::Closing;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(linger);
  drain(std::make_shared<std::array<char, 16384>>());
}

void HttpSession::drain(std::shared_ptr<std::array<char, 16384>> scratch) {
  stream_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](
                                                     beast::error_code ec, std::size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > kLingerBytes) return self->closeSocket();
    self->drain(scratch);
  });
}

void HttpSession::closeSocket() {
  if (closed_) return;
  closed_ = true;
  idleTimer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
  if (request_) request_->ctx.cancel();
  pending_.reset();
  if (id_ != 0) server_->connections.release(id_);
  id_ = 0;
}

}  // namespace ravenly::http
