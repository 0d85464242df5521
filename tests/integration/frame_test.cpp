// The HTTP frame end to end: real server, real PostgreSQL.
#include "app/frame.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace ravenly {
namespace {

using test::HttpResponse;
using test::TestApp;

// Checked on successes, JSON errors, plain-text errors and routing fallbacks alike, so the headers
// have to be set outside the individual handlers. The policy is compared as one exact string: a
// changed directive, or even a changed order, must be repeated here. EXPECT rather than ASSERT
// lets one run report every header that differs.
void expectSecurityHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data:; connect-src 'self' ws: wss:; frame-ancestors 'none'");
}

// Target of the decode tests, with a string, an integer, a flag and a list so that type mismatches
// can be provoked. The defaults show which members a body left untouched.
struct Probe {
  std::string name;
  std::string text;
  std::int64_t count = 0;
  bool flag = false;
  std::vector<std::string> tags;
};
// Makes the members visible to Boost.Describe reflection; one added to the struct must be added to
// this list too.
BOOST_DESCRIBE_STRUCT(Probe, (), (name, text, count, flag, tags))

class FrameTest : public ::testing::Test {
 protected:
  // Each test gets its own TestApp, and the extra routes are added before any client sends a
  // request. Routes wrapped in handle() have their exceptions turned into JSON errors; /test/panic
  // is left unwrapped so that its exception reaches the layer outside.
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    server_ = std::make_unique<TestApp>();
    // An endpoint that echoes what `decode` made of the body.
    server_->app().mux.add("POST /test/decode", handle([](http::Request& req, http::Response& res) {
                             // The preset name tells "left alone" from "overwritten with an empty
                             // string" when the body says null.
                             Probe probe{.name = "keep"};
                             decode(req, probe);
                             respond(res, 200, probe);
                           }));
    server_->app().mux.add("GET /test/escape", handle([](http::Request&, http::Response& res) {
                             respond(res, 200, json::object{{"html", "<a href=\"x\">&</a>"}});
                           }));
    server_->app().mux.add("GET /test/fail", handle([](http::Request&, http::Response&) {
                             throw std::runtime_error("secret internal detail");
                           }));
    server_->app().mux.add("GET /test/wrapped", handle([](http::Request&, http::Response&) {
                             try {
                               throw apiError(409, "Алерт изменился. Обновите карточку");
                             } catch (...) {
                               // Must be called inside the catch block, because it attaches the
                               // exception being handled, here the 409, to the new one.
                               std::throw_with_nested(std::runtime_error("saving the alert"));
                             }
                           }));
    server_->app().mux.add("GET /test/panic",
                           [](http::Request&, http::Response&) { throw std::logic_error("boom"); });
  }
  std::unique_ptr<TestApp> server_;
};

TEST_F(FrameTest, StatusOnEmptyDatabase) {
  auto client = server_->client();
  auto r = client.get("/v1/status");
  // ASSERT stops the test here, so an error answer is not parsed as a status object below.
  ASSERT_EQ(r.status, 200);
  expectSecurityHeaders(r);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  auto v = r.json().as_object();
  EXPECT_EQ(v.at("setup_required"), true);
  EXPECT_EQ(v.at("cloud_enabled"), false);
  // Compared literally, so a change of the reported version has to be made here as well.
  EXPECT_EQ(v.at("version"), "0.2.8");
  EXPECT_EQ(v.at("min_android_version"), 1);
  EXPECT_EQ(v.at("peering"), (json::object{{"enabled", false}}));
  EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(FrameTest, DecodeEdgeCases) {
  const std::string bad = "Некорректный JSON или превышен лимит 256 KiB";
  const std::string one = "Ожидается один JSON объект";
  // Field names match in any letter case, unknown fields are ignored, and null, for a field or for
  // the whole body, changes nothing. A value of the wrong type gives the general error; 1.5 counts
  // as wrong for an integer. The other message is kept for a complete first object followed by
  // anything but whitespace.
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
  auto client = server_->client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = client.post("/test/decode", c.body);
    EXPECT_EQ(r.status, c.status);
    // An empty expected error marks a row that must decode, and only then is the body read as a
    // Probe.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_EQ(r.json().at("name"), c.name.c_str());
      EXPECT_EQ(r.json().at("count"), c.count);
    }
  }
}

TEST_F(FrameTest, DecodeSizeLimit) {
  auto client = server_->client();
  // Exactly at the limit still decodes; one byte more is refused.
  std::string pad(262144 - std::string(R"({"text":""})").size(), 'x');
  // The limit covers the whole body, not the text value. The wrapper {"text":""} takes 11 bytes,
  // so the padding is 262144 - 11 = 262133 and this body is exactly 256 KiB; the extra x below
  // makes it 262145.
  auto atLimit = client.post("/test/decode", R"({"text":")" + pad + R"("})");
  EXPECT_EQ(atLimit.status, 200);
  auto over = client.post("/test/decode", R"({"text":")" + pad + R"(x"})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), "Некорректный JSON или превышен лимит 256 KiB");
  // Far beyond what the server buffers: the same answer, then the connection closes.
  auto huge = server_->client().post("/test/decode", std::string(3 << 20, ' '));
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.error(), "Некорректный JSON или превышен лимит 256 KiB");
}

