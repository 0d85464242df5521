// The server's own guarantees: long-held requests never hold up others, a
// client that hangs up cancels its request, a full work queue answers 503
// and recovers, a stop answers every request it ran, WebSocket upgrades work
// and a reader that falls behind is cut off while others keep receiving.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "http/websocket.h"
#include "support/http_client.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;

// A server in this process whose routes a test adds before starting it.
class RouterServer {
 public:
  // Passes everything on to the server's own pending answer, the way a
  // service that observes deferred answers wraps it.
  class WrappedAnswer final : public http::PendingAnswer {
   public:
    explicit WrappedAnswer(std::shared_ptr<http::PendingAnswer> inner) : inner_(std::move(inner)) {}
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
      inner_->after(delay, std::move(fn));
    }
    bool work(std::function<void()> fn) override { return inner_->work(std::move(fn)); }
    void finish(http::Response response) override { inner_->finish(std::move(response)); }

   private:
    std::shared_ptr<http::PendingAnswer> inner_;
  };

  class Service final : public http::Service {
   public:
    http::Router router;
    bool wrapDeferred = false;
    http::RouteOptions plan(http::Request& req) override { return router.resolve(req); }
    void serve(http::Request& req, http::Response& res) override {
      if (wrapDeferred && res.deferrer) {
        res.deferrer = [inner = std::move(res.deferrer)] {
          return std::make_shared<WrappedAnswer>(inner());
        };
      }
      router.dispatch(req, res);
    }
  };

  http::Router& router() { return service_->router; }
  void wrapDeferredAnswers() { service_->wrapDeferred = true; }
  http::ServerOptions& options() { return options_; }
  void start() {
    options_.listen = "127.0.0.1:0";
    options_.ioThreads = 2;
    server_ = std::make_unique<http::Server>(options_, service_);
    server_->listen();
    server_->start();
  }
  ~RouterServer() {
    if (server_) server_->shutdown(std::chrono::steady_clock::now() + 2s);
  }
  unsigned short port() const { return server_->port(); }
  test::HttpClient client() { return test::HttpClient(port()); }
  http::Server& server() { return *server_; }

 private:
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
  http::ServerOptions options_;
  std::unique_ptr<http::Server> server_;
};

void ok(http::Request&, http::Response& res) { res.write(200, "text/plain", "ok"); }

TEST(ServerTest, LongHeldRequestsDoNotBlockOthers) {
  RouterServer server;
  std::promise<void> release;
  auto released = release.get_future().share();
  server.router().add("GET /hold", [released](http::Request&, http::Response& res) {
    released.wait();
    res.write(200, "text/plain", "held");
  });
  server.router().add("GET /quick", ok);
  server.router().add("GET /inline", ok, {.run = http::Execution::Inline});
  server.options().databaseThreads = 8;
  server.start();
  std::vector<std::future<int>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return server.client().get("/hold").status; }));
  }
  // While four requests are held, others are served, inline or on the pool.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(server.client().get("/inline").status, 200);
    EXPECT_EQ(server.client().get("/quick").status, 200);
  }
  release.set_value();
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
}

TEST(ServerTest, FullQueueAnswers503ThenRecovers) {
  RouterServer server;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto running = std::make_shared<std::atomic<int>>(0);
  server.router().add("GET /hold", [released, running](http::Request&, http::Response& res) {
    ++*running;
    released.wait();
    res.write(200, "text/plain", "held");
  });
  server.router().add("GET /inline", ok, {.run = http::Execution::Inline});
  server.options().databaseThreads = 1;
  server.options().queueLimit = 1;
  server.start();
  // One request runs; of the next two, one waits in the queue and the other
  // finds it full. The first must be running before they come, or both
  // could find the queue holding it.
  std::vector<std::future<test::HttpResponse>> requests;
  auto hold = [&] { return server.client().get("/hold"); };
  requests.push_back(std::async(std::launch::async, hold));
  while (running->load() == 0) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 2; ++i) requests.push_back(std::async(std::launch::async, hold));
  std::optional<test::HttpResponse> refused;
  for (int spins = 0; !refused && spins < 1000; ++spins) {
    for (auto& r : requests) {
      if (r.valid() && r.wait_for(10ms) == std::future_status::ready) refused = r.get();
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Retry-After"), "1");
  // Requests that never wait for a thread are still answered.
  EXPECT_EQ(server.client().get("/inline").status, 200);
  release.set_value();
  for (auto& r : requests) {
    if (r.valid()) {
      EXPECT_EQ(r.get().status, 200);
    }
  }
  EXPECT_EQ(server.client().get("/hold").status, 200);  // recovered
}

TEST(ServerTest, ClientHangingUpCancelsItsRequest) {
  RouterServer server;
  std::promise<bool> outcome;
  std::promise<void> started;
  server.router().add("GET /wait", [&](http::Request& req, http::Response& res) {
    started.set_value();
    bool cancelled = !req.ctx.sleepFor(30s);
    outcome.set_value(cancelled);
    res.write(200, "text/plain", "done");
  });
  server.start();
  auto client = std::async(std::launch::async, [&] {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
    net::write(socket, net::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
    started.get_future().wait();
    socket.close();
  });
  client.get();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(ServerTest, ADeferredAnswerHoldsNoThreadWhileItWaits) {
  RouterServer server;
  // Answers after three timer ticks, re-checking on the work pool each time,
  // the way a long poll does.
  server.router().add("GET /later", [](http::Request& req, http::Response& res) {
    auto pending = res.defer();
    auto ticks = std::make_shared<int>(0);
    auto step = std::make_shared<std::function<void()>>();
    *step = [pending, ticks, step, ctx = req.ctx] {
      if (ctx.done()) return;
      if (++*ticks == 3) {
        http::Response answer;
        answer.write(200, "text/plain", "ticks:" + std::to_string(*ticks));
        pending->finish(std::move(answer));
        *step = nullptr;  // ends the cycle of references
        return;
      }
      pending->after(20ms, [pending, step] { pending->work(*step); });
    };
    (*step)();
  });
  server.router().add("GET /quick", ok);
  // One thread for handlers: deferred answers must not occupy it.
  server.options().databaseThreads = 1;
  server.start();
  std::vector<std::future<test::HttpResponse>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return server.client().get("/later"); }));
  }
  EXPECT_EQ(server.client().get("/quick").status, 200);
  for (auto& w : waiting) {
    auto r = w.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ticks:3");
  }
}

