/*
 * Accepts TCP connections, hands each to an HttpSession, and starts and stops the I/O threads and
 * work pools behind them. The expected order is listen(), start(), then shutdown() or the
 * destructor. Everything hangs on one shared State, which the accept handler, the I/O threads and
 * the sessions keep alive through shared_ptr copies, so teardown has to break those cycles before
 * the State can be freed.
 */
#include "http/server.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "http/http_session.h"
#include "http/server_state.h"

namespace ravenly::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Splits "host:port", "[v6]:port" or ":port".
std::pair<std::string, std::string> splitHostPort(const std::string& listen) {
  if (listen.starts_with('[')) {
    auto close = listen.find(']');
    // The closing bracket must be followed directly by a colon, so "[host]" and "[host]8080" are
    // both refused.
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      throw std::runtime_error("listen tcp " + listen + ": missing port in address");
    }
    return {listen.substr(1, close - 1), listen.substr(close + 2)};
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    throw std::runtime_error("listen tcp " + listen + ": missing port in address");
  }
  // ":8080" gives an empty host, which listen() takes to mean all interfaces.
  return {listen.substr(0, colon), listen.substr(colon + 1)};
}

// A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6 addresses. Turning them back makes
// endpointText() and clientKey() give one result for a client, whichever kind of socket accepted
// it.
net::ip::address unmapped(net::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

// Every request answers the handler that was given as a plain function.
class FunctionService final : public Service {
 public:
  explicit FunctionService(Handler handler) : handler_(std::move(handler)) {}
  // The defaults put each request on the database pool with a 262144-byte body limit and a
  // 30-second deadline, so a plain handler may block.
  RouteOptions plan(Request&) override { return {}; }
  void serve(Request& req, Response& res) override { handler_(req, res); }

 private:
  Handler handler_;
};

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = unmapped(ep.address());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string clientKey(const net::ip::address& address) {
  auto addr = unmapped(address);
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  // Keeps the first 8 of the 16 bytes, the /64 network. An IPv6 client can usually choose among
  // all the addresses of its /64, so counting single addresses would not limit it.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

std::string httpDate() {
  // Formatting the date is a noticeable share of answering /healthz; it
  // changes once a second.
  thread_local std::time_t cachedSecond = 0;
  // Each thread has its own copy, so no lock is needed; it reformats on its first call in a new
  // second.
  thread_local std::string cached;
  std::time_t t = std::time(nullptr);
  if (t != cachedSecond) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSecond = t;
  }
  return cached;
}

// The connection limits are read from the member options, since opts has been moved from by then.
// This relies on State declaring options before connections.
Server::State::State(ServerOptions opts, std::shared_ptr<Service> svc)
    : options(std::move(opts)),
      service(std::move(svc)),
      connections(options.maxConnections, options.maxConnectionsPerClient) {
  // hardware_concurrency() may return 0 when the count is unknown, and without at least one thread
  // nothing would run the io_context.
  if (options.ioThreads <= 0) options.ioThreads = std::max(1u, std::thread::hardware_concurrency());
  databaseWork = std::make_unique<WorkPool>("database", std::max(1, options.databaseThreads),
                                            options.queueLimit);
  networkWork = std::make_unique<WorkPool>("network", std::max(1, options.networkThreads),
                                           options.queueLimit);
}

// Keeps one accept pending and re-arms itself from its own handler; the captured self keeps the
// State alive meanwhile. Each new socket gets its own strand, so one connection's handlers do not
// overlap although several threads run the io_context.
void Server::State::accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec,
                                                                           tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
      // Out of descriptors and the like: keep accepting after a short pause.
      log::warn("http accept failed", {{"error", ec.message()}});
      // The handler captures its own timer, because destroying it at the end of this scope would
      // cut the pause short.
      auto timer = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(50));
      timer->async_wait([self, timer](beast::error_code) { self->accept(); });
      return;
    }
    // Returning without another accept() ends the loop; the new socket closes as it goes out of
    // scope.
    if (self->shuttingDown) return;
    beast::error_code peerError;
    // The peer may already be gone and have no endpoint. The socket is then simply closed, and
    // accepting goes on.
    auto peer = socket.remote_endpoint(peerError);
    if (!peerError) {
      socket.set_option(tcp::no_delay(true), peerError);
      auto session = std::make_shared<HttpSession>(self, std::move(socket), endpointText(peer));
      if (!session->start(clientKey(peer.address()))) session->refuse();
    }
    self->accept();
  });
}

