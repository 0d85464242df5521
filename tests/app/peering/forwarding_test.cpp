// Writes that reach a follower are answered by the leader; everything else
// stays local. Two real Apps over their own databases, each told about the
// other through its peering rows (no peering loop runs), and a recording
// stand-in where the test must see what the leader receives.
#include "app/peering/forwarding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/identity/identity.h"
#include "app/peering/peer_auth.h"
#include "core/ids.h"
#include "support/api.h"
#include "support/database.h"
#include "support/fake_server.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::expect;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;
using test::HttpClient;
using test::HttpResponse;
using test::setupBody;
using test::TestApp;

constexpr const char* kLeader = "lead";
constexpr const char* kFollower = "follow";
// Each site's own peer key.
constexpr const char* kLeaderKey = "pk_leader_own_key";
constexpr const char* kKey = "pk_follower_own_key";

std::string keyOf(const std::string& site) { return site == kLeader ? kLeaderKey : kKey; }

struct Member {
  std::string id;
  std::string url;
};

// This site's peering rows: itself with its own key, the cluster and its
// members with their verifiers. The pull cursor in the leader's journal
// starts far ahead, so that the wait for replication ends at once unless a
// test says otherwise.
void enablePeering(db::Pool& pool, const std::string& self, const std::string& state,
                   const std::string& leader, const std::vector<Member>& members,
                   long long leaderCursor = 1LL << 50) {
  Context ctx;
  pool.exec(ctx,
            "INSERT INTO peer_self(site_id,state,snapshot_from,eligible,leader_site,key) "
            "VALUES($1,$2,CASE WHEN $2='active' THEN '' ELSE $3 END,$2='active',$3,$4)",
            self, state, leader, keyOf(self));
  pool.exec(ctx, "INSERT INTO peer_cluster(cluster_id) VALUES('cl_forwarding')");
  int priority = 10;
  for (const Member& m : members) {
    pool.exec(ctx,
              "INSERT INTO peer_sites(site_id,name,url,priority,seq_block,key_hash) "
              "VALUES($1,$1,$2,$3,$3,$4)",
              m.id, m.url, priority, hash(keyOf(m.id)));
    priority += 10;
  }
  if (!leader.empty() && leader != self) {
    pool.exec(ctx, "INSERT INTO peer_links(site_id,cursor) VALUES($1,$2)", leader,
              static_cast<std::int64_t>(leaderCursor));
  }
}

long long userCount(TestApp& app) {
  return app.pool().exec(Context(), "SELECT count(*) FROM users").int64(0, 0);
}

std::unique_ptr<TestApp> peeringApp() {
  return std::make_unique<TestApp>([](Config& c) { c.peerAllowHTTP = true; });
}

// A URL where nothing listens: a stand-in's port after it stopped.
std::string deadURL() {
  FakeServer gone;
  return gone.url();
}

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    leader_ = peeringApp();
    follower_ = peeringApp();
  }

  // Both sites know each other; `leaderURL` is where the follower finds the
  // leader (the real one unless a test points it elsewhere).
  void cluster(std::string leaderURL = "", std::string followerLeader = kLeader,
               std::string followerState = "active") {
    if (leaderURL.empty()) leaderURL = leader_->baseURL();
    std::vector<Member> seenByLeader = {{kLeader, leader_->baseURL()},
                                        {kFollower, follower_->baseURL()}};
    std::vector<Member> seenByFollower = {{kLeader, leaderURL}, {kFollower, follower_->baseURL()}};
    enablePeering(leader_->pool(), kLeader, "active", kLeader, seenByLeader);
    enablePeering(follower_->pool(), kFollower, followerState, followerLeader, seenByFollower);
  }

  // The headers a member sends with a forwarded request.
  static std::map<std::string, std::string> memberHeaders(const std::string& key = kKey) {
    return {{"X-Ravenly-Peer-Forwarded", "1"},
            {"X-Ravenly-Peer-Site", kFollower},
            {"X-Ravenly-Peer-Key", key},
            {"Content-Type", "application/json"}};
  }

  std::unique_ptr<TestApp> leader_;
  std::unique_ptr<TestApp> follower_;
};

