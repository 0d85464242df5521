// The HTTP frame end to end: real server, real PostgreSQL.
#include "app/api/frame.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>

#include "app/api/service.h"
#include "app/api/system_routes.h"
#include "core/ids.h"
#include "http/server.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::HttpResponse;
using test::TestApp;

// Every answer carries the security headers; framing is refused outright.
void expectSecurityHeaders(const HttpResponse& r) {
  // These are non-fatal checks, so one run reports each header that is wrong and the caller still
  // goes on to its own checks. The policy is searched for one directive rather than compared
  // whole, so its other directives can change without touching this helper.
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
}

// The value that the decode endpoint fills and sends back. Its fields have different JSON types,
// so a test can send a wrong type for one of them, such as a number for name, a fraction for count
// or a string for tags. The text field carries the padding of the size test.
struct Probe {
  std::string name;
  std::string text;
  std::int64_t count = 0;
  bool flag = false;
  std::vector<std::string> tags;
};
// Boost.Describe knows just the members listed here. A field added to Probe but not to this list
// stays invisible to code that converts the struct through its description.
BOOST_DESCRIBE_STRUCT(Probe, (), (name, text, count, flag, tags))

// The frame with a few endpoints of its own, on a server in this process.
class ProbeServer {
 public:
  // `extra` may register more routes before the server starts.
  explicit ProbeServer(std::function<void(http::Router&)> extra = {}) {
    // Routes are registered on the service's router before the server is built around that service
    // below.
    auto& router = service_->router();
    if (extra) extra(router);
    // The default health check is added only when the caller brings no routes. An extra that
    // registers its own checks, as the readiness test does, then does not meet a second handler
    // for the same path.
    if (!extra) {
      router.add("GET /healthz", handle([](http::Request&, http::Response& res) {
                   respond(res, 200, json::object{{"status", "ok"}});
                 }),
                 {.run = http::Execution::Inline});
    }
    // Echoes what `decode` made of the body.
    router.add("POST /test/decode", handle([](http::Request& req, http::Response& res) {
                 // The name starts as a marker that shows whether decode touched the field: a body
                 // of null, or a null name, comes back as "keep", while a name of "a" replaces it.
                 Probe probe{.name = "keep"};
                 // A body that decode refuses has to leave by an exception, because the next
                 // statement would otherwise answer 200.
                 decode(req, probe);
                 respond(res, 200, probe);
               }));
    router.add("GET /test/escape", handle([](http::Request&, http::Response& res) {
                 // Holds the angle brackets, the ampersand and the double quote, whose escaping
                 // ErrorsAndEscaping compares byte for byte.
                 respond(res, 200, json::object{{"html", "<a href=\"x\">&</a>"}});
               }));
    router.add("GET /test/fail", handle([](http::Request&, http::Response&) {
                 // The text is a marker that the test looks for in the answer and must not find.
                 throw std::runtime_error("secret internal detail");
               }));
    router.add("GET /test/wrapped", handle([](http::Request&, http::Response&) {
                 try {
                   throw ApiError(409, test::kAlertChanged);
                 } catch (...) {
                   // Must be called inside the catch block, since it nests the exception being
                   // handled. The outer type is a plain runtime_error, so the expected 409 can
                   // come only from looking at the ApiError within; judged by the outer exception
                   // alone this would be a 500.
                   std::throw_with_nested(std::runtime_error("saving the alert"));
                 }
               }));
    // Registered without handle, so the exception passes to the server itself. That gives the
    // plain text answer that the test expects, in contrast to the error answer of /test/fail.
    router.add("GET /test/panic",
               [](http::Request&, http::Response&) { throw std::logic_error("boom"); });
    http::ServerOptions options;
    // Port 0 lets the system choose a free port, and client() asks the server which one it got.
    // Test programs can so run side by side.
    options.listen = "127.0.0.1:0";
    options.ioThreads = 2;
    // The headers are given to the server and not set by the routes, so an answer no handler
    // finished, such as the one for /test/panic, carries them too.
    options.baseHeaders = ApiService::securityHeaders();
    server_ = std::make_unique<http::Server>(options, service_);
    server_->listen();
    server_->start();
  }
  // The deadline is the present moment, so requests still running get no extra time. This runs
  // before the members are destroyed, while the service still exists.
  ~ProbeServer() { server_->shutdown(std::chrono::steady_clock::now()); }
  test::HttpClient client() { return test::HttpClient(server_->port()); }

