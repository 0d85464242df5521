// Router matching, path cleaning and the pool URL parser.
#include <gtest/gtest.h>

#include "app/rate_limiter.h"
#include "db/pool.h"
#include "http/router.h"

namespace ravenly {
namespace {

// Runs one request through the router without a socket. The path is decoded and ends before any
// '?', while target keeps the raw text; without a '?', npos makes substr take the whole target.
// The decoded result is dereferenced unchecked, so pass only targets that decode.
http::Response dispatch(const http::Router& router, std::string method, std::string target,
                        std::string* pattern = nullptr, std::string* id = nullptr) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  auto q = target.find('?');
  req.path = *http::percentDecode(target.substr(0, q));
  http::Response res;
  router.dispatch(req, res);
  if (pattern) *pattern = req.pattern;
  if (id) *id = std::string(req.param("id"));
  return res;
}

TEST(RouterTest, MostSpecificRouteThatAcceptsTheMethod) {
  http::Router router;
  auto ok = [](http::Request&, http::Response& res) { res.write(200, "", ""); };
  for (const char* p :
       {"GET /v1/invites", "POST /v1/invites/inspect", "DELETE /v1/invites/{id}",
        "POST /v1/sources/{id}/rotate", "GET /v1/sources/{id}/alertmanager", "GET /healthz"}) {
    router.add(p, ok);
  }
  // The literal inspect route takes only POST, so DELETE on that path falls to {id} with the id
  // "inspect". In a%2Fb the encoded slash stays inside one segment; split after decoding, the path
  // would have one segment too many for the route. A known path with the wrong method gives 405,
  // an unknown path 404.
  struct Case {
    std::string method, target;
    int status;
    std::string pattern, id;
  } cases[] = {
      {"POST", "/v1/invites/inspect", 200, "POST /v1/invites/inspect", ""},
      {"DELETE", "/v1/invites/inspect", 200, "DELETE /v1/invites/{id}", "inspect"},
      {"DELETE", "/v1/invites/invite_1", 200, "DELETE /v1/invites/{id}", "invite_1"},
      {"POST", "/v1/sources/a%2Fb/rotate", 200, "POST /v1/sources/{id}/rotate", "a/b"},
      {"HEAD", "/healthz", 200, "GET /healthz", ""},
      {"POST", "/healthz", 405, "", ""},
      {"GET", "/v1/invites/", 404, "", ""},  // a wildcard never matches an empty segment
      {"GET", "/v1/sources//alertmanager", 301, "", ""},
      {"GET", "/nothing", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string pattern, id;
    auto res = dispatch(router, c.method, c.target, &pattern, &id);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(pattern, c.pattern);
    EXPECT_EQ(id, c.id);
  }
  // A GET route answers HEAD as well, so Allow names both.
  EXPECT_EQ(dispatch(router, "PUT", "/healthz").headers.get("Allow"), "GET, HEAD");
  EXPECT_THROW(router.add("GET /healthz", ok), std::invalid_argument);
}

TEST(RouterTest, CatchAllTakesEverythingElse) {
  http::Router router;
  router.add("GET /healthz", [](http::Request&, http::Response& res) { res.write(200, "", ""); });
  // A pattern without a method takes any method, so POST /healthz lands here. Status 299 tells the
  // two handlers apart.
  router.add("/", [](http::Request&, http::Response& res) { res.write(299, "", ""); });
  EXPECT_EQ(dispatch(router, "POST", "/healthz").status, 299);  // not 405
  EXPECT_EQ(dispatch(router, "GET", "/x/y").status, 299);
}

TEST(RouterTest, CleanPath) {
  // Going up stops at the root: in /a/../../b the first .. removes a, the second finds nothing
  // left, and /b remains. A trailing slash is kept, and a final .. leaves one, so /a/b/.. becomes
  // /a/.
  struct Case {
    std::string in, out;
  } cases[] = {{"/", "/"},         {"/a/b", "/a/b"},     {"/a/../../b", "/b"}, {"/../..", "/"},
               {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/b/..", "/a/"},   {"", "/"}};
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
}

TEST(PoolURLTest, PoolSettingsAreTakenAndUnknownParametersDropped) {
  auto [conninfo, options] = db::parsePoolURL(
      "postgres://u:p@127.0.0.1:5432/db?sslmode=disable&pool_max_conns=7&pool_max_conn_lifetime="
      "1h30m&application_name=x&made_up=1");
  EXPECT_EQ(options.maxConns, 7);
  EXPECT_EQ(options.maxLifetime, std::chrono::minutes(90));
  EXPECT_NE(conninfo.find("sslmode=disable"), std::string::npos);
  EXPECT_NE(conninfo.find("application_name=x"), std::string::npos);
  EXPECT_EQ(conninfo.find("pool_"), std::string::npos);
  EXPECT_EQ(conninfo.find("made_up"), std::string::npos);
  EXPECT_GT(db::parsePoolURL("postgres://h/db").second.maxConns, 0);
  EXPECT_THROW(db::parsePoolURL("postgres://h/db?pool_max_conns=zero"), db::Error);
  auto [kv, kvOptions] = db::parsePoolURL("host=h dbname=d pool_max_conns=3");
  // The whole string is compared, so the blank before the removed setting must go too.
  EXPECT_EQ(kv, "host=h dbname=d");
  EXPECT_EQ(kvOptions.maxConns, 3);
}

TEST(RateLimiterTest, FixedWindowCountsRefusalsAndEvicts) {
  RateLimiter limiter;
  // Each call is given its time, so the test crosses minutes without sleeping.
  auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.allow("login|1.2.3.4", 20, t0));
  EXPECT_FALSE(limiter.allow("login|1.2.3.4", 20, t0 + std::chrono::seconds(30)));
  EXPECT_TRUE(limiter.allow("login|5.6.7.8", 20, t0));  // buckets are per key
  // Refused attempts counted too; the window restarts 60 s after it began.
  EXPECT_FALSE(limiter.allow("login|1.2.3.4", 20, t0 + std::chrono::seconds(60)));
  // Exactly 60 s still belongs to the old window; 61 s opens a new one.
  EXPECT_TRUE(limiter.allow("login|1.2.3.4", 20, t0 + std::chrono::seconds(61)));
  // A flood of distinct clients does not stay in memory after its windows end.
  for (int i = 0; i < 50000; ++i) limiter.allow("login|10.0." + std::to_string(i), 20, t0);
  auto later = t0 + std::chrono::minutes(5);
  // Five minutes is past the 60 s windows opened at t0. These calls use just ten keys, so they
  // give allow() the chance to drop the old entries while adding at most ten new ones.
  for (int i = 0; i < 50000; ++i) limiter.allow("login|fresh" + std::to_string(i % 10), 20, later);
  EXPECT_LT(limiter.size(), 1000u);
}

}  // namespace
}  // namespace ravenly