// A long poll answered some time later, through whatever the service wraps
// around the server's pending answer.
void answerLater(http::Request&, http::Response& res) {
  auto pending = res.defer();
  pending->after(20ms, [pending] {
    http::Response answer;
    answer.write(200, "text/plain", "later");
    pending->finish(std::move(answer));
  });
}

TEST(ServerTest, ADeferredAnswerPassedThroughAWrapperIsDelivered) {
  RouterServer server;
  server.router().add("GET /later", answerLater);
  server.wrapDeferredAnswers();
  server.start();
  test::HttpClient client = server.client();
  for (int i = 0; i < 3; ++i) {  // one connection, one request after another
    auto r = client.get("/later");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "later");
  }
}

TEST(ServerTest, AClientLeavingADeferredAnswerFreesItsConnection) {
  RouterServer server;
  std::promise<void> started;
  // Never answers once the caller has gone, as a long poll may.
  server.router().add("GET /poll", [&](http::Request&, http::Response& res) {
    res.defer();
    started.set_value();
  });
  server.start();
  {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
    net::write(socket, net::buffer(std::string("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n")));
    started.get_future().wait();
    EXPECT_EQ(server.server().connectionCount(), 1u);
  }
  // The connection is closed as soon as the server notices, not kept until
  // shutdown.
  for (int i = 0; i < 100 && server.server().connectionCount() > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.server().connectionCount(), 0u);
}

class EchoSocket : public http::WebSocketHandler {
 public:
  void onMessage(const std::shared_ptr<http::WebSocketConnection>& conn, std::string text,
                 bool) override {
    // Database work would go to the work pool; echo it back from there.
    conn->runWork([conn, text] { conn->send("echo:" + text); });
  }
  void onClose(const std::shared_ptr<http::WebSocketConnection>&) override { closed.set_value(); }
  std::promise<void> closed;
};

TEST(ServerTest, WebSocketUpgrade) {
  RouterServer server;
  auto echo = std::make_shared<EchoSocket>();
  server.router().add("GET /ws", [echo](http::Request& req, http::Response& res) {
    if (!req.isWebSocketUpgrade()) {
      res.write(400, "text/plain", "upgrade required");
      return;
    }
    res.upgrade = echo;
  });
  server.start();
  net::io_context ioc;
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server.port()});
  ws.handshake("127.0.0.1", "/ws");
  for (std::string text : {"one", "two"}) {
    ws.write(net::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:" + text);
  }
  ws.close(beast::websocket::close_code::normal);
  EXPECT_EQ(echo->closed.get_future().wait_for(10s), std::future_status::ready);
  // A plain request to the same route is refused by the endpoint.
  EXPECT_EQ(server.client().get("/ws").status, 400);
}