 private:
  // Declared ahead of server_, so it exists when the constructor asks for its router, and this
  // pointer is released only after the one to the server.
  std::shared_ptr<ApiService> service_ = std::make_shared<ApiService>();
  std::unique_ptr<http::Server> server_;
};

// Holds two servers: server_ is the whole application, and probe_ has the small test endpoints.
// GoogleTest creates a new fixture for each test, so neither carries state from one test to the
// next.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    // Built here and not as a member initialiser, so that the database requirement above comes
    // first.
    server_ = std::make_unique<TestApp>();
  }
  std::unique_ptr<TestApp> server_;
  ProbeServer probe_;
};

TEST_F(FrameTest, StatusOnEmptyDatabase) {
  auto client = server_->client();
  auto r = client.get("/v1/status");
  // Fatal, because the lines below parse the body and look up members that an error answer would
  // not have.
  ASSERT_EQ(r.status, 200);
  expectSecurityHeaders(r);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  auto v = r.json().as_object();
  EXPECT_EQ(v.at("setup_required"), true);
  EXPECT_EQ(v.at("cloud_enabled"), false);
  EXPECT_EQ(v.at("version").as_string(), kVersion);
  EXPECT_EQ(v.at("min_android_version"), 1);
  // Compares the whole object, so an additional member in the peering summary fails the test as
  // well.
  EXPECT_EQ(v.at("peering"), (json::object{{"enabled", false}}));
  EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(FrameTest, DecodeEdgeCases) {
  const std::string bad = test::kBadJSON;
  const std::string one = test::kOneObject;
  // A row with an empty error expects success, and its name and count are what comes back. The
  // accepted rows show that keys match in any letter case, unknown keys are skipped and null
  // leaves a field as it was. Among the refused ones, 1.5 is not cut down to an integer, and an
  // empty body is an error although null is not. Text after a complete first value has a message
  // of its own.
  struct Case {
    std::string body;
    int status;
    std::string error;  // expected error, or empty
    std::string name;   // expected decoded name on success
    std::int64_t count = 0;
  } cases[] = {
      {R"({"name":"a","count":2})", 200, "", "a", 2},
      {R"({"NAME":"upper","Count":3})", 200, "", "upper", 3},
      {R"({"unknown":1,"name":"b"})", 200, "", "b"},
      {R"({"name":null})", 200, "", "keep"},
      {"null", 200, "", "keep"},
      {"  {\"name\":\"ws\"}  \n", 200, "", "ws"},
      {"", 400, bad},
      {"{", 400, bad},
      {R"({"name":5})", 400, bad},
      {R"({"count":1.5})", 400, bad},
      {R"({"tags":"x"})", 400, bad},
      {"[1]", 400, bad},
      {R"({"name":"a"}{"name":"b"})", 400, one},
      {R"({"name":"a"} trailing)", 400, one},
  };
  auto client = probe_.client();
  for (const auto& c : cases) {
    // The rows share the same check lines, so the body is what tells a failing row from the
    // others.
    SCOPED_TRACE(c.body);
    auto r = client.post("/test/decode", c.body);
    EXPECT_EQ(r.status, c.status);
    // Only a successful answer is an encoded Probe, so its fields are read just for those rows.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_EQ(r.json().at("name"), c.name.c_str());
      EXPECT_EQ(r.json().at("count"), c.count);
    }
  }
}

