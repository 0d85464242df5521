// Site descriptions and outgoing peer calls, without a database: the URL and
// site rules, and how the peer client addresses a member, proves membership
// and reports answers other than 200.
#include "app/peering/peer_site.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/api/errors.h"
#include "app/peering/journal.h"
#include "app/peering/peer_client.h"
#include "support/fake_server.h"

namespace ravenly {
namespace {

// An accepted URL loses surrounding blanks and a bare closing slash and gets a lower-case scheme
// and host, while the port stays. A path, query, fragment or user info is refused, not cut off,
// and so is a missing scheme or host.
TEST(CanonicalPeerURL, Cases) {
  struct Case {
    std::string raw;
    // Admits plain http in addition to https and nothing else: ftp is refused even with true.
    bool allowHTTP;
    std::optional<std::string> want;  // nothing: refused
  } cases[] = {
      {"https://Site-A.Example.COM/", false, "https://site-a.example.com"},
      {"  HTTPS://a.example:8443  ", false, "https://a.example:8443"},
      {"https://[::1]:9000", false, "https://[::1]:9000"},
      {"http://a.example", false, std::nullopt},
      {"http://a.example", true, "http://a.example"},
      {"ftp://a.example", true, std::nullopt},
      {"https://a.example/api", false, std::nullopt},
      {"https://a.example/?x=1", false, std::nullopt},
      {"https://a.example/#top", false, std::nullopt},
      {"https://user:pw@a.example", false, std::nullopt},
      {"https://", false, std::nullopt},
      {"a.example", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    if (c.want) {
      EXPECT_EQ(canonicalPeerURL(c.raw, c.allowHTTP), *c.want);
    } else {
      EXPECT_THROW(canonicalPeerURL(c.raw, c.allowHTTP), PeerURLError);
    }
  }
}

TEST(ValidSite, NormalisesOrRefuses) {
  Config config;
  // Used for sites that give no URL. It goes through the same normalising, so the capitals and the
  // closing slash are gone in the expected values.
  config.publicURL = "https://Here.Example/";
  struct Case {
    // A blank name falls back to the normalised id, so " Site-B " yields "site-b" for both.
    // Priorities from 0 to 1000 inclusive are accepted; -1 and 1001 are the nearest refused
    // values.
    PeerSiteInput in;
    std::optional<PeerSiteInput> want;  // nothing: refused with `message`
    std::string message;
  } cases[] = {
      {{" Site-B ", "", "", 5}, PeerSiteInput{"site-b", "site-b", "https://here.example", 5}, ""},
      {{"b", "  Second site ", "https://B.example", 0},
       PeerSiteInput{"b", "Second site", "https://b.example", 0},
       ""},
      {{"b", "", "", 1000}, PeerSiteInput{"b", "b", "https://here.example", 1000}, ""},
      {{"-b", "", "", 0}, std::nullopt, kMsgPeerSiteID},
      {{"b_c", "", "", 0}, std::nullopt, kMsgPeerSiteID},
      {{std::string(33, 'a'), "", "", 0}, std::nullopt, kMsgPeerSiteID},
      {{"", "", "", 0}, std::nullopt, kMsgPeerSiteID},
      {{"b", "", "https://b.example/x", 0}, std::nullopt, kMsgPeerURL},
      {{"b", "", "", -1}, std::nullopt, kMsgPeerPriority},
      {{"b", "", "", 1001}, std::nullopt, kMsgPeerPriority},
  };
  // Not const, because validSite writes the normalised values back into its argument.
  for (Case& c : cases) {
    SCOPED_TRACE(c.in.site_id);
    if (c.want) {
      validSite(c.in, config);
      EXPECT_EQ(c.in.site_id, c.want->site_id);
      EXPECT_EQ(c.in.name, c.want->name);
      EXPECT_EQ(c.in.url, c.want->url);
      EXPECT_EQ(c.in.priority, c.want->priority);
    } else {
      try {
        validSite(c.in, config);
        // Records the failure without throwing ApiError, so the handler below does not take it for
        // a refusal.
        ADD_FAILURE() << "accepted";
      } catch (const ApiError& e) {
        EXPECT_EQ(e.code, 400);
        EXPECT_EQ(e.message, c.message);
      }
    }
  }
}

// The client over a fixed view: this site "a" and member "b" at the fake
// server's address.
class PeerClientTest : public ::testing::Test {
 protected:
  // The cache gets its view from the lambda, which returns view_, so no database has to answer at
  // the pool's address. A test that wants other keys or sites changes view_ before its first call.
  PeerClientTest()
      : pool_("postgres://127.0.0.1:1/unused"),
        peers_(pool_, SystemClock::instance(), [this](const Context&) { return view_; }) {
    // The fake server is reached over plain http, which the client refuses without this setting.
    config_.peerAllowHTTP = true;
    view_.enabled = true;
    view_.siteId = "a";
    view_.state = "active";
    view_.key = "pk_current";
    view_.sites["a"] = PeerSite{.site_id = "a", .url = "http://127.0.0.1:1"};
    view_.sites["b"] = PeerSite{.site_id = "b", .url = server_.url()};
  }

  test::FakeServer server_;
  Config config_;
  PeerView view_;
  db::Pool pool_;
  PeerViewCache peers_;
};

TEST_F(PeerClientTest, SendsMembershipAndDecodesTheAnswer) {
  server_.setHandler([](const test::FakeRequest&) {
    return test::FakeReply::json(200, R"({"site_id":"b","next":7,"more":false,"changes":[]})");
  });
  PeerClient client(config_, peers_);
  json::value body = json::object{{"state", "active"}};
  auto page = client.callAs<ChangesPage>(Context(), "b", "POST", "/v1/peering/hello", &body);
  EXPECT_EQ(page.next, 7);
  auto requests = server_.requests();
  // Exactly one request: a key that is accepted at once leads to no second attempt. Stopping here
  // also protects the indexing below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/peering/hello");
  EXPECT_EQ(requests[0].header("X-Ravenly-Peer-Site"), "a");
  EXPECT_EQ(requests[0].header("X-Ravenly-Peer-Key"), "pk_current");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Compares parsed values, so spacing in the sent text does not matter.
  EXPECT_EQ(json::parse(requests[0].body), body);
}

// A member that refuses this site's key is asked again with the next one:
// the key before the last rotation, then the cluster key. A member that
// took only the cluster key is offered that first from then on, until it
// refuses it.
TEST_F(PeerClientTest, OffersTheNextKeyToAMemberThatRefusesOne) {
  view_.previousKey = "pk_previous";
  view_.clusterKey = "pk_cluster";
  std::string takes;  // the one key the member takes
  // Captures `takes` by reference, so assigning to it changes which key the member accepts without
  // installing a new handler.
  server_.setHandler([&](const test::FakeRequest& r) {
    if (r.header("X-Ravenly-Peer-Key") == takes) return test::FakeReply::json(200, "{}");
    return test::FakeReply::json(401, R"({"error":"Неверный ключ кластера"})");
  });
  PeerClient client(config_, peers_);
  // Returns the keys in the order they were sent and empties the server's log, so each check sees
  // the requests of its own call only.
  auto offered = [&] {
    std::vector<std::string> keys;
    for (const auto& r : server_.requests()) keys.push_back(r.header("X-Ravenly-Peer-Key"));
    server_.clear();
    return keys;
  };
  using Keys = std::vector<std::string>;
  json::value body = json::object{};
  struct Case {
    std::string takes;
    Keys offered;
  };
  // The cases share one client and depend on their order. The third succeeds with the cluster key,
  // so the fourth offers that key first. In the fifth the member refuses it, the client falls back
  // to "pk_current", and the sixth starts with "pk_current" again.
  for (const Case& c :
       {Case{"pk_current", {"pk_current"}}, Case{"pk_previous", {"pk_current", "pk_previous"}},
        Case{"pk_cluster", {"pk_current", "pk_previous", "pk_cluster"}},
        Case{"pk_cluster", {"pk_cluster"}}, Case{"pk_current", {"pk_cluster", "pk_current"}},
        Case{"pk_current", {"pk_current"}}}) {
    SCOPED_TRACE(c.takes);
    takes = c.takes;
    client.call(Context(), "b", "POST", "/v1/peering/hello", &body);
    EXPECT_EQ(offered(), c.offered);
  }
  // The refusal of the last key is the answer.
  takes = "pk_none";
  try {
    client.call(Context(), "b", "POST", "/v1/peering/hello", &body);
    ADD_FAILURE() << "no error";
  } catch (const PeerHTTPError& e) {
    EXPECT_EQ(e.status, 401);
  }
  // The cluster key comes last here because its refusal in the fifth case ended its place at the
  // front.
  EXPECT_EQ(offered(), (Keys{"pk_current", "pk_previous", "pk_cluster"}));
}

TEST_F(PeerClientTest, AnswersOtherThan200AreErrorsWithTheirStatus) {
  struct Case {
    test::FakeReply reply;
    int status;
    // The text is "HTTP ", the status, a colon and a space, then the `error` field of a JSON body.
    // A reply without such a field, like the HTML page, leaves the part after the colon empty.
    std::string text;
  } cases[] = {
      {test::FakeReply::json(410, R"({"error":"journal_gap"})"), 410, "HTTP 410: journal_gap"},
      {test::FakeReply{.status = 302, .headers = {{"Location", "/elsewhere"}}}, 302, "HTTP 302: "},
      {test::FakeReply{.status = 500, .body = "<html>oops</html>"}, 500, "HTTP 500: "},
  };
  PeerClient client(config_, peers_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.setHandler([&](const test::FakeRequest&) { return c.reply; });
    try {
      client.call(Context(), "b", "GET", "/v1/peering/changes?after=0");
      ADD_FAILURE() << "no error";
    } catch (const PeerHTTPError& e) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // The redirect was reported, not followed.
  for (const auto& request : server_.requests()) EXPECT_NE(request.target, "/elsewhere");
}

TEST_F(PeerClientTest, RefusesNonMembersAndUnacceptableURLs) {
  PeerClient client(config_, peers_);
  // Only "a" and "b" are in the view, so there is no address to call for "c".
  EXPECT_THROW(client.call(Context(), "c", "GET", "/v1/peering/changes"), PeerCallError);
  // A cluster that once allowed plain HTTP stops talking to http sites
  // once the setting is off.
  config_.peerAllowHTTP = false;
  // The client was built while http was still allowed; the refusal shows that it reads the setting
  // at the time of the call.
  EXPECT_THROW(client.call(Context(), "b", "GET", "/v1/peering/changes"), PeerCallError);
  // Both refusals come before any connection: the server saw no request.
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(PeerClientTest, GarbageAndCancelledCallsFail) {
  PeerClient client(config_, peers_);
  server_.setHandler(
      [](const test::FakeRequest&) { return test::FakeReply::json(200, "{not json"); });
  // A 200 status is not enough; a body that does not parse as JSON fails the call.
  EXPECT_THROW(client.call(Context(), "b", "GET", "/x"), PeerCallError);
  server_.setHandler([](const test::FakeRequest&) {
    return test::FakeReply{.action = test::FakeReply::Action::Stall};
  });
  // The server accepts the request and then stalls, so it is this deadline of 200 ms that ends the
  // wait.
  Context ctx = Context().withTimeout(std::chrono::milliseconds(200));
  // Running out of time surfaces as the HTTP layer's own error, so callers that catch only
  // PeerCallError must expect this type too.
  EXPECT_THROW(client.call(ctx, "b", "GET", "/x"), http::TransportError);
}

}  // namespace
}  // namespace ravenly
