// The server's own guarantees: long-held requests never hold up others,
// a client that hangs up cancels its request, WebSocket upgrades work, and
// /readyz keeps its deadline against a database that does not answer.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "app/frame.h"
#include "http/websocket.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;

class EchoSocket : public http::WebSocketHandler {
 public:
  void onMessage(const std::shared_ptr<http::WebSocketConnection>& conn,
                 std::string text) override {
    // Database work would go to the work pool; echo it back from there.
    conn->runWork([conn, text] { conn->send("echo:" + text); });
  }
  void onClose(const std::shared_ptr<http::WebSocketConnection>&) override { closed.set_value(); }
  std::promise<void> closed;
};

TEST(ServerTest, LongHeldRequestsDoNotBlockOthers) {
  RAVENLY_REQUIRE_DATABASE();
  test::TestApp server;
  std::promise<void> release;
  auto released = release.get_future().share();
  server.app().mux.add("GET /test/hold", [released](http::Request&, http::Response& res) {
    released.wait();
    res.write(200, "text/plain", "held");
  });
  std::vector<std::future<int>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return server.client().get("/test/hold").status; }));
  }
  // While four requests are held, others are served.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(server.client().get("/healthz").status, 200);
  release.set_value();
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
}

TEST(ServerTest, ClientHangingUpCancelsItsRequest) {
  RAVENLY_REQUIRE_DATABASE();
  test::TestApp server;
  std::promise<bool> outcome;
  std::promise<void> started;
  server.app().mux.add("GET /test/wait", [&](http::Request& req, http::Response& res) {
    started.set_value();
    bool cancelled = !req.ctx.sleepFor(30s);
    outcome.set_value(cancelled);
    res.write(200, "text/plain", "done");
  });
  auto client = std::async(std::launch::async, [&] {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
    net::write(socket, net::buffer(std::string("GET /test/wait HTTP/1.1\r\nHost: x\r\n\r\n")));
    started.get_future().wait();
    socket.close();
  });
  client.get();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(ServerTest, WebSocketUpgrade) {
  RAVENLY_REQUIRE_DATABASE();
  test::TestApp server;
  auto echo = std::make_shared<EchoSocket>();
  server.app().mux.add("GET /test/ws", [echo](http::Request& req, http::Response& res) {
    if (!req.isWebSocketUpgrade()) {
      res.write(400, "text/plain", "upgrade required");
      return;
    }
    res.upgrade = echo;
  });
  net::io_context ioc;
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server.port()});
  ws.handshake("127.0.0.1", "/test/ws");
  for (std::string text : {"one", "two"}) {
    ws.write(net::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:" + text);
  }
  ws.close(beast::websocket::close_code::normal);
  EXPECT_EQ(echo->closed.get_future().wait_for(10s), std::future_status::ready);
  // A plain request to the same route is refused by the endpoint.
  EXPECT_EQ(server.client().get("/test/ws").status, 400);
}

TEST(ServerTest, ReadinessGivesUpOnASilentDatabase) {
  RAVENLY_REQUIRE_DATABASE();
  // A listener that accepts connections and never says a word.
  net::io_context ioc;
  net::ip::tcp::acceptor silent(ioc, {net::ip::make_address("127.0.0.1"), 0});
  std::vector<std::shared_ptr<net::ip::tcp::socket>> held;
  std::function<void()> acceptNext = [&] {
    auto socket = std::make_shared<net::ip::tcp::socket>(ioc);
    silent.async_accept(*socket, [&, socket](boost::system::error_code ec) {
      if (ec) return;
      held.push_back(socket);
      acceptNext();
    });
  };
  acceptNext();
  std::thread acceptor([&] { ioc.run(); });
  db::Pool deadPool("postgres://x@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                    "/x?sslmode=disable");
  test::TestApp server;
  server.app().DB = &deadPool;
  auto started = std::chrono::steady_clock::now();
  auto ready = server.client().get("/readyz");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.error(), "database unavailable");
  EXPECT_LT(took, 10s);  // bounded by the 2-second deadline, not by TCP timeouts
  server.app().DB = &server.pool();
  ioc.stop();
  acceptor.join();
}

}  // namespace
}  // namespace ravenly
