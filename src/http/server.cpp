#include "http/server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "http/websocket.h"
#include "http/work_pool.h"

namespace ravenly::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Splits "host:port", "[v6]:port" or ":port".
std::pair<std::string, std::string> splitHostPort(const std::string& listen) {
  if (listen.starts_with('[')) {
    auto close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      throw std::runtime_error("listen tcp " + listen + ": missing port in address");
    }
    return {listen.substr(1, close - 1), listen.substr(close + 2)};
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    throw std::runtime_error("listen tcp " + listen + ": missing port in address");
  }
  return {listen.substr(0, colon), listen.substr(colon + 1)};
}

}  // namespace

class HttpSession;
class WsSession;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handler handler;
  // Cancelled when a shutdown reaches its deadline; every request context derives from it.
  Context hardStop;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  tcp::acceptor acceptor{ioc};
  std::vector<std::jthread> ioThreads;
  std::unique_ptr<WorkPool> work;
  std::atomic<bool> shuttingDown{false};

  // Guards sessions. Each entry closes its connection when asked.
  mutable std::mutex sessionsMutex;
  std::set<std::shared_ptr<void>> sessions;
  std::map<void*, std::function<void(bool force)>> closers;

  void track(const std::shared_ptr<void>& s, std::function<void(bool)> closer) {
    std::lock_guard lock(sessionsMutex);
    sessions.insert(s);
    closers[s.get()] = std::move(closer);
  }
  void untrack(void* s) {
    std::lock_guard lock(sessionsMutex);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->get() == s) {
        sessions.erase(it);
        break;
      }
    }
    closers.erase(s);
  }

  void accept();
};