TEST_F(FrameTest, DecodeSizeLimit) {
  auto client = probe_.client();
  // Exactly at the limit still decodes; one byte more is refused.
  std::string pad(262144 - std::string(R"({"text":""})").size(), 'x');
  // The wrapper around an empty text is 11 bytes. The padding is therefore 262144 - 11 = 262133
  // characters, and the body is 262144 bytes long. The next request adds a single x inside the
  // quotes.
  auto atLimit = client.post("/test/decode", R"({"text":")" + pad + R"("})");
  EXPECT_EQ(atLimit.status, 200);
  auto over = client.post("/test/decode", R"({"text":")" + pad + R"(x"})");
  // Too long a body gets the same status and message as malformed JSON, so a client cannot tell
  // the two apart by the answer.
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), test::kBadJSON);
  // Far beyond what the server buffers: the same answer, then the connection closes.
  auto huge = probe_.client().post("/test/decode", std::string(3 << 20, ' '));
  // The body was 3145728 spaces, twelve times the decode limit. It went through a client of its
  // own, so the closed connection does not affect the one used above.
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.error(), test::kBadJSON);
}

TEST_F(FrameTest, ErrorsAndEscaping) {
  auto client = probe_.client();
  auto escaped = client.get("/test/escape");
  // The raw body is compared, since parsing it would turn the escapes back into characters and
  // hide whether they were there. The doubled backslashes belong to the C++ literal; a single one
  // is sent.
  EXPECT_EQ(escaped.body, "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"}\n");

  auto failed = client.get("/test/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), test::kInternal);
  EXPECT_EQ(failed.body.find("secret internal detail"), std::string::npos);
  expectSecurityHeaders(failed);

  auto wrapped = client.get("/test/wrapped");
  EXPECT_EQ(wrapped.status, 409);
  EXPECT_EQ(wrapped.error(), test::kAlertChanged);

  auto panic = client.get("/test/panic");
  EXPECT_EQ(panic.status, 500);
  EXPECT_EQ(panic.body, "Internal error\n");
  EXPECT_EQ(panic.header("Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(panic);
  // The process keeps serving.
  EXPECT_EQ(client.get("/healthz").status, 200);
}

TEST_F(FrameTest, RoutingFallbacks) {
  auto client = server_->client();
  // The rows show two kinds of refusal. Under /v1 a known path with the wrong method gets the same
  // 404 text as an unknown path, so POST to /v1/status is not a 405. Outside it, a method the
  // console does not serve gets 405 with an empty body.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"DELETE", "/v1/alerts", 404, "404 page not found\n"},
      {"GET", "/v1/no/such/thing", 404, "404 page not found\n"},
      {"POST", "/v1/status", 404, "404 page not found\n"},
      {"POST", "/console", 405, ""},
      {"PUT", "/", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = client.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    expectSecurityHeaders(r);
  }
  // Sent to a path that is otherwise read with GET: the status is the same, but HTTP allows no
  // body in the answer.
  auto head = client.request("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(FrameTest, StaticConsole) {
  // A console directory of the test's own.
  auto dir = std::filesystem::temp_directory_path() / ("ravenly-console-" + newID(""));
  std::filesystem::create_directories(dir / "js");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the server reads it.
  std::ofstream(dir / "index.html") << "<!doctype html><title>Ravenly</title>\n";
  std::ofstream(dir / "js" / "app.js") << "export const ok = true;\n";
  // A second application beside the fixture's own, because the directory has to be in the
  // configuration before the application is built.
  TestApp console([&](Config& c) { c.webDir = dir.string(); });
  auto client = console.client();
  auto index = client.get("/");
  ASSERT_EQ(index.status, 200);
  expectSecurityHeaders(index);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<!doctype html><title>Ravenly</title>\n");
  auto script = client.get("/js/app.js");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");

  // A console route without a file gets the application page.
  auto route = client.get("/incidents/alt_123");
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, index.body);

  auto redirect = client.get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/");

  // Sends back the time the server itself reported, so the outcome does not depend on the clock or
  // on when the file was written.
  auto notModified = client.get("/", {{"If-Modified-Since", index.header("Last-Modified")}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());

  auto range = client.get("/", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(range.status, 206);
  // Both ends of a byte range are included, so 0-4 means five bytes. The number after the slash in
  // Content-Range is the length of the whole file, not of the part.
  EXPECT_EQ(range.body, index.body.substr(0, 5));
  EXPECT_EQ(range.header("Content-Range"), "bytes 0-4/" + std::to_string(index.body.size()));

  // Dot segments, raw or escaped, never leave the directory.
  for (std::string target : {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                             "/..%2f..%2f..%2fetc%2fpasswd"}) {
    SCOPED_TRACE(target);
    // Sent as raw text, because a client library may resolve the dot segments before the request
    // leaves.
    auto answer = client.raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The status is left open: a refusal and the application page are both fine, as long as no
    // line of the password file appears.
    EXPECT_EQ(answer.find("root:"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

// Raw bytes a client library would refuse to send, each once a way in.
TEST_F(FrameTest, HostileRequestsGetSafeAnswers) {
  auto client = server_->client();
  // A request here is the request line with its headers but without the closing blank line, which
  // the loop adds together with Host and Connection. In the redirect rows the Location must remain
  // a path on this server: two leading slashes would be read as a host name, so they shrink to
  // one, and a backslash stays encoded as %5C. A query is kept in its escaped form.
  struct Case {
    std::string name;
    std::string request;
    std::string status;    // expected status line prefix
    std::string location;  // expected Location, or empty for none
  } cases[] = {
      {"header injection through a redirect",
       "GET /x%0d%0aSet-Cookie:%20ravenly_session=ses_attacker;%20Path=/// HTTP/1.1\r\n", "400",
       ""},
      {"backslash redirect off-site", "GET /%5cevil.example// HTTP/1.1\r\n", "301",
       "/%5Cevil.example/"},
      {"double slash redirect", "GET //evil.example/./ HTTP/1.1\r\n", "301", "/evil.example/"},
      {"NUL hides an extension", "GET /index.html%00.png HTTP/1.1\r\n", "400", ""},
      {"index.html with a query", "GET /a/index.html?x=%22%3E HTTP/1.1\r\n", "301", "/a/?x=%22%3E"},
      {"unknown transfer coding",
       "POST /v1/auth/logout HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n", "400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = client.raw(c.request + "Host: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    EXPECT_EQ(answer.find("ses_attacker"), std::string::npos) << answer;
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos) << answer;
    // The search includes the preceding line break, so it matches a header at the start of a line.
    auto at = answer.find("\r\nLocation: ");
    if (c.location.empty()) {
      EXPECT_EQ(at, std::string::npos) << answer;
    } else {
      // Fatal, since adding 12 to npos would wrap round to a small offset and the text taken below
      // would be meaningless.
      ASSERT_NE(at, std::string::npos) << answer;
      // The search starts 2 characters on, to skip the line break that at points to; otherwise it
      // would find that one again. The 12 below is the whole matched prefix, the line break of 2
      // and the 10 characters of the name, colon and space.
      auto end = answer.find("\r\n", at + 2);
      EXPECT_EQ(answer.substr(at + 12, end - at - 12), c.location);
      EXPECT_EQ(answer.find("<script"), std::string::npos);
    }
  }
  // A header too large for the server still carries the security headers.
  std::string large =
      client.raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n");
  // The server refuses this on the header size, before a route could add headers of its own.
  EXPECT_TRUE(large.starts_with("HTTP/1.1 431")) << large.substr(0, 100);
  EXPECT_NE(large.find("X-Frame-Options: DENY"), std::string::npos);
}

TEST(FrameLimitsTest, AStalledBodyIsCutWhileOthersAreServed) {
  RAVENLY_REQUIRE_DATABASE();
  // The configuration is left as it is. Only the read deadline is shortened to one second, which
  // keeps the wait at the end of the test short.
  TestApp server({},
                 [](http::ServerOptions& o) { o.readRequestTimeout = std::chrono::seconds(1); });
  namespace net = boost::asio;
  // This context is not run: connect, write and read_some are blocking calls that work without it.
  net::io_context ioc;
  std::vector<std::unique_ptr<net::ip::tcp::socket>> stalled;
  for (int i = 0; i < 20; ++i) {
    auto socket = std::make_unique<net::ip::tcp::socket>(ioc);
    socket->connect({net::ip::make_address("127.0.0.1"), server.port()});
    // Announces 1000 bytes but sends 8 and then stops, so the server is left waiting for the other
    // 992.
    net::write(*socket, net::buffer(std::string("POST /v1/auth/login HTTP/1.1\r\nHost: x\r\n"
                                                "Content-Length: 1000\r\n\r\n{\"email\"")));
    stalled.push_back(std::move(socket));
  }
  // The stalled connections are still held by the vector here, and an unrelated request has to be
  // answered all the same.
  EXPECT_EQ(server.client().get("/healthz").status, 200);
  // Each stalled request is closed at its deadline, not kept for ever.
  for (auto& socket : stalled) {
    char byte;
    boost::system::error_code ec;
    // Blocks until the server closes the connection. A byte received would leave ec without an
    // error and fail the check, so no answer is expected before the close. Depending on what was
    // still unread, the close can arrive as an end of stream or as a reset.
    socket->read_some(net::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  }
}

TEST(WorkerComponentTest, HealthFollowsTheWorkerLoop) {
  RAVENLY_REQUIRE_DATABASE();
  TestApp server([](Config& c) { c.component = "worker"; });
  auto client = server.client();
  auto before = client.get("/healthz");
  // No worker cycle has completed yet, and that alone makes both checks answer 503.
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.error(), "worker not progressing");
  EXPECT_EQ(client.get("/readyz").status, 503);
  // Only the two checks exist: no API, no console; another method is the router's 405.
  EXPECT_EQ(client.get("/v1/status").status, 404);
  EXPECT_EQ(client.get("/").body, "404 page not found\n");
  EXPECT_EQ(client.post("/healthz", "").status, 405);

  // One cycle, run by hand on the test's thread, is enough to turn both checks round.
  server.app().runWorkerCycle(Context());
  auto after = client.get("/healthz");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.json().at("component"), "worker");
  EXPECT_EQ(client.get("/readyz").json().at("status"), "ready");
}

TEST(SystemRoutesTest, ReadinessGivesUpOnASilentDatabase) {
  // A listener that accepts connections and never says a word.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted sockets open. If they were closed, the database client would get an error
  // at once and not the silence this test needs.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held;
  // Each completed accept starts the next one. The handler holds its own pointer to the socket,
  // which keeps it alive while the accept is pending; an error ends the chain.
  std::function<void()> acceptNext = [&] {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(ioc);
    silent.async_accept(*socket, [&, socket](boost::system::error_code ec) {
      if (ec) return;
      held.push_back(socket);
      acceptNext();
    });
  };
  // Queued before the thread starts, because run() returns immediately when there is no work.
  acceptNext();
  std::jthread acceptor([&] { ioc.run(); });
  db::Pool deadPool("postgres://x@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                    "/x?sslmode=disable");
  Config config = test::testConfig();
  // The worker is reported as alive, so a failing readiness check can only be due to the database.
  SystemRoutes system({.config = config,
                       .component = Component::All,
                       .pool = deadPool,
                       .workerAlive = [] { return true; },
                       .peeringSummary = [](const Context&) { return json::value(); }});
  // Declared after system, so it is destroyed first and its routes do not outlive the object that
  // registered them.
  ProbeServer server([&](http::Router& router) { system.registerChecks(router); });

  auto started = std::chrono::steady_clock::now();
  auto ready = server.client().get("/readyz");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.error(), "database unavailable");
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded by the 2-second deadline, not by TCP
  // An accept is still pending and would keep run() going, so without this the join in the
  // destructor of the jthread would wait without end.
  ioc.stop();
}

TEST(ApiComponentTest, HealthIgnoresTheWorker) {
  RAVENLY_REQUIRE_DATABASE();
  TestApp server([](Config& c) { c.component = "api"; });
  auto client = server.client();
  // Unlike in the worker test, no cycle has run before this request, and both checks still
  // succeed.
  EXPECT_EQ(client.get("/healthz").status, 200);
  EXPECT_EQ(client.get("/readyz").status, 200);
}

}  // namespace
}  // namespace ravenly
