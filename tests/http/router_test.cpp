// Router matching, path cleaning and safe redirects.
#include "http/router.h"

#include <gtest/gtest.h>

namespace ravenly {
namespace {

// Runs one request through the router without a server. The query is cut off and the rest decoded
// into req.path, while req.target keeps the raw text. For "/v1/sources/a%2Fb/rotate" the decoded
// path has one segment more than the route, so the match expected below depends on the raw form.
// Targets must hold valid escapes, because the decoded result is dereferenced directly.
http::Response dispatch(const http::Router& router, std::string method, std::string target,
                        std::string* pattern = nullptr, std::string* id = nullptr) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  auto q = target.find('?');
  // Without a '?' q is npos, and substr then takes the whole target.
  req.path = *http::percentDecode(target.substr(0, q));
  http::Response res;
  router.dispatch(req, res);
  // The router records the matched pattern and wildcard values in req, so both are read after the
  // call.
  if (pattern) *pattern = req.pattern;
  if (id) *id = std::string(req.param("id"));
  return res;
}

TEST(RouterTest, MostSpecificRouteThatAcceptsTheMethod) {
  http::Router router;
  auto ok = [](http::Request&, http::Response& res) { res.write(200, "", ""); };
  // One handler serves all the routes, so only the pattern shows which one ran.
  // "/v1/invites/inspect" fits two of them: DELETE passes over the literal POST route and lands on
  // {id} with "inspect".
  for (const char* p :
       {"GET /v1/invites", "POST /v1/invites/inspect", "DELETE /v1/invites/{id}",
        "POST /v1/sources/{id}/rotate", "GET /v1/sources/{id}/alertmanager", "GET /healthz"}) {
    router.add(p, ok);
  }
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
  // HEAD is listed although only GET was registered, since a GET route answers HEAD too.
  EXPECT_EQ(dispatch(router, "PUT", "/healthz").headers.get("Allow"), "GET, HEAD");
  EXPECT_THROW(router.add("GET /healthz", ok), std::invalid_argument);
}

// A route may let its wildcards match an empty segment (an intake URL whose
// token is left for the Authorization header); no other route changes.
TEST(RouterTest, EmptyWildcardsOnlyWhereARouteAllowsThem) {
  http::Router router;
  auto ok = [](http::Request&, http::Response& res) { res.write(200, "", ""); };
  router.add("POST /v1/hooks/{kind}/{id}", ok, {.emptyWildcards = true});
  router.add("DELETE /v1/items/{id}", ok);
  std::string pattern, id;
  EXPECT_EQ(dispatch(router, "POST", "/v1/hooks/generic/", &pattern, &id).status, 200);
  EXPECT_EQ(pattern, "POST /v1/hooks/{kind}/{id}");
  EXPECT_EQ(id, "");
  EXPECT_EQ(dispatch(router, "POST", "/v1/hooks/generic/tok", nullptr, &id).status, 200);
  EXPECT_EQ(id, "tok");
  EXPECT_EQ(dispatch(router, "DELETE", "/v1/items/").status, 404);
  // With an empty id allowed the path does match a route, so the wrong method gives 405, not 404.
  EXPECT_EQ(dispatch(router, "GET", "/v1/hooks/generic/").status, 405);
}

TEST(RouterTest, CatchAllTakesEverythingElse) {
  http::Router router;
  router.add("GET /healthz", [](http::Request&, http::Response& res) { res.write(200, "", ""); });
  // The pattern names no method, so it accepts them all; 299 tells its answer from the 200 of
  // /healthz.
  router.add("/", [](http::Request&, http::Response& res) { res.write(299, "", ""); });
  EXPECT_EQ(dispatch(router, "POST", "/healthz").status, 299);  // not 405
  EXPECT_EQ(dispatch(router, "GET", "/x/y").status, 299);
}

// A ".." at the root stays at the root, and a trailing slash survives. A final ".." leaves a
// directory: "/a/b/.." becomes "/a/".
TEST(RouterTest, CleanPath) {
  struct Case {
    std::string in, out;
  } cases[] = {{"/", "/"},         {"/a/b", "/a/b"},     {"/a/../../b", "/b"}, {"/../..", "/"},
               {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/b/..", "/a/"},   {"", "/"}};
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ravenly