TEST_F(ForwardingTest, ReadsStayOnTheFollowerAndWritesGoToTheLeader) {
  cluster();
  HttpClient client = follower_->client();

  HttpResponse read = client.get("/v1/status");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.header("X-Ravenly-Site"), kFollower);

  HttpResponse write = client.post("/v1/setup", setupBody());
  EXPECT_EQ(write.status, 201) << write.body;
  EXPECT_EQ(write.header("X-Ravenly-Site"), kLeader);
  EXPECT_EQ(write.header("X-Ravenly-Peer-Seq"), "");
  EXPECT_FALSE(write.header("Set-Cookie").empty()) << "the leader's session cookie is relayed";
  EXPECT_EQ(write.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(userCount(*leader_), 1);
  EXPECT_EQ(userCount(*follower_), 0);
}

// A browser signs in on the follower: its Origin is the follower's, and the
// leader must not take the forwarded sign-in for a cross-site request.
TEST_F(ForwardingTest, BrowserSignInThroughTheFollower) {
  cluster();
  HttpClient leaderClient = leader_->client();
  test::setUpInstallation(leaderClient);
  HttpResponse signIn = follower_->client().post(
      "/v1/auth/login", R"({"email":"admin@example.com","password":"admin-password-1"})",
      {{"Content-Type", "application/json"},
       {"Origin", follower_->baseURL()},
       {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(signIn.status, 200) << signIn.body;
  EXPECT_EQ(signIn.header("X-Ravenly-Site"), kLeader);

  HttpResponse foreign = follower_->client().post(
      "/v1/auth/login", R"({"email":"admin@example.com","password":"admin-password-1"})",
      {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(ForwardingTest, LeaderAnswersAForwardedWriteWithItsJournalHead) {
  cluster();
  HttpResponse answer =
      leader_->client().request("POST", "/v1/setup", setupBody(), memberHeaders());
  EXPECT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.header("X-Ravenly-Site"), kLeader);
  long long head =
      leader_->pool().exec(Context(), "SELECT coalesce(max(seq),0) FROM peer_changes").int64(0, 0);
  ASSERT_GT(head, 0) << "the new administrator is journalled";
  EXPECT_EQ(answer.header("X-Ravenly-Peer-Seq"), std::to_string(head));
}

// Writes that a follower serves itself.
struct LocalCase {
  const char* name;
  bool leaderDown;             // the leader's URL leads nowhere
  const char* followerLeader;  // the leader as the follower knows it
  bool onLeader;               // the write is sent to the leader itself
};

class LocalWriteTest : public ForwardingTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalWriteTest, IsServedWhereItArrived) {
  const LocalCase& c = GetParam();
  cluster(c.leaderDown ? deadURL() : "", c.followerLeader);
  TestApp& target = c.onLeader ? *leader_ : *follower_;
  TestApp& other = c.onLeader ? *follower_ : *leader_;

  HttpResponse write = target.client().post("/v1/setup", setupBody());
  EXPECT_EQ(write.status, 201) << write.body;
  EXPECT_EQ(write.header("X-Ravenly-Site"), c.onLeader ? kLeader : kFollower);
  EXPECT_EQ(userCount(target), 1);
  EXPECT_EQ(userCount(other), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalWriteTest,
                         ::testing::Values(LocalCase{"LeaderDown", true, kLeader, false},
                                           LocalCase{"NoLeaderKnown", false, "", false},
                                           LocalCase{"LeaderNotAMember", false, "gone", false},
                                           LocalCase{"OnTheLeader", false, kLeader, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardingTest, JoiningSiteAnswersOnlyItsStatus) {
  cluster("", kLeader, "joining");
  HttpClient client = follower_->client();
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"GET", "/v1/status", 200}, Case{"GET", "/v1/alerts", 503},
                        Case{"POST", "/v1/setup", 503}, Case{"GET", "/v1/status/", 503}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpResponse r = client.request(c.method, c.path, c.status == 503 ? setupBody() : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.error(), kMsgSiteJoining);
    }
    EXPECT_EQ(r.header("X-Ravenly-Site"), kFollower);
  }
  EXPECT_EQ(userCount(*leader_), 0);
}

TEST_F(ForwardingTest, ForwardedRequestOfANonMemberIsRefused) {
  cluster();
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    const char* message;
  };
  auto withSite = [](const char* site) {
    auto h = memberHeaders();
    h["X-Ravenly-Peer-Site"] = site;
    return h;
  };
  for (const Case& c :
       {Case{"wrong key", memberHeaders("pk_wrong"), kMsgWrongClusterKey},
        Case{"another member's key", memberHeaders(kLeaderKey), kMsgWrongClusterKey},
        Case{"no key", memberHeaders(""), kMsgWrongClusterKey},
        Case{"unknown site", withSite("stranger"), kMsgNotMember},
        Case{"its own id", withSite(kLeader), kMsgNotMember}}) {
    SCOPED_TRACE(c.name);
    HttpResponse r = leader_->client().request("POST", "/v1/setup", setupBody(), c.headers);
    EXPECT_EQ(r.status, 421);
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(userCount(*leader_), 0);
}

// The follower rotated its key a moment ago and the leader has not pulled the
// new verifier yet: the write goes through with the key before, without a
// gap and without being served here.
TEST_F(ForwardingTest, AFreshlyRotatedKeyFallsBackToThePreviousOne) {
  cluster();
  follower_->pool().exec(Context(),
                         "UPDATE peer_self SET previous_key=key,key='pk_follower_rotated'");
  HttpResponse write = follower_->client().post("/v1/setup", setupBody());
  EXPECT_EQ(write.status, 201) << write.body;
  EXPECT_EQ(write.header("X-Ravenly-Site"), kLeader);
  EXPECT_EQ(userCount(*leader_), 1);
  EXPECT_EQ(userCount(*follower_), 0);
}

// The rate limits of a forwarded request count against the client the
// member names; an ordinary client cannot name one.
TEST_F(ForwardingTest, ClientAddressIsTakenOnlyFromAMember) {
  cluster();
  auto attempt = [&](std::map<std::string, std::string> headers) {
    return leader_->client().request("POST", "/v1/setup", "{}", headers).status;
  };
  // Twenty failed set-ups per client address and minute; each ordinary
  // attempt claims another address, and all count against this one.
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(attempt({{"X-Ravenly-Client-Ip", "198.51.100." + std::to_string(i)}}), 429);
  }
  EXPECT_EQ(attempt({{"X-Ravenly-Client-Ip", "198.51.100.99"}}), 429);

  auto forwarded = [&](const char* client) {
    auto headers = memberHeaders();
    headers["X-Ravenly-Client-Ip"] = client;
    return attempt(headers);
  };
  for (int i = 0; i < 20; ++i) EXPECT_NE(forwarded("2001:db8::7"), 429);
  EXPECT_EQ(forwarded("2001:db8::7"), 429);
  EXPECT_NE(forwarded("203.0.113.5"), 429) << "another client of the member";
}

// The follower in front of a recording stand-in for the leader.
class ForwardedExchangeTest : public ForwardingTest {
 protected:
  void SetUp() override {
    ForwardingTest::SetUp();
    if (IsSkipped()) return;
    cluster(fake_.url());
  }
  FakeServer fake_;
};

TEST_F(ForwardedExchangeTest, HeadersBothWays) {
  fake_.setHandler([](const FakeRequest&) {
    return FakeReply{.status = 409,
                     .headers = {{"Content-Type", "application/json"},
                                 {"X-Ravenly-Site", kLeader},
                                 {"X-Ravenly-Peer-Seq", "0"},
                                 {"Set-Cookie", "a=1"},
                                 {"Set-Cookie", "b=2"},
                                 {"X-Content-Type-Options", "from-leader"}},
                     .body = R"({"error":"conflict"})"};
  });
  HttpClient client = follower_->client();
  client.setSourceAddress("127.0.0.7");
  HttpResponse r = client.request("PATCH", "/v1/users/u1?x=1&y=%20", R"({"role":"viewer"})",
                                  {{"Authorization", "Bearer tok"},
                                   {"X-Custom", "kept"},
                                   {"X-Ravenly-Peer-Key", "pk_forged"},
                                   {"X-Ravenly-Peer-Site", "forged"},
                                   {"X-Ravenly-Client-Ip", "192.0.2.1"},
                                   {"x-ravenly-anything", "dropped"}});

  ASSERT_EQ(fake_.requestCount(), 1u);
  FakeRequest seen = fake_.requests()[0];
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/v1/users/u1?x=1&y=%20");
  EXPECT_EQ(seen.body, R"({"role":"viewer"})");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("X-Custom"), "kept");
  EXPECT_EQ(seen.header("X-Ravenly-Peer-Forwarded"), "1");
  EXPECT_EQ(seen.header("X-Ravenly-Peer-Site"), kFollower);
  EXPECT_EQ(seen.header("X-Ravenly-Peer-Key"), kKey);
  EXPECT_EQ(seen.header("X-Ravenly-Client-Ip"), "127.0.0.7");
  EXPECT_EQ(seen.header("X-Ravenly-Anything"), "");
  for (const auto& [name, value] : seen.headers) {
    EXPECT_NE(value, "pk_forged") << name;
    EXPECT_NE(value, "192.0.2.1") << name;
  }

  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "conflict");
  EXPECT_EQ(r.header("X-Ravenly-Site"), kLeader);
  EXPECT_EQ(r.header("X-Ravenly-Peer-Seq"), "");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "from-leader");
  int cookies = 0;
  for (const auto& [name, value] : r.headers) cookies += name == "Set-Cookie" ? 1 : 0;
  EXPECT_EQ(cookies, 2);
}