// Sends every connection the same stream of messages until told to stop.
class Broadcast : public http::WebSocketHandler {
 public:
  void onOpen(const std::shared_ptr<http::WebSocketConnection>& conn) override {
    std::lock_guard lock(mutex);
    open.push_back(conn);
  }
  void onClose(const std::shared_ptr<http::WebSocketConnection>& conn) override {
    std::lock_guard lock(mutex);
    ++closed;
    // A closed connection is forgotten: the handler holding its sessions
    // while they hold the handler would keep both alive for ever.
    std::erase(open, conn);
  }
  void send(const std::string& text) {
    std::lock_guard lock(mutex);
    for (auto& c : open) c->send(text);
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<http::WebSocketConnection>> open;
  int closed = 0;
};

TEST(ServerTest, ASlowReaderIsDisconnectedWhileAFastOneKeepsReceiving) {
  RouterServer server;
  auto broadcast = std::make_shared<Broadcast>();
  server.router().add(
      "GET /ws", [broadcast](http::Request&, http::Response& res) { res.upgrade = broadcast; });
  server.options().webSocketQueueLimit = 256 << 10;
  server.start();

  net::io_context ioc;
  auto connect = [&](bool smallWindow) {
    auto ws = std::make_unique<beast::websocket::stream<net::ip::tcp::socket>>(ioc);
    ws->next_layer().open(net::ip::tcp::v4());
    // A small receive window, so the slow reader's backlog builds up in the
    // server's queue rather than in kernel buffers.
    if (smallWindow) ws->next_layer().set_option(net::socket_base::receive_buffer_size(4096));
    ws->next_layer().connect({net::ip::make_address("127.0.0.1"), server.port()});
    ws->handshake("127.0.0.1", "/ws");
    return ws;
  };
  auto fast = connect(false);
  auto slow = connect(true);  // never reads
  while (true) {
    std::lock_guard lock(broadcast->mutex);
    if (broadcast->open.size() == 2) break;
  }

  const std::string chunk(16 << 10, 'x');
  std::size_t received = 0;
  for (int i = 0; i < 400; ++i) {
    broadcast->send(chunk);
    beast::flat_buffer buffer;
    fast->read(buffer);
    received += buffer.size();
  }
  EXPECT_EQ(received, 400 * chunk.size());
  {
    std::lock_guard lock(broadcast->mutex);
    EXPECT_EQ(broadcast->closed, 1) << "the slow reader was cut off, the fast one was not";
  }
  // The slow reader finds its connection gone once it finally reads.
  beast::error_code ec;
  for (int i = 0; i < 1000 && !ec; ++i) {
    beast::flat_buffer buffer;
    slow->read(buffer, ec);
  }
  EXPECT_TRUE(ec);
}

// A client that posts one request after another on one keep-alive
// connection, counting the answers it gets, until the server stops taking
// connections. Any failure on a connection (reset, end of stream, a cut-off
// answer) is a request without an answer; the client then reconnects.
int postUntilRefused(unsigned short port, int limit) {
  int answered = 0;
  net::io_context ioc;
  const std::string request =
      "POST /event HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  for (int sent = 0; sent < limit;) {
    net::ip::tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) break;
    beast::flat_buffer buffer;
    while (sent < limit) {
      ++sent;
      net::write(socket, net::buffer(request), ec);
      if (ec) break;
      beast::http::response<beast::http::string_body> res;
      beast::http::read(socket, buffer, res, ec);
      if (ec) break;
      if (res.result_int() == 202) ++answered;
      if (!res.keep_alive()) break;
    }
  }
  return answered;
}

// Stopping the server while clients keep posting on keep-alive connections
// never runs a request whose answer is then lost: a retrying sender would
// count it twice, and one that does not retry would think it lost. The stop
// comes at a different moment in each round, so that it meets connections
// idle, mid-request and mid-answer.
TEST(ServerTest, AStopAnswersEveryRequestItRan) {
  constexpr int kRounds = 24;
  constexpr int kClients = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ran{0};
    RouterServer server;
    server.router().add("POST /event", [&](http::Request&, http::Response& res) {
      ++ran;
      res.write(202, "application/json", "{}");
    });
    server.start();
    std::vector<std::future<int>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::async(
          std::launch::async, [port = server.port()] { return postUntilRefused(port, 5000); }));
    }
    // The clients are under way once one request has run (on a busy
    // machine their threads can start later than any fixed delay); from
    // there the moment of the stop varies. Nothing waits on time passing.
    const auto started = std::chrono::steady_clock::now();
    while (ran.load() == 0 && std::chrono::steady_clock::now() - started < 10s) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 8 * 3));
    server.server().shutdown(std::chrono::steady_clock::now() + 5s);
    int answered = 0;
    for (auto& client : clients) answered += client.get();
    EXPECT_EQ(answered, ran.load()) << "round " << round;
    EXPECT_GT(ran.load(), 0) << "round " << round;
  }
}

TEST(ServerTest, ConnectionsOverTheCapAreRefusedWhileOthersAreServed) {
  RouterServer server;
  server.router().add("GET /inline", ok, {.run = http::Execution::Inline});
  server.options().maxConnectionsPerClient = 3;
  server.start();
  std::vector<std::unique_ptr<test::HttpClient>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<test::HttpClient>(server.port()));
    EXPECT_EQ(kept.back()->get("/inline").status, 200);
  }
  auto refused = server.client().raw("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  for (auto& client : kept) EXPECT_EQ(client->get("/inline").status, 200);
  kept.pop_back();  // a place frees up
  for (int i = 0; i < 100 && server.server().connectionCount() > 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.client().get("/inline").status, 200);
}

}  // namespace
}  // namespace ravenly