// One WebSocket connection after a successful upgrade.
class WsSession : public WebSocketConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Server::Impl> server, beast::tcp_stream&& stream,
            std::shared_ptr<WebSocketHandler> handler, std::string remote)
      : server_(std::move(server)),
        ws_(std::move(stream)),
        handler_(std::move(handler)),
        remote_(std::move(remote)) {}

  void start(bhttp::request<bhttp::string_body> req) {
    server_->track(shared_from_this(), [weak = weak_from_this()](bool) {
      if (auto self = weak.lock()) self->close(1001, "server shutting down");
    });
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(ws::stream_base::decorator(
        [](ws::response_type& res) { res.set(bhttp::field::server, "ravenly"); }));
    ws_.read_message_max(1 << 20);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->open_ = true;
      self->handler_->onOpen(self);
      self->read();
    });
  }

  void send(std::string text) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (!self->open_ || self->closing_) return;
      self->outbox_.push_back(std::move(text));
      if (self->outbox_.size() == 1) self->writeNext();
    });
  }

  void close(int code, std::string reason) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      if (self->closing_ || self->finished_) return;
      self->closing_ = true;
      if (!self->open_) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      ws::close_reason why(static_cast<ws::close_code>(code), reason);
      self->ws_.async_close(why, [self](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
    });
  }

  boost::asio::any_io_executor executor() override { return ws_.get_executor(); }
  const std::string& remoteAddr() const override { return remote_; }
  void runWork(std::function<void()> task) override { server_->work->post(std::move(task)); }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->handler_->onMessage(self, std::move(text));
      self->read();
    });
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().close(ignored);
                        return;
                      }
                      self->outbox_.pop_front();
                      if (!self->outbox_.empty() && !self->closing_) self->writeNext();
                    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    open_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    handler_->onClose(shared_from_this());
    server_->untrack(this);
  }

  std::shared_ptr<Server::Impl> server_;
  ws::stream<beast::tcp_stream> ws_;
  std::shared_ptr<WebSocketHandler> handler_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;  // front is being written
  bool open_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Server::Impl> server, tcp::socket&& socket)
      : server_(std::move(server)), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }

  void start() {
    server_->track(shared_from_this(), [weak = weak_from_this()](bool force) {
      if (auto self = weak.lock()) {
        net::post(self->stream_.get_executor(), [self, force] {
          if (force || self->idle_) self->closeSocket();
        });
      }
    });
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
  }

 private:
  // Waits for the first byte of the next request (idle keep-alive timeout),
  // then reads the header under the read-header timeout.
  void awaitRequest() {
    if (server_->shuttingDown && served_ > 0) return closeSocket();
    if (buffer_.size() > 0) return readHeader();
    idle_ = true;
    stream_.expires_after(served_ == 0 ? server_->options.readHeaderTimeout
                                       : server_->options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec) return self->closeSocket();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.maxHeaderBytes));
    parser_->body_limit(server_->options.maxBodyBytes - 1);
    stream_.expires_after(server_->options.readHeaderTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    stream_.expires_never();  // no whole-request timeout: long polls and uploads may take time
    if (ec == bhttp::error::body_limit) return dispatch(true);
    if (ec == bhttp::error::header_limit) {
      return writeError(431, "431 Request Header Fields Too Large");
    }
    if (ec) {
      if (ec == beast::error::timeout || ec == net::error::eof ||
          ec == net::error::connection_reset || ec == net::error::operation_aborted) {
        return closeSocket();
      }
      return writeError(400, "400 Bad Request");
    }
    if (parser_->is_done()) return dispatch(false);
    auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                           if (ec) return self->closeSocket();
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::body_limit) return self->dispatch(true);
                        if (ec) return self->closeSocket();
                        self->dispatch(false);
                      });
  }

  void dispatch(bool bodyTooLarge) {
    auto& raw = parser_->get();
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
    for (const auto& field : raw) req->headers.add(field.name_string(), field.value());
    req->bodyTooLarge = bodyTooLarge;
    unreadBody_ = bodyTooLarge;
    if (!bodyTooLarge) req->body = std::move(raw.body());
    req->remoteAddr = remote_;
    req->ctx = server_->hardStop.withCancel();
    keepAlive_ = raw.keep_alive() && !bodyTooLarge;
    head_ = req->method == "HEAD";
    version_ = raw.version();
    if (req->isWebSocketUpgrade()) upgradeRequest_ = raw;

    watchClient(req->ctx);
    auto self = shared_from_this();
    server_->work->post([self, req] {
      auto res = std::make_shared<Response>();
      try {
        self->server_->handler(*req, *res);
      } catch (const std::exception& e) {
        // The top-level handler recovers by itself; this is the last line.
        log::error("handler panic", {{"error", e.what()}});
        *res = Response();
        res->write(500, "text/plain; charset=utf-8", "Internal error\n");
      }
      net::post(self->stream_.get_executor(), [self, res] { self->finishRequest(*res); });
    });
  }

  // While a handler runs, notice a client that hangs up so its context ends.
  void watchClient(const Context& ctx) {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), ctx](beast::error_code ec) {
          if (ec || !self->watching_) return;
          char probe;
          ssize_t n =
              ::recv(self->stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ctx.cancel();
          // n > 0: a pipelined request is waiting; it is read after this answer.
        });
  }

  void finishRequest(Response& res) {
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
    ++served_;
    if (res.upgrade && upgradeRequest_ && res.status == 0) {
      auto wsSession =
          std::make_shared<WsSession>(server_, std::move(stream_), res.upgrade, remote_);
      wsSession->start(std::move(*upgradeRequest_));
      server_->untrack(this);
      return;
    }
    upgradeRequest_.reset();
    if (res.status == 0) res.status = 200;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(version_);
    out->result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers.fields()) out->insert(k, v);
    if (!out->count(bhttp::field::date)) out->set(bhttp::field::date, httpDate());
    bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (!noBody && !res.body.empty() && !out->count(bhttp::field::content_type)) {
      out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    bool keepAlive = keepAlive_ && !server_->shuttingDown;
    out->keep_alive(keepAlive);
    if (noBody) {
      out->erase(bhttp::field::content_length);
    } else if (head_) {
      if (!out->count(bhttp::field::content_length)) {
        out->set(bhttp::field::content_length, std::to_string(res.body.size()));
      }
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    write(out, keepAlive);
  }

  void writeError(int status, std::string_view text) {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(status));
    out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out->set(bhttp::field::connection, "close");
    out->body() = std::string(text);
    out->prepare_payload();
    out->keep_alive(false);
    write(out, false);
  }

  void write(std::shared_ptr<bhttp::response<bhttp::string_body>> out, bool keepAlive) {
    bhttp::async_write(
        stream_, *out,
        [self = shared_from_this(), out, keepAlive](beast::error_code ec, std::size_t) {
          if (ec) return self->closeSocket();
          if (!keepAlive) return self->lingerThenClose();
          self->awaitRequest();
        });
  }

  // Closing while the client is still sending a body we did not read makes
  // the kernel answer with a reset, and the client may lose our answer with
  // it. Stop sending, swallow what still arrives for a bounded time, then close.
  void lingerThenClose() {
    if (!unreadBody_) return closeSocket();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    auto scratch = std::make_shared<std::array<char, 16384>>();
    drain(scratch);
  }

  void drain(std::shared_ptr<std::array<char, 16384>> scratch) {
    stream_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](
                                                       beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->closeSocket();
      self->drain(scratch);
    });
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
    server_->untrack(this);
  }

  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request<bhttp::string_body>> upgradeRequest_;
  std::string remote_;
  unsigned version_ = 11;
  static constexpr auto kLinger = std::chrono::seconds(5);
  static constexpr std::size_t kLingerBytes = 16 << 20;
  std::size_t served_ = 0;
  std::size_t drained_ = 0;
  bool unreadBody_ = false;
  bool idle_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool closed_ = false;
};

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec,
                                                                           tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
      // Out of descriptors and the like: keep accepting after a short pause.
      log::warn("http accept failed", {{"error", ec.message()}});
      auto timer = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(50));
      timer->async_wait([self, timer](beast::error_code) { self->accept(); });
      return;
    }
    if (self->shuttingDown) return;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(self, std::move(socket))->start();
    self->accept();
  });
}

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  if (impl_->options.ioThreads <= 0) {
    impl_->options.ioThreads = std::max(1u, std::thread::hardware_concurrency());
  }
  impl_->work = std::make_unique<WorkPool>(std::max(1, impl_->options.workThreads));
}