TEST_F(ForwardedExchangeTest, PeeringPathsAreNeverForwarded) {
  for (const char* path : {"/v1/peering/hello", "/v1/peering", "/v1/peeringx"}) {
    SCOPED_TRACE(path);
    HttpResponse r = follower_->client().post(path, "{}");
    EXPECT_NE(r.header("X-Ravenly-Site"), kLeader);
  }
  EXPECT_EQ(fake_.requestCount(), 0u);
}

TEST_F(ForwardedExchangeTest, BodyUpToOneMebibyteIsForwarded) {
  HttpClient client = follower_->client();
  std::string exact(kForwardBodyLimit, 'a');
  HttpResponse r = client.post("/v1/sources", exact);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(fake_.requestCount(), 1u);
  EXPECT_EQ(fake_.requests()[0].body.size(), kForwardBodyLimit);

  for (std::size_t size : {kForwardBodyLimit + 1, 2 * kForwardBodyLimit}) {
    SCOPED_TRACE(size);
    HttpResponse tooLarge = follower_->client().post("/v1/sources", std::string(size, 'a'));
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.error(), kMsgForwardTooLarge);
  }
  EXPECT_EQ(fake_.requestCount(), 1u);
}

// A monitoring tool's notification of one outage may be far larger than any
// other body; it reaches the leader up to the intake limit, and beyond it
// is refused by intake itself, as on the leader.
TEST_F(ForwardedExchangeTest, IntakeBodiesAreForwardedUpToTheIntakeLimit) {
  const std::size_t intakeLimit = 4 << 20;
  for (const char* path : {"/v1/events", "/v1/integrations/alertmanager/src_x"}) {
    SCOPED_TRACE(path);
    const std::size_t before = fake_.requestCount();
    HttpResponse r = follower_->client().post(path, std::string(intakeLimit, 'a'));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(fake_.requestCount(), before + 1);
    EXPECT_EQ(fake_.requests().back().body.size(), intakeLimit);

    // Intake answers it here, in the senders' terms (this follower does not
    // know the token), rather than with forwarding's 413.
    HttpResponse tooLarge = follower_->client().post(path, std::string(intakeLimit + 1, 'a'));
    EXPECT_EQ(tooLarge.status, 401) << tooLarge.body;
    EXPECT_EQ(fake_.requestCount(), before + 1);
  }
}