Server::Server(ServerOptions options, std::shared_ptr<Service> service)
    : state_(std::make_shared<State>(std::move(options), std::move(service))) {}

Server::Server(ServerOptions options, Handler handler)
    : Server(std::move(options), std::make_shared<FunctionService>(std::move(handler))) {}

Server::~Server() {
  // The thread list is empty if start() never ran or a shutdown has finished. Otherwise a deadline
  // of now skips the grace period and goes straight to the forced close.
  if (!state_->ioThreads.empty()) shutdown(std::chrono::steady_clock::now());
  state_->databaseWork.reset();
  state_->networkWork.reset();
  // Work that outlived the shutdown (a request cut off at the deadline) has
  // posted its completion by now; run it, so that the session it holds, and
  // the server state that session holds, are released.
  state_->connections.clear();
  state_->ioc.restart();
  state_->ioc.poll();
}

void Server::listen() {
  auto [host, port] = splitHostPort(state_->options.listen);
  const std::string& spec = state_->options.listen;
  // Names the stage in progress, from which the catch below builds texts such as "listen tcp
  // :8080: bind: address already in use".
  std::string step = "socket";
  try {
    tcp::endpoint endpoint;
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoi(port)));
    } else {
      step = "lookup " + host;
      tcp::resolver resolver(state_->ioc);
      auto results = resolver.resolve(host, port, tcp::resolver::passive);
      if (results.empty()) throw std::runtime_error("no address for " + host);
      // Only the first resolved address is bound, even when the name has several.
      endpoint = *results.begin();
      step = "socket";
    }
    auto& acceptor = state_->acceptor;
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec && host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      ec = {};
      acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) throw beast::system_error(ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
      // Has to come before bind(). Where the system defaults to IPv6 only, IPv4 clients could not
      // connect without it.
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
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

// Reports the port really bound, which matters when port 0 was asked for and the system chose one;
// 0 when the acceptor is not open.
unsigned short Server::port() const {
  beast::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// listen() must have opened the acceptor, otherwise the first accept fails and its handler gives
// up without a retry.
void Server::start() {
  // Without the guard, run() would return and end its thread whenever no work was pending.
  state_->guard.emplace(state_->ioc.get_executor());
  state_->accept();
  for (int i = 0; i < state_->options.ioThreads; ++i) {
    state_->ioThreads.emplace_back([state = state_] { state->ioc.run(); });
  }
}

// Must not be called on an I/O thread, because it joins them all.
void Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& state = *state_;
  // A repeated call returns here once an earlier one has joined the threads.
  if (state.shuttingDown.exchange(true) && state.ioThreads.empty()) return;
  net::post(state.ioc, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
  // Idle connections and those still sending their request close now;
  // running requests may finish until the deadline.
  state.connections.closeAll(false);
  while (std::chrono::steady_clock::now() < deadline) {
    if (state.connections.size() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.connections.closeAll(false);  // connections that went idle since
  }
  // Request contexts end only now, when the grace period is over or no connection is left.
  state.hardStop.cancel();
  state.connections.closeAll(true);
  state.guard.reset();
  // Give forced closes a moment to run their handlers before stopping.
  auto hard = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (state.connections.size() > 0 && std::chrono::steady_clock::now() < hard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends run() even with operations still pending, so the join below does not depend on every
  // connection having closed.
  state.ioc.stop();
  state.ioThreads.clear();  // joins
  // Sessions and queued handlers hold the server state and it holds them:
  // forget the sessions and run what the forced closes left queued, so that
  // everything is released.
  state.connections.clear();
  // A stopped io_context makes poll() return without running anything, hence restart() first. With
  // the threads joined, the leftover handlers run on the caller's thread.
  state.ioc.restart();
  state.ioc.poll();
}

std::size_t Server::connectionCount() const { return state_->connections.size(); }

}  // namespace ravenly::http