Server::~Server() {
  if (!impl_->ioThreads.empty()) shutdown(std::chrono::steady_clock::now());
  impl_->work.reset();
}

void Server::listen() {
  auto [host, port] = splitHostPort(impl_->options.listen);
  const std::string& spec = impl_->options.listen;
  std::string step = "socket";
  try {
    tcp::endpoint endpoint;
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoi(port)));
    } else {
      step = "lookup " + host;
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(host, port, tcp::resolver::passive);
      if (results.empty()) throw std::runtime_error("no address for " + host);
      endpoint = *results.begin();
      step = "socket";
    }
    auto& acceptor = impl_->acceptor;
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec && host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      ec = {};
      acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) throw beast::system_error(ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.set_option(net::socket_base::reuse_address(true));
    step = "bind";
    acceptor.bind(endpoint);
    step = "listen";
    acceptor.listen(net::socket_base::max_listen_connections);
  } catch (const beast::system_error& e) {
    std::string reason = e.code().message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    throw std::runtime_error("listen tcp " + spec + ": " + step + ": " + reason);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("listen tcp " + spec + ": invalid port");
  } catch (const std::out_of_range&) {
    throw std::runtime_error("listen tcp " + spec + ": invalid port");
  }
}

unsigned short Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::start() {
  impl_->guard.emplace(impl_->ioc.get_executor());
  impl_->accept();
  for (int i = 0; i < impl_->options.ioThreads; ++i) {
    impl_->ioThreads.emplace_back([impl = impl_] { impl->ioc.run(); });
  }
}

void Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& impl = *impl_;
  if (impl.shuttingDown.exchange(true) && impl.ioThreads.empty()) return;
  net::post(impl.ioc, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  auto closeAll = [&](bool force) {
    std::vector<std::function<void(bool)>> closers;
    {
      std::lock_guard lock(impl.sessionsMutex);
      for (auto& [k, fn] : impl.closers) closers.push_back(fn);
    }
    for (auto& fn : closers) fn(force);
  };
  closeAll(false);
  while (std::chrono::steady_clock::now() < deadline) {
    if (connectionCount() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closeAll(false);  // connections that went idle since
  }
  impl.hardStop.cancel();
  closeAll(true);
  impl.guard.reset();
  // Give forced closes a moment to run their handlers before stopping.
  auto hard = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (connectionCount() > 0 && std::chrono::steady_clock::now() < hard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl.ioc.stop();
  impl.ioThreads.clear();  // joins
  // Sessions and queued handlers hold the server state and it holds them:
  // forget the sessions and run what the forced closes left queued, so that
  // everything is released.
  {
    std::lock_guard lock(impl.sessionsMutex);
    impl.sessions.clear();
    impl.closers.clear();
  }
  impl.ioc.restart();
  impl.ioc.poll();
}

std::size_t Server::connectionCount() const {
  std::lock_guard lock(impl_->sessionsMutex);
  return impl_->sessions.size();
}

}  // namespace ravenly::http