TEST_F(ForwardedExchangeTest, GatewayFailuresAreServedLocally) {
  for (int status : {421, 502, 504}) {
    SCOPED_TRACE(status);
    fake_.setHandler(
        [status](const FakeRequest&) { return FakeReply::json(status, R"({"error":"x"})"); });
    HttpResponse r = follower_->client().post("/v1/setup", "{}");
    EXPECT_EQ(r.header("X-Ravenly-Site"), kFollower);
    EXPECT_NE(r.status, status);
  }
  EXPECT_EQ(fake_.requestCount(), 3u);
}

// Once the leader has begun its answer it has acted on the write: an
// answer that breaks off after that is a failure of the leader, never a
// reason to serve the write a second time here.
TEST_F(ForwardedExchangeTest, AnAnswerThatBreaksOffIsNotServedAgain) {
  for (const std::string& raw :
       {std::string("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                    "Content-Length: 300\r\n\r\n{\"token\":\"ses_"),
        std::string("HTTP/1.1 201 Created\r\n")}) {
    SCOPED_TRACE(raw);
    fake_.clear();
    fake_.setHandler([raw](const FakeRequest&) {
      return FakeReply{.action = FakeReply::Action::Raw, .body = raw};
    });
    HttpResponse r = follower_->client().post("/v1/setup", setupBody());
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.error(), "Площадка-лидер прервала ответ");
    EXPECT_EQ(fake_.requestCount(), 1u);
    EXPECT_EQ(userCount(*follower_), 0);
  }
}