TEST_F(FrameTest, ErrorsAndEscaping) {
  auto client = server_->client();
  auto escaped = client.get("/test/escape");
  EXPECT_EQ(escaped.body, "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"}\n");

  auto failed = client.get("/test/fail");
  EXPECT_EQ(failed.status, 500);
  // Comparing the whole body also proves that the exception's own text does not reach the client.
  EXPECT_EQ(failed.body, "{\"error\":\"Внутренняя ошибка сервера\"}\n");
  expectSecurityHeaders(failed);

  auto wrapped = client.get("/test/wrapped");
  // The outer exception is a plain runtime_error, which alone would give 500 as above. The 409 and
  // its message come from the nested one, so context can be added to an error without hiding its
  // status.
  EXPECT_EQ(wrapped.status, 409);
  EXPECT_EQ(wrapped.error(), "Алерт изменился. Обновите карточку");

  auto panic = client.get("/test/panic");
  EXPECT_EQ(panic.status, 500);
  // Without handle() the answer is plain text instead of the JSON error, yet it carries the same
  // security headers.
  EXPECT_EQ(panic.body, "Internal error\n");
  EXPECT_EQ(panic.header("Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(panic);
  // The process keeps serving.
  EXPECT_EQ(client.get("/healthz").status, 200);
}

TEST_F(FrameTest, RoutingFallbacks) {
  auto client = server_->client();
  // Under /v1 a known path with the wrong method is 404 with a text body, as POST /v1/status
  // shows. Console paths answer 405 with an empty body instead.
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
  auto head = client.request("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(FrameTest, StaticConsole) {
  auto client = server_->client();
  auto index = client.get("/");
  // The later checks compare against this page and reuse its Last-Modified header, so nothing
  // below makes sense without it.
  ASSERT_EQ(index.status, 200);
  expectSecurityHeaders(index);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("/v1/status"), std::string::npos);

  // A console route without a file gets the application page.
  auto route = client.get("/incidents/alt_123");
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, index.body);

  auto redirect = client.get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/");

  // Sending back the page's own timestamp must count as unchanged, so equal times give 304.
  auto notModified = client.get("/", {{"If-Modified-Since", index.header("Last-Modified")}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_TRUE(notModified.body.empty());

  // Both ends of a byte range are inclusive: 0-4 is five bytes, hence substr(0, 5).
  auto range = client.get("/", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, index.body.substr(0, 5));
  EXPECT_EQ(range.header("Content-Range"), "bytes 0-4/" + std::to_string(index.body.size()));

  // Dot segments, raw or escaped, never leave the directory.
  for (std::string target : {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                             "/..%2f..%2f..%2fetc%2fpasswd"}) {
    SCOPED_TRACE(target);
    auto answer = client.raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Only the content is judged, since the status may differ between the targets; "root:" would
    // appear if the password file had been served.
    EXPECT_EQ(answer.find("root:"), std::string::npos);
  }
}

TEST(WorkerComponentTest, HealthFollowsTheWorkerLoop) {
  RAVENLY_REQUIRE_DATABASE();
  // The component is set through the callback while the app is being built, which is why this test
  // does not use the fixture.
  TestApp server([](Config& c) { c.Component = "worker"; });
  auto client = server.client();
  auto before = client.get("/healthz");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.error(), "worker not progressing");
  EXPECT_EQ(client.get("/readyz").status, 503);
  // Only the two checks exist: no API, no console; another method is the router's 405.
  EXPECT_EQ(client.get("/v1/status").status, 404);
  EXPECT_EQ(client.get("/").body, "404 page not found\n");
  EXPECT_EQ(client.post("/healthz", "").status, 405);

  server.startWorker();
  // Waits at most 100 * 20 ms = 2 seconds for the loop to report itself alive. If it never does,
  // the status check below fails instead of the test hanging.
  for (int i = 0; i < 100 && !server.app().workerAlive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto after = client.get("/healthz");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.json().at("component"), "worker");
  EXPECT_EQ(client.get("/readyz").json().at("status"), "ready");
}

// startWorker() is not called here, yet both checks answer 200, whereas the worker component
// answers 503 in that state.
TEST(ApiComponentTest, HealthIgnoresTheWorker) {
  RAVENLY_REQUIRE_DATABASE();
  TestApp server([](Config& c) { c.Component = "api"; });
  auto client = server.client();
  EXPECT_EQ(client.get("/healthz").status, 200);
  EXPECT_EQ(client.get("/readyz").status, 200);
}

}  // namespace
}  // namespace ravenly