// Behind its own reverse proxy the follower passes on the client the proxy
// names, not the proxy.
TEST_F(ForwardingTest, ClientAddressIsTheOneBehindTheFollowersProxies) {
  FakeServer leader;
  follower_ = std::make_unique<TestApp>([](Config& c) {
    c.peerAllowHTTP = true;
    c.trustedProxies = "127.0.0.7";
  });
  cluster(leader.url());
  struct Case {
    const char* from;
    const char* forwardedFor;
    const char* client;
  };
  for (const Case& c :
       {Case{"127.0.0.7", "198.51.100.4, 203.0.113.9", "203.0.113.9"},
        Case{"127.0.0.7", "", "127.0.0.7"}, Case{"127.0.0.8", "203.0.113.9", "127.0.0.8"}}) {
    SCOPED_TRACE(std::string(c.from) + " " + c.forwardedFor);
    leader.clear();
    HttpClient client = follower_->client();
    client.setSourceAddress(c.from);
    std::map<std::string, std::string> headers;
    if (*c.forwardedFor) headers["X-Forwarded-For"] = c.forwardedFor;
    client.request("POST", "/v1/setup", "{}", headers);
    ASSERT_EQ(leader.requestCount(), 1u);
    EXPECT_EQ(leader.requests()[0].header("X-Ravenly-Client-Ip"), c.client);
  }
}

TEST_F(ForwardedExchangeTest, JournalPositionStopsAtTheFollower) {
  // The leader's answer covers journal position 42; this site has pulled
  // up to it already, so the answer goes out at once, without the position.
  follower_->pool().exec(Context(), "UPDATE peer_links SET cursor=42 WHERE site_id=$1",
                         std::string(kLeader));
  fake_.setHandler([](const FakeRequest&) {
    auto reply = FakeReply::json(201, R"({"ok":true})");
    reply.headers.emplace_back("X-Ravenly-Peer-Seq", "42");
    return reply;
  });
  HttpResponse r = follower_->client().post("/v1/setup", "{}");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("X-Ravenly-Peer-Seq"), "");
}

// The wait for this site's copy of the leader's journal, on its own.
class WaitReplicatedTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    test::DatabaseTest::SetUp();
    if (IsSkipped()) return;
    const Clock& clock = SystemClock::instance();
    peers_ = std::make_unique<PeerViewCache>(pool(), clock);
    client_ = std::make_unique<PeerClient>(config_, *peers_);
    identity_ = std::make_unique<Identity>(pool(), config_, clock);
    auth_ = std::make_unique<PeerAuth>(*peers_, *identity_);
    forwarding_ = std::make_unique<Forwarding>(
        pool(), config_, clock, *peers_, *client_, *auth_,
        Forwarding::Timing{.replicationPoll = std::chrono::milliseconds(1)});
    pool().exec(Context(), "INSERT INTO peer_links(site_id,cursor) VALUES('lead',42)");
  }

  Config config_ = test::testConfig();
  std::unique_ptr<PeerViewCache> peers_;
  std::unique_ptr<PeerClient> client_;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<PeerAuth> auth_;
  std::unique_ptr<Forwarding> forwarding_;
};

TEST_F(WaitReplicatedTest, ComparesThePullCursorWithThePosition) {
  struct Case {
    const char* leader;
    std::int64_t position;
    bool reached;
  };
  for (const Case& c : {Case{"lead", 41, true}, Case{"lead", 42, true}, Case{"lead", 43, false},
                        Case{"unknown", 1, false}}) {
    SCOPED_TRACE(std::string(c.leader) + " " + std::to_string(c.position));
    EXPECT_EQ(
        forwarding_->waitReplicated(Context(), c.leader, c.position, std::chrono::milliseconds(0)),
        c.reached);
  }
}

TEST_F(WaitReplicatedTest, EndsWithTheRequest) {
  Context ended;
  ended.cancel();
  EXPECT_FALSE(forwarding_->waitReplicated(ended, "lead", 43, std::chrono::hours(1)));
}

}  // namespace
}  // namespace ravenly
