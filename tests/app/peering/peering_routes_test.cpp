// The peering endpoints through the real server: administration and status,
// the site-to-site hello, journal feed and snapshot with their membership
// check, join tokens, and a whole join between two installations, each with
// its own database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "app/peering/join.h"
#include "core/encoding.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "support/api.h"
#include "support/database.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::expect;
using test::HttpClient;
using test::HttpResponse;

// One row of peer_self as the join test reads it. The query that fills it lists the columns in the
// order of these members.
struct JoiningSelf {
  std::string siteId;
  std::string state;
  std::string snapshotFrom;
  std::string syncProgress;
};
// Boost.Describe sees only the members listed here, so a new member has to be added to this list
// as well.
BOOST_DESCRIBE_STRUCT(JoiningSelf, (), (siteId, state, snapshotFrom, syncProgress))
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

// The error texts are compared in full, so a change to the server's wording has to be repeated
// here.
const std::string kPeeringOff = "Пиринг не включён";
const std::string kNotMember = "Площадка не входит в кластер";
const std::string kWrongKey = "Неверный ключ кластера";
const std::string kTooMany = "Слишком много попыток";
const std::string kChangesParams = "after ≥ 0, limit 0–1000, wait 0–25";
const std::string kTokenSpent = "Токен подключения истёк или уже использован";
const std::string kAlreadyMember = "Площадка с таким ID или адресом уже есть в кластере";
const std::string kNotFresh =
    "Подключить к кластеру можно только новую установку без пользователей";
const std::string kBadBootstrap = "Неверный ключ первоначальной настройки";
const std::string kBadJoinToken = "Токен подключения повреждён. Скопируйте его целиком";

// A loopback port nobody listens on right now. The installations of a join
// must know their own address before they start (it is their public URL).
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0, and bind() then lets the system pick a free one. getsockname() reads
  // back which port it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket address holds the port in network byte order, while the configuration text needs it
  // in host order.
  return ntohs(addr.sin_port);
}

// One installation on its own port with that address as its public URL,
// plain http allowed between sites.
std::unique_ptr<TestApp> startSite() {
  unsigned short port = freePort();
  return std::make_unique<TestApp>([port](Config& c) {
    // The listening address and the public URL must carry the same port: other installations reach
    // this one through the URL, and the tests compare stored URLs with baseURL().
    c.listen = "127.0.0.1:" + std::to_string(port);
    c.publicURL = "http://127.0.0.1:" + std::to_string(port);
    c.peerAllowHTTP = true;
  });
}

std::string body(const json::object& o) { return json::serialize(o); }

// Returns the first column of the first row as an integer, so it serves any single-number query:
// counts, but also max(seq), a block number or nextval().
std::int64_t count(db::Pool& pool, const std::string& sql) {
  return pool.exec(Context(), sql).int64(0, 0);
}

// The text counterpart of count(). It reads one value, so the query has to return a row.
std::string text(db::Pool& pool, const std::string& sql) {
  return pool.exec(Context(), sql).text(0, 0);
}

// Each test gets one running installation with an administrator and peering still off. A test
// turns it on with enable() and, where it needs a second site, writes one in with addMember() and
// speaks for it with the headers from peer().
class PeeringRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    site_ = startSite();
    admin_ = std::make_unique<HttpClient>(site_->port());
    // Setting up creates the first account, and its token stays on this client. The same client
    // also sends the peer requests, with the peer headers added to them.
    admin_->setBearer(test::setUpInstallation(*admin_).token);
  }

  db::Pool& pool() { return site_->pool(); }

  // Turns peering on under the given ID and returns the status answer. The URL is left empty,
  // which makes the server use its own public URL.
  json::value enable(const std::string& siteId = "a") {
    return expect(
               200,
               admin_->post(
                   "/v1/peering/enable",
                   body({{"site_id", siteId}, {"name", "Site A"}, {"url", ""}, {"priority", 10}})))
        .json();
  }

  // A second member, known to this site only through its peer_sites row
  // with the verifier of its own key (memberKey), or none when `verified`
  // is false.
  void addMember(const std::string& siteId = "b", bool verified = true) {
    // Writes straight to the table, so no join takes place and no token is needed. With peering
    // on, the insert is still journalled and adds one entry to peer_changes. The verifier is the
    // hash of the member's key; an unverified member gets an empty one.
    pool().exec(Context(),
                "INSERT INTO peer_sites(site_id,name,url,priority,seq_block,key_hash) "
                "VALUES($1,$1,'https://' || $1 || '.example',20,1,$2)",
                siteId, verified ? hash(memberKey(siteId)) : std::string());
  }
  // Derived from the ID, so the stored verifier and the key sent later agree without being passed
  // around: "b" has the key "pk_member_b".
  static std::string memberKey(const std::string& siteId) { return "pk_member_" + siteId; }

  // An empty `key` stands for the member's own one, so a request that is meant to send an empty
  // key has to build its headers by hand.
  Headers peer(const std::string& siteId = "b", std::string key = "") {
    if (key.empty()) key = memberKey(siteId);
    return {{"X-Ravenly-Peer-Site", siteId}, {"X-Ravenly-Peer-Key", key}};
  }

  // Asks as member b, so addMember() has to run first. The query is appended as it is and must
  // already be encoded for a URL.
  HttpResponse changes(const std::string& query) {
    return admin_->get("/v1/peering/changes?" + query, peer());
  }

  std::unique_ptr<TestApp> site_;
  std::unique_ptr<HttpClient> admin_;
};

TEST_F(PeeringRoutesTest, EnableStartsAOneMemberClusterLedByThisSite) {
  json::value status = enable();
  EXPECT_TRUE(status.at("enabled").as_bool());
  EXPECT_EQ(str(status.at("leader")), "a");
  EXPECT_EQ(str(status.at("self").at("state")), "active");
  EXPECT_TRUE(status.at("self").at("eligible").as_bool());
  const auto& sites = status.at("sites").as_array();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_TRUE(sites[0].at("self").as_bool());
  EXPECT_TRUE(sites[0].at("leader").as_bool());
  EXPECT_EQ(str(sites[0].at("url")), site_->baseURL());
  // The site that forms the cluster takes block 0; those that join later continue from 1.
  EXPECT_EQ(count(pool(), "SELECT seq_block FROM peer_sites WHERE site_id='a'"), 0);

  // The site has a key of its own; the members learn only its verifier, and
  // a cluster formed now has no key in common.
  std::string key = text(pool(), "SELECT key FROM peer_self");
  EXPECT_TRUE(key.starts_with("pk_")) << key;
  EXPECT_EQ(text(pool(), "SELECT key_hash FROM peer_sites WHERE site_id='a'"), hash(key));
  // The two columns are joined before the comparison, so an empty result proves that both are
  // empty.
  EXPECT_EQ(text(pool(), "SELECT key || previous_key FROM peer_cluster"), "");
  EXPECT_EQ(admin_->get("/v1/peering").body.find(key), std::string::npos);

  // Asking for four rows and getting three shows that enabling writes exactly these entries and no
  // further one.
  auto first = pool().exec(Context(), "SELECT tbl FROM peer_changes ORDER BY seq LIMIT 4");
  ASSERT_EQ(first.rows(), 3);
  EXPECT_EQ(first.text(0, 0), "peer_cluster");
  EXPECT_EQ(first.text(1, 0), "peer_sites");
  EXPECT_EQ(first.text(2, 0), "audit");

  // A different ID does not help: once peering is on, a second enabling is a conflict.
  auto again = admin_->post("/v1/peering/enable", body({{"site_id", "a2"}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "Пиринг уже включён");
}

TEST_F(PeeringRoutesTest, DisableNeedsTheExactSiteIdAndEmptiesEveryPeeringTable) {
  // Before enabling, the request is refused because peering is off, even though the confirmation
  // would be right for the site enabled next.
  EXPECT_EQ(admin_->post("/v1/peering/disable", body({{"confirm", "a"}})).error(), kPeeringOff);
  enable();
  addMember();
  // Puts a row into peer_join_tokens, so that finding the table empty later means something.
  expect(201, admin_->post("/v1/peering/join-tokens", "{}"));
  // "b" is a real member but not this site, "A" differs only in case, and "" is no confirmation.
  // The comparison is exact, unlike the site ID in the member URLs.
  for (const char* wrong : {"b", "A", ""}) {
    auto r = admin_->post("/v1/peering/disable", body({{"confirm", wrong}}));
    EXPECT_EQ(r.status, 400) << wrong;
    EXPECT_EQ(r.error(), "Для подтверждения укажите ID этой площадки");
  }
  auto done = expect(200, admin_->post("/v1/peering/disable", body({{"confirm", "a"}}))).json();
  EXPECT_TRUE(done.at("ok").as_bool());
  for (const char* table :
       {"peer_self", "peer_sites", "peer_cluster", "peer_links", "peer_join_tokens", "peer_changes",
        "peer_versions", "peer_resync_seen"}) {
    EXPECT_EQ(count(pool(), std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The audit is not one of the emptied tables: the record of the disabling itself outlives the
  // peering data.
  EXPECT_EQ(count(pool(), "SELECT count(*) FROM audit WHERE action='peering.disabled'"), 1);
  auto publicStatus = expect(200, admin_->get("/v1/status")).json();
  EXPECT_FALSE(publicStatus.at("peering").at("enabled").as_bool());
}

TEST_F(PeeringRoutesTest, FailoverTimeLiesBetween5And300Seconds) {
  EXPECT_EQ(
      admin_->request("PATCH", "/v1/peering/settings", body({{"failover_seconds", 10}})).error(),
      kPeeringOff);
  enable();
  struct Case {
    int seconds;
    int status;
  };
  // Both limits belong to the range: 5 and 300 pass, while 4 and 301, one step outside, are
  // refused.
  for (Case c : {Case{4, 400}, Case{5, 200}, Case{300, 200}, Case{301, 400}}) {
    auto r =
        admin_->request("PATCH", "/v1/peering/settings", body({{"failover_seconds", c.seconds}}));
    ASSERT_EQ(r.status, c.status) << c.seconds << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json().at("cluster").at("failover_seconds").as_int64(), c.seconds);
    } else {
      EXPECT_EQ(r.error(), "Время переключения: от 5 до 300 секунд");
    }
  }
}

TEST_F(PeeringRoutesTest, MembersAreEditedAndRemovedButNeverThisSite) {
  enable();
  addMember();
  // The path says "B" while the row is "b", so the ID is matched without regard to case. The
  // priority drops from 20 to 5, below the 10 of this site.
  auto edited =
      expect(200, admin_->request("PATCH", "/v1/peering/sites/B",
                                  body({{"name", "Backup"}, {"url", ""}, {"priority", 5}})))
          .json();
  const auto& first = edited.at("sites").as_array()[0];  // priority 5 now sorts first
  EXPECT_EQ(str(first.at("site_id")), "b");
  // An empty URL is replaced by the public URL of the site that handles the request, even when the
  // edited member is another one.
  EXPECT_EQ(str(first.at("url")), site_->baseURL());
  EXPECT_EQ(count(pool(), "SELECT count(*) FROM audit WHERE action='peering.site_updated'"), 1);

  struct Case {
    std::string method, site;
    int status;
    std::string error;
  };
  // An unknown ID is not found under either method. This site's own ID is known, yet deleting it
  // is refused with a message of its own.
  for (const Case& c : {
           Case{"PATCH", "zz", 404, test::kNotFound},
           Case{"DELETE", "a", 400,
                "Эту площадку нельзя удалить из её собственной консоли. Удалите её с другой "
                "площадки или отключите пиринг"},
           Case{"DELETE", "zz", 404, test::kNotFound},
       }) {
    auto r = admin_->request(c.method, "/v1/peering/sites/" + c.site, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.site;
    EXPECT_EQ(r.error(), c.error);
  }
  // Gives the member some link state, so the check after the removal shows that its peer_links row
  // goes with it.
  pool().exec(Context(), "INSERT INTO peer_links(site_id,cursor) VALUES('b',3)");
  auto removed = expect(200, admin_->request("DELETE", "/v1/peering/sites/b")).json();
  EXPECT_EQ(removed.at("sites").as_array().size(), 1u);
  EXPECT_EQ(count(pool(), "SELECT count(*) FROM peer_links"), 0);
}

TEST_F(PeeringRoutesTest, StatusAndDiagnosticsShowTheLinksOfCurrentMembers) {
  enable();
  addMember("b");
  addMember("c");
  // b was heard of a moment ago and its cursor is ahead of the head it
  // reported; c never was; "gone" left the cluster.
  pool().exec(Context(),
              "INSERT INTO peer_links(site_id,cursor,remote_head,hello_at) "
              "VALUES('b',10,5,now()),('gone',0,0,now()-interval '1 hour')");
  auto status = expect(200, admin_->get("/v1/peering")).json();
  for (const auto& site : status.at("sites").as_array()) {
    std::string id = str(site.at("site_id"));
    // c is a member without a link row, and this site has none for itself, so b alone carries a
    // link. A missing link is left out of the object and not sent as null.
    EXPECT_EQ(site.as_object().contains("link"), id == "b") << id;
    if (id != "b") continue;
    EXPECT_TRUE(site.at("link").at("reachable").as_bool());
    // The cursor 10 is past the reported head 5, and the difference of -5 is shown as 0: a lag
    // does not go below zero.
    EXPECT_EQ(site.at("link").at("lag").as_int64(), 0);
    EXPECT_TRUE(site.at("link").at("rtt_ms").is_null());
  }
  auto diagnostics = expect(200, admin_->get("/v1/diagnostics")).json().at("peering");
  EXPECT_TRUE(diagnostics.at("is_leader").as_bool());
  // a, b and c are counted, and the departed site is not, although its link row still exists.
  EXPECT_EQ(diagnostics.at("sites").as_int64(), 3);
  // c has never been heard of and still does not count as unreachable. The departed site's
  // greeting is an hour old, but it is no longer a member.
  EXPECT_EQ(diagnostics.at("unreachable_sites").as_int64(), 0);
  ASSERT_EQ(diagnostics.at("links").as_array().size(), 1u);
  EXPECT_EQ(str(diagnostics.at("links").as_array()[0].at("site_id")), "b");
}

// Every column of a link reaches the status under its own name: distinct
// values, so a column read into the wrong field shows.
TEST_F(PeeringRoutesTest, StatusShowsEachColumnOfALinkUnderItsName) {
  enable();
  addMember("b");
  // Every inserted value that can be fixed is distinct, apart from the two booleans. Only hello_at
  // is now(), because whether the site is reachable depends on how recent it is.
  pool().exec(Context(), R"sql(
    INSERT INTO peer_links(site_id,cursor,served_cursor,served_at,hello_at,hello_error,
      hello_error_at,rtt_ms,remote_leader,remote_eligible,remote_state,remote_version,
      remote_head,pulled_at,caught_up,pull_error,applied,conflicts,last_conflict)
    VALUES('b',7,3,'2026-01-01T00:00:01Z',now(),'hello failed','2026-01-01T00:00:02Z',42,'b',
      true,'active','1.2.3',9,'2026-01-01T00:00:03Z',true,'pull failed',11,4,'users x: y'))sql");
  auto status = expect(200, admin_->get("/v1/peering")).json();
  json::object link;
  for (const auto& site : status.at("sites").as_array()) {
    if (str(site.at("site_id")) == "b") link = site.at("link").as_object();
  }
  // Stops the test here if no link was found, since the lookup in the next line would throw on an
  // empty object.
  ASSERT_TRUE(link.contains("hello_at"));
  EXPECT_TRUE(link.at("hello_at").is_string());
  link.erase("hello_at");  // now(): only its presence is known
  // Compared as a whole, so a missing, renamed or extra field fails. Two fields have no column of
  // their own: reachable, which holds despite the stored hello_error, and lag, which is the head 9
  // minus the cursor 7, so 2.
  EXPECT_EQ(link, (json::object{{"reachable", true},
                                {"hello_error", "hello failed"},
                                {"hello_error_at", "2026-01-01T00:00:02Z"},
                                {"rtt_ms", 42},
                                {"remote_leader", "b"},
                                {"remote_eligible", true},
                                {"remote_state", "active"},
                                {"remote_version", "1.2.3"},
                                {"cursor", 7},
                                {"remote_head", 9},
                                {"lag", 2},
                                {"pulled_at", "2026-01-01T00:00:03Z"},
                                {"caught_up", true},
                                {"pull_error", "pull failed"},
                                {"applied", 11},
                                {"conflicts", 4},
                                {"last_conflict", "users x: y"},
                                {"served_cursor", 3},
                                {"served_at", "2026-01-01T00:00:01Z"}}));
}

// A site rotates its own key: the key before stays its fallback and its
// verifier stays accepted next to the new one; a second rotation drops the
// oldest. A member's rotation is judged the same way here.
TEST_F(PeeringRoutesTest, ARotationKeepsOneKeyBefore) {
  enable();
  addMember();
  // Member b rotated too; the view is read again after the rotations below.
  pool().exec(Context(), "UPDATE peer_sites SET key_hash=$1,previous_key_hash=$2 WHERE site_id='b'",
              hash("pk_b_new"), hash("pk_b_old"));
  // Three generations are kept across two rotations, so that the checks can tell the key just
  // replaced from the one that must be gone.
  std::string oldest = text(pool(), "SELECT key FROM peer_self");
  expect(200, admin_->post("/v1/peering/rotate-key", ""));
  std::string previous = text(pool(), "SELECT key FROM peer_self");
  // After this rotation the first key has left both columns: the second key has moved into
  // previous_key and the third is the current one.
  auto status = expect(200, admin_->post("/v1/peering/rotate-key", ""));
  std::string current = text(pool(), "SELECT key FROM peer_self");
  EXPECT_NE(previous, oldest);
  EXPECT_NE(current, previous);
  EXPECT_EQ(text(pool(), "SELECT previous_key FROM peer_self"), previous);
  // Both verifiers are read in one query, joined by a slash, so current and previous are also
  // checked for being in the right order.
  EXPECT_EQ(text(pool(),
                 "SELECT key_hash || '/' || previous_key_hash FROM peer_sites "
                 "WHERE site_id='a'"),
            hash(current) + "/" + hash(previous));
  EXPECT_EQ(count(pool(), "SELECT count(*) FROM audit WHERE action='peering.key_rotated'"), 2);
  // The answer to the rotation carries none of the three keys, not even the new one.
  for (const std::string& key : {oldest, previous, current}) {
    EXPECT_EQ(status.body.find(key), std::string::npos);
  }
  // The new verifiers travel in the journal like any other row change.
  auto last = pool().exec(Context(),
                          "SELECT \"row\"->>'key_hash' FROM peer_changes "
                          "WHERE tbl='peer_sites' ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(last.text(0, 0), hash(current));

  // The hash of this key is in neither of b's two columns, as it would be for a member that has
  // rotated twice since.
  auto refused = admin_->post("/v1/peering/hello", "{}", peer("b", "pk_b_oldest"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.error(), kWrongKey);
  // The key before the last rotation is as good as the new one, so a member can go on talking
  // while its new verifier is still spreading.
  for (const std::string& key : {std::string("pk_b_old"), std::string("pk_b_new")}) {
    auto hello = expect(200, admin_->post("/v1/peering/hello", "{}", peer("b", key))).json();
    EXPECT_EQ(str(hello.at("site_id")), "a");
    EXPECT_EQ(str(hello.at("state")), "active");
    EXPECT_TRUE(hello.at("head").as_int64() > 0);
    // For a member that missed this site's verifier: the verifier, not the key.
    EXPECT_EQ(str(hello.at("key_hash")), hash(current));
  }
}

TEST_F(PeeringRoutesTest, PeerRequestsProveMembership) {
  HttpClient anyone(site_->port());
  // With peering off the endpoint answers as if it did not exist, before it looks at any key.
  EXPECT_EQ(anyone.post("/v1/peering/hello", "{}", {{"X-Ravenly-Peer-Site", "b"}}).status, 404);
  enable();
  addMember();
  addMember("c");
  // "d" is a member whose verifier has not reached this site yet, in a
  // cluster still switching from its shared key.
  addMember("d", false);
  // Gives the cluster a shared key, which a cluster formed by enabling does not have. The cases
  // below show when it still counts.
  pool().exec(Context(), "UPDATE peer_cluster SET key='pk_shared'");
  std::string key = memberKey("b");
  // The site's real key, for the cases in which a request presents it either as this site or as b.
  std::string own = text(pool(), "SELECT key FROM peer_self");
  struct Case {
    std::string site, key;
    int status;
    std::string error;
  };
  // The thirteen cases use the address endings 20 to 32, one each, so their refusals are not added
  // up on one address and stay apart from the guesser on 40.
  int address = 20;
  // Membership is judged before the key: an unknown or missing ID gets 403 whatever key it sends,
  // while a known member with a wrong key gets 401.
  for (const Case& c : {
           Case{"a", key, 403, kNotMember},   // this site itself
           Case{"a", own, 403, kNotMember},   // even with its own key
           Case{"zz", key, 403, kNotMember},  // unknown
           Case{"", key, 403, kNotMember},
           Case{"b", "pk_wrong", 401, kWrongKey},
           Case{"b", "", 401, kWrongKey},
           // A key proves only the member it belongs to.
           Case{"b", memberKey("c"), 401, kWrongKey},
           Case{"c", key, 401, kWrongKey},
           Case{"b", own, 401, kWrongKey},
           // The shared key stands in only for a member without a verifier.
           Case{"b", "pk_shared", 401, kWrongKey},
           Case{"d", memberKey("d"), 401, kWrongKey},
           Case{"d", "pk_shared", 200, ""},
           Case{"c", memberKey("c"), 200, ""},
       }) {
    HttpClient client(site_->port());
    client.setSourceAddress("127.0.0." + std::to_string(address++));
    // Built by hand because peer() would replace the empty key of one case with the member's own.
    auto r = client.post("/v1/peering/hello", "{}",
                         {{"X-Ravenly-Peer-Site", c.site}, {"X-Ravenly-Peer-Key", c.key}});
    EXPECT_EQ(r.status, c.status) << c.site << "/" << c.key;
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
    }
  }

  // Failures are counted per address; a correct request still gets through.
  HttpClient guesser(site_->port());
  guesser.setSourceAddress("127.0.0.40");
  // Sixty wrong keys from one address are answered with 401 each; the 61st, below, is the first to
  // get 429.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(guesser.post("/v1/peering/hello", "{}", peer("b", "pk_guess")).status, 401) << i;
  }
  auto limited = guesser.post("/v1/peering/hello", "{}", peer("b", "pk_guess"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), kTooMany);
  // The right key passes on the address that has just been limited, so the limit stops further
  // failures and not the member itself.
  EXPECT_EQ(guesser.post("/v1/peering/hello", "{}", peer()).status, 200);
  // A hello body is one JSON object like any other; what it holds is not
  // read, so a member that reports its state in another shape is served.
  EXPECT_EQ(guesser.post("/v1/peering/hello", "{} {}", peer()).error(), test::kOneObject);
  EXPECT_EQ(guesser.post("/v1/peering/hello", "[{}]", peer()).error(), test::kBadJSON);
  for (const char* hello :
       {R"({"head":"12"})", R"({"eligible":"yes","state":1})", R"({"version":{"major":2}})"}) {
    EXPECT_EQ(guesser.post("/v1/peering/hello", hello, peer()).status, 200) << hello;
  }
}

TEST_F(PeeringRoutesTest, ChangesChecksItsParameters) {
  enable();
  addMember();
  struct Case {
    std::string query;
    int status;
  };
  // The refused values lie just outside the ranges, or are no number at all; the upper limits
  // themselves, 1000 and 25, are accepted. One message covers all the parameters.
  for (const Case& c : {
           Case{"limit=1001", 400}, Case{"wait=26", 400}, Case{"after=-1", 400},
           Case{"after=x", 400}, Case{"limit=-1", 400},
           Case{"after=0&limit=1000&wait=25", 200},  // the journal has entries: at once
           Case{"limit=0&wait=25", 200},             // a probe never waits
       }) {
    auto r = changes(c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.error(), kChangesParams);
    }
  }
  auto page = expect(200, changes("after=0&limit=1000")).json();
  EXPECT_EQ(str(page.at("site_id")), "a");
  EXPECT_EQ(page.at("changes").as_array().size(), 4u);  // enabling's three, the member's row
  EXPECT_FALSE(page.at("more").as_bool());
  // The reader's position is its acknowledgement.
  expect(200, changes("after=2&limit=1"));
  // The recorded cursor is the 2 the reader asked after, not the entry it was sent in reply: what
  // was sent is confirmed only when the next request asks after it.
  EXPECT_EQ(count(pool(), "SELECT served_cursor FROM peer_links WHERE site_id='b'"), 2);

  // Marks the entries up to 2 as pruned without deleting them. A reader at 1 would still need
  // entry 2, so it is told of a gap and not given a journal with a hole in it.
  pool().exec(Context(), "UPDATE peer_self SET pruned_through=2");
  auto gap = changes("after=1&limit=10");
  EXPECT_EQ(gap.status, 410);
  EXPECT_EQ(gap.error(), "journal_gap");
  // A probe with limit 0 is answered from the same position that has just been refused. It returns
  // the current end of the journal as `next` and no changes.
  auto probe = expect(200, changes("after=1&limit=0")).json();
  EXPECT_EQ(probe.at("next").as_int64(), count(pool(), "SELECT max(seq) FROM peer_changes"));
  EXPECT_TRUE(probe.at("changes").as_array().empty());
}

TEST_F(PeeringRoutesTest, ALongPollAnswersWhenAChangeCommitsOrItsWaitEnds) {
  enable();
  addMember();
  // The end of the journal, so a poll after it has nothing to return until something new commits.
  std::string head = std::to_string(count(pool(), "SELECT max(seq) FROM peer_changes"));

  // Without a wait an empty page comes back at once, and `next` stays where the reader already
  // was.
  auto now = expect(200, changes("after=" + head + "&limit=10&wait=0")).json();
  EXPECT_TRUE(now.at("changes").as_array().empty());
  EXPECT_EQ(std::to_string(now.at("next").as_int64()), head);

  // A wait that runs out is no error: the answer is 200 with an empty page, after about a second
  // here.
  auto quiet = expect(200, changes("after=" + head + "&limit=10&wait=1")).json();
  EXPECT_TRUE(quiet.at("changes").as_array().empty());

  // The poll has a client of its own, because admin_ sends the change from this thread while the
  // poll is open.
  auto waiting = std::async(std::launch::async, [&] {
    HttpClient puller(site_->port());
    return puller.get("/v1/peering/changes?after=" + head + "&limit=10&wait=25", peer());
  });
  // It does not matter whether this commits before or during the wait. The poll asks for entries
  // after the old head, so it finds the change either way.
  expect(200, admin_->request("PATCH", "/v1/peering/settings", body({{"failover_seconds", 20}})));
  auto answered = expect(200, waiting.get()).json();
  const auto& got = answered.at("changes").as_array();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(str(got[0].at("tbl")), "peer_cluster");
  // The journalled row holds the new value itself, so a reader can apply it without asking for the
  // row again.
  EXPECT_EQ(got[0].at("row").at("failover_seconds").as_int64(), 20);
  // A key the cluster may still share never travels.
  EXPECT_FALSE(got[0].at("row").as_object().contains("key"));
  EXPECT_FALSE(got[0].at("row").as_object().contains("previous_key"));
}

TEST(PeerLongPollTest, WaitingPollsHoldNoWorkThread) {
  RAVENLY_REQUIRE_DATABASE();
  // One thread for every handler: a poll that held it while waiting would
  // leave the administrator's change queued until the poll's wait ran out.
  TestApp site({}, [](http::ServerOptions& o) { o.databaseThreads = 1; });
  HttpClient admin(site.port());
  admin.setBearer(test::setUpInstallation(admin).token);
  // This server is not made by startSite(), so the enabling names its URL explicitly.
  expect(200,
         admin.post("/v1/peering/enable", body({{"site_id", "a"}, {"url", "https://a.example"}})));
  const std::vector<std::string> members = {"b", "c", "d"};
  for (const auto& id : members) {
    site.pool().exec(Context(),
                     "INSERT INTO peer_sites(site_id,name,url,priority,seq_block,key_hash) "
                     "VALUES($1,$1,'https://' || $1 || '.example',20,1,$2)",
                     id, hash("pk_" + id));
  }
  std::string head = std::to_string(count(site.pool(), "SELECT max(seq) FROM peer_changes"));
  // Three polls wait together, more than the single database thread could serve if each of them
  // occupied it.
  std::vector<std::future<HttpResponse>> polls;
  for (const auto& id : members) {
    // `id` is copied because the loop variable changes while the poll runs. `site` and `head`
    // outlive the futures and are captured by reference.
    polls.push_back(std::async(std::launch::async, [&, id] {
      HttpClient puller(site.port());
      return puller.get("/v1/peering/changes?after=" + head + "&limit=10&wait=25",
                        {{"X-Ravenly-Peer-Site", id}, {"X-Ravenly-Peer-Key", "pk_" + id}});
    }));
  }
  // Each poll records its caller before it starts waiting.
  for (int i = 0; i < 5000 && count(site.pool(), "SELECT count(*) FROM peer_links") < 3; ++i) {
    std::this_thread::yield();
  }
  // Has to get through while all three polls are open. If a poll kept the thread, this would queue
  // behind waits of up to 25 seconds.
  expect(200, admin.request("PATCH", "/v1/peering/settings", body({{"failover_seconds", 30}})));
  for (auto& poll : polls) {
    auto page = expect(200, poll.get()).json();
    // Answered by the change: a poll answered by the end of its wait
    // would be empty.
    EXPECT_FALSE(page.at("changes").as_array().empty());
  }
}

TEST_F(PeeringRoutesTest, SnapshotPagesATableInKeyOrder) {
  enable();
  addMember();
  struct Case {
    std::string query, error;
  };
  // peer_links exists but is refused like a name that does not, so a table has to be offered for
  // copying, not merely be there. A missing limit is an error and not a default. The two `after`
  // values decode to broken JSON and to [1], which is valid JSON but not a key object.
  for (const Case& c : {
           Case{"tbl=peer_links&limit=10", "unknown table"},
           Case{"tbl=nope&limit=10", "unknown table"},
           Case{"tbl=events", "limit 1–1000"},
           Case{"tbl=events&limit=1001", "limit 1–1000"},
           Case{"tbl=events&limit=10&after=%7Bnot", "after must be a JSON primary key"},
           Case{"tbl=events&limit=10&after=%5B1%5D", "after must be a JSON primary key"},
       }) {
    auto r = admin_->get("/v1/peering/snapshot?" + c.query, peer());
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }

  // Set-up has created the workspace that the sources below have to belong to.
  std::string ws = text(pool(), "SELECT id FROM workspaces");
  for (const char* id : {"s1", "s2"}) {
    pool().exec(Context(),
                "INSERT INTO sources(id,workspace_id,name,kind,token_hash,token_hint) "
                "VALUES($1,$2,$1,'generic',$1,'x')",
                id, ws);
  }
  // Inserted out of key order. By source first and event second the order is s1/e1, s1/e2, s2/e0;
  // sorting by event alone would put e0 first.
  pool().exec(Context(),
              "INSERT INTO events(source_id,event_id) VALUES('s2','e0'),('s1','e2'),('s1','e1')");
  // A limit of 2 cuts the three rows after s1/e2, so the second page has to go on from there.
  auto first = expect(200, admin_->get("/v1/peering/snapshot?tbl=events&limit=2", peer())).json();
  const auto& rows = first.at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(str(rows[0].at("row").at("event_id")), "e1");
  EXPECT_EQ(str(rows[1].at("row").at("event_id")), "e2");
  EXPECT_GT(rows[0].at("version").as_int64(), 0);  // journalled: peering is on
  EXPECT_EQ(str(rows[0].at("site")), "a");
  // `after` is the primary key of the last row received, as a JSON object encoded for the URL:
  // source_id s1 and event_id e2. That row is not repeated, so what remains is s2/e0.
  auto rest = expect(200, admin_->get("/v1/peering/snapshot?tbl=events&limit=2&after=%7B%22"
                                      "source_id%22%3A%22s1%22%2C%22event_id%22%3A%22e2%22%7D",
                                      peer()))
                  .json();
  ASSERT_EQ(rest.at("rows").as_array().size(), 1u);
  EXPECT_EQ(str(rest.at("rows").as_array()[0].at("row").at("source_id")), "s2");
}

TEST_F(PeeringRoutesTest, JoinTokensLiveFrom5MinutesTo24Hours) {
  // Tokens can be issued only by a site that is already in a cluster, so this is a conflict and
  // not a bad request.
  auto off = admin_->post("/v1/peering/join-tokens", "{}");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.error(), "Сначала включите пиринг на этой площадке");
  enable();
  struct Case {
    std::string request;
    int status;
    int minutes;
  };
  // A missing lifetime and a lifetime of 0 both mean the default of 60 minutes. Otherwise 5 and
  // 1440 are the inclusive limits, with 4 and 1441 just outside them.
  for (const Case& c : {
           Case{"{}", 201, 60},
           Case{R"({"expires_in_minutes":0})", 201, 60},
           Case{R"({"expires_in_minutes":4})", 400, 0},
           Case{R"({"expires_in_minutes":1441})", 400, 0},
           Case{R"({"expires_in_minutes":5})", 201, 5},
           Case{R"({"expires_in_minutes":1440})", 201, 1440},
       }) {
    auto r = admin_->post("/v1/peering/join-tokens", c.request);
    ASSERT_EQ(r.status, c.status) << c.request << ": " << r.body;
    if (c.status != 201) {
      EXPECT_EQ(r.error(), "Срок действия: от 5 минут до 24 часов");
      continue;
    }
    auto issued = r.json();
    auto expires = parseTime(str(issued.at("expires_at")));
    ASSERT_TRUE(expires);
    // The cast cuts off fractions, and some time has passed since the token was issued. Half a
    // minute is added so that 59 minutes and 58 seconds still count as 60.
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*expires - now() +
                                                                    std::chrono::seconds(30));
    EXPECT_EQ(minutes.count(), c.minutes) << c.request;
    JoinToken token = parseJoinToken(str(issued.at("token")));
    EXPECT_EQ(token.u, site_->baseURL());
    EXPECT_EQ(str(issued.at("url")), site_->baseURL());
    // The table is searched by the hash of the secret. The secret itself goes out in the token.
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM peer_join_tokens WHERE token_hash='" +
                                hash(token.t) + "'"),
              1);
  }
}

TEST(JoinTokenTest, ParsesOnlyTheWholeUnpaddedText) {
  // JSON whose Base64 needs padding, so a padded form exists.
  JoinToken token{.u = "https://a.example", .t = "pj_01234567"};
  std::string raw = json::serialize(json::encode(token));
  // Guards the premise of the padded case: if the length were divisible by 3, no padding would
  // exist and the test would prove nothing.
  ASSERT_NE(raw.size() % 3, 0u);
  std::string encoded = base64URLEncode(raw);
  // Adds the padding Base64 would use: a remainder of 1 gives two signs and a remainder of 2 gives
  // one.
  std::string padded = encoded + std::string(3 - raw.size() % 3, '=');
  std::string text = formatJoinToken(token);
  ASSERT_EQ(text, "ravenly-join:" + encoded);

  struct Case {
    std::string text;
    bool accepted;
  };
  // White space around the text is tolerated, as it is easily copied along. The prefix is required
  // in lower case, and a token cut short by three characters, one with an empty URL and one
  // holding an array are all refused.
  for (const Case& c : {
           Case{text, true},
           Case{"  \r\n" + text + "\n\t ", true},
           Case{encoded, false},
           Case{"ravenly-join:" + padded, false},
           Case{"RAVENLY-JOIN:" + encoded, false},
           Case{text.substr(0, text.size() - 3), false},
           Case{"ravenly-join:" + base64URLEncode(R"({"u":"","t":"pj_1"})"), false},
           Case{"ravenly-join:" + base64URLEncode("[1]"), false},
       }) {
    if (c.accepted) {
      JoinToken parsed = parseJoinToken(c.text);
      EXPECT_EQ(parsed.u, token.u);
      EXPECT_EQ(parsed.t, token.t);
    } else {
      // The exception is caught by hand because both its code and its message are checked. If
      // nothing is thrown, the failure is recorded and the remaining cases still run.
      try {
        parseJoinToken(c.text);
        ADD_FAILURE() << "accepted: " << c.text;
      } catch (const ApiError& e) {
        EXPECT_EQ(e.code, 400);
        EXPECT_EQ(e.message, kBadJoinToken);
      }
    }
  }
}

TEST_F(PeeringRoutesTest, AJoinSecretIsRedeemedOnceBeforeItExpires) {
  enable();
  // Issues a token as the administrator and returns only the secret inside it, which is what a
  // joining site presents.
  auto issue = [&] {
    auto r = expect(201, admin_->post("/v1/peering/join-tokens", "{}")).json();
    return parseJoinToken(str(r.at("token"))).t;
  };
  // Sends the request a new site would send. The client is fresh and has no bearer, so the secret
  // alone admits it.
  auto join = [&](const std::string& secret, const std::string& siteId, const std::string& url,
                  const std::string& verifier = hash("pk_joiner")) {
    HttpClient joiner(site_->port());
    return joiner.post("/v1/peering/join", body({{"site_id", siteId},
                                                 {"url", url},
                                                 {"priority", 30},
                                                 {"token", secret},
                                                 {"version", "x"},
                                                 {"key_hash", verifier}}));
  };

  std::string secret = issue();
  // Only a verifier can stand for the new site's key.
  std::string upper = hash("pk_joiner");
  // toupper() is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The plain key, a hash one character too long and a hash in upper case are refused. None of
  // them uses up the secret, which is redeemed right afterwards.
  for (const std::string& bad : {std::string("pk_joiner"), hash("pk_joiner") + "0", upper}) {
    auto refused = join(secret, "b", "https://b.example", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.error(), "Некорректный хеш ключа площадки");
  }
  auto joined = expect(201, join(secret, "b", "https://b.example")).json();
  EXPECT_EQ(str(joined.at("source_site")), "a");
  EXPECT_FALSE(joined.as_object().contains("error"));
  const auto& sites = joined.at("sites").as_array();
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(str(sites[1].at("site_id")), "b");
  // The first site holds block 0, so the first to join gets 1.
  EXPECT_EQ(sites[1].at("seq_block").as_int64(), 1);
  // The members' verifiers, the new one's as it sent it; no key of any site,
  // and no cluster key in a cluster formed with keys of their own.
  EXPECT_EQ(str(sites[0].at("key_hash")), hash(text(pool(), "SELECT key FROM peer_self")));
  EXPECT_EQ(str(sites[1].at("key_hash")), hash("pk_joiner"));
  EXPECT_EQ(text(pool(), "SELECT key_hash FROM peer_sites WHERE site_id='b'"), hash("pk_joiner"));
  EXPECT_EQ(str(joined.at("key")), "");
  EXPECT_EQ(str(joined.at("previous_key")), "");
  // The joining site has no user account here, so the audit entry names no user.
  EXPECT_EQ(count(pool(),
                  "SELECT count(*) FROM audit WHERE action='peering.site_joined' AND "
                  "target='b' AND user_id IS NULL"),
            1);

  // The ID and URL are new, so the refusal can only come from the secret already being spent.
  auto twice = join(secret, "c", "https://c.example");
  EXPECT_EQ(twice.status, 401);
  EXPECT_EQ(twice.error(), kTokenSpent);

  std::string expired = issue();
  // Touches only tokens that have not been redeemed, which here is the one just issued.
  pool().exec(Context(),
              "UPDATE peer_join_tokens SET expires_at=now()-interval '1 minute' "
              "WHERE used_at IS NULL");
  EXPECT_EQ(join(expired, "c", "https://c.example").error(), kTokenSpent);

  // A refused join leaves the secret as it was.
  std::string kept = issue();
  using Member = std::pair<std::string, std::string>;
  // Three ways to clash: an ID already taken, the URL of another member, and the URL of this site
  // itself. The same secret is tried each time and still works in the join below.
  for (const auto& [id, url] : {Member{"b", "https://other.example"},
                                Member{"c", "https://b.example"}, Member{"d", site_->baseURL()}}) {
    auto r = join(kept, id, url);
    EXPECT_EQ(r.status, 409) << id;
    EXPECT_EQ(r.error(), kAlreadyMember);
  }
  auto third = expect(201, join(kept, "c", "https://c.example")).json();
  // The refused attempts did not use up a block: after 0 and 1 the next member gets 2.
  EXPECT_EQ(third.at("sites").as_array().back().at("seq_block").as_int64(), 2);
}

TEST(JoinClusterTest, RefusalsComeBeforeTheSponsorIsCalled) {
  RAVENLY_REQUIRE_DATABASE();
  auto fresh = startSite();
  // Nothing is started on this port, so a call to the sponsor fails. An answer other than 502
  // therefore means the request was refused before the call.
  unsigned short nobody = freePort();
  std::string sponsor = "http://127.0.0.1:" + std::to_string(nobody);
  std::string token = formatJoinToken(JoinToken{.u = sponsor, .t = "pj_x"});
  auto request = [&](HttpClient& client, const std::string& bootstrap, const std::string& t) {
    return client.post("/v1/peering/join-cluster",
                       body({{"site_id", "b"}, {"bootstrap_token", bootstrap}, {"join_token", t}}));
  };
  HttpClient client(fresh->port());

  // The join token is well formed here, so the 403 is about the bootstrap token, which is checked
  // first.
  auto wrong = request(client, "wrong", token);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.error(), kBadBootstrap);
  auto damaged = request(client, TestApp::kBootstrapToken, "ravenly-join:%%%");
  EXPECT_EQ(damaged.status, 400);
  EXPECT_EQ(damaged.error(), kBadJoinToken);
  // The token itself can be read, but its URL has a path, and a site's address may not have one.
  auto badURL = request(client, TestApp::kBootstrapToken,
                        formatJoinToken(JoinToken{.u = sponsor + "/path", .t = "pj_x"}));
  EXPECT_EQ(badURL.status, 400);
  EXPECT_EQ(badURL.error(), "В токене указан недопустимый адрес площадки");
  auto unreachable = request(client, TestApp::kBootstrapToken, token);
  EXPECT_EQ(unreachable.status, 502);
  // The message names the sponsor and then gives the reason. The reason's wording depends on the
  // system, so the test checks only that some text follows.
  std::string prefix = "Площадка " + sponsor + " недоступна: ";
  EXPECT_TRUE(unreachable.error().starts_with(prefix)) << unreachable.error();
  EXPECT_GT(unreachable.error().size(), prefix.size());
  // The failed call leaves no trace: the installation is still without peering and can try again.
  EXPECT_EQ(count(fresh->pool(), "SELECT count(*) FROM peer_self"), 0);

  // Guessing the bootstrap token is limited like set-up.
  HttpClient guesser(fresh->port());
  guesser.setSourceAddress("127.0.0.50");
  // Twenty wrong guesses from one address are refused as wrong; the 21st is refused for their
  // number.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(request(guesser, "guess", token).status, 403) << i;
  auto limited = request(guesser, "guess", token);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), test::kRateLimited);

  // Once in use, the installation refuses before looking at the token.
  test::setUpInstallation(client);
  // The right bootstrap token gets the same answer as a wrong one, so the check for existing users
  // comes before the token is compared.
  for (const std::string& bootstrap :
       {std::string("wrong"), std::string(TestApp::kBootstrapToken)}) {
    auto used = request(client, bootstrap, token);
    EXPECT_EQ(used.status, 409) << bootstrap;
    EXPECT_EQ(used.error(), kNotFresh);
  }
}

TEST(JoinClusterTest, AFreshInstallationJoinsThroughItsSponsor) {
  RAVENLY_REQUIRE_DATABASE();
  auto sponsor = startSite();
  HttpClient admin(sponsor->port());
  admin.setBearer(test::setUpInstallation(admin).token);
  expect(200, admin.post("/v1/peering/enable", body({{"site_id", "a"}})));

  struct Joiner {
    std::string siteId;
    std::int64_t block;
  };
  std::vector<std::unique_ptr<TestApp>> joined;
  // The sponsor holds block 0, so b and c are expected to get 1 and 2 in the order they join.
  for (const Joiner& j : {Joiner{"b", 1}, Joiner{"c", 2}}) {
    // A fresh token for each site, because a secret can be redeemed only once.
    std::string token =
        str(expect(201, admin.post("/v1/peering/join-tokens", "{}")).json().at("token"));
    auto site = startSite();
    HttpClient operatorClient(site->port());
    // The answer is 202 because the site has joined but its data is still to be copied. The line
    // breaks around the token stand for a careless paste, and the empty name and URL leave both to
    // the server.
    auto answer =
        expect(202, operatorClient.post("/v1/peering/join-cluster",
                                        body({{"site_id", j.siteId},
                                              {"name", ""},
                                              {"url", ""},
                                              {"priority", 50},
                                              {"bootstrap_token", TestApp::kBootstrapToken},
                                              {"join_token", "\n" + token + "\n"}})))
            .json();
    EXPECT_EQ(str(answer.at("state")), "joining");
    EXPECT_EQ(str(answer.at("source_site")), "a");
    EXPECT_EQ(str(answer.at("site_id")), j.siteId);

    db::Pool& pool = site->pool();
    // snapshot_from names the sponsor as the source to copy from, and the progress text is the one
    // set before any table is copied.
    auto self =
        pool.exec(Context(), "SELECT site_id,state,snapshot_from,sync_progress FROM peer_self")
            .one<JoiningSelf>();
    EXPECT_EQ(self.siteId, j.siteId);
    EXPECT_EQ(self.state, "joining");
    EXPECT_EQ(self.snapshotFrom, "a");
    EXPECT_EQ(self.syncProgress, "Подготовка");
    // A key of its own, known to the sponsor only by its verifier; the
    // sponsor's verifier known here.
    std::string own = text(pool, "SELECT key FROM peer_self");
    EXPECT_TRUE(own.starts_with("pk_")) << own;
    // The hash of the new site's key has to be the same on both sides; otherwise the sponsor would
    // refuse its peer requests.
    EXPECT_EQ(
        text(sponsor->pool(), "SELECT key_hash FROM peer_sites WHERE site_id='" + j.siteId + "'"),
        hash(own));
    EXPECT_EQ(text(pool, "SELECT key_hash FROM peer_sites WHERE site_id='" + j.siteId + "'"),
              hash(own));
    EXPECT_EQ(text(pool, "SELECT key_hash FROM peer_sites WHERE site_id='a'"),
              hash(text(sponsor->pool(), "SELECT key FROM peer_self")));
    EXPECT_EQ(text(pool, "SELECT key FROM peer_cluster"), "");
    // Folds the member list into one text so that both databases can be compared at once:
    // "a:0,b:1" after the first join and "a:0,b:1,c:2" after the second.
    EXPECT_EQ(text(pool,
                   "SELECT string_agg(site_id || ':' || seq_block, ',' ORDER BY site_id) "
                   "FROM peer_sites"),
              text(sponsor->pool(),
                   "SELECT string_agg(site_id || ':' || seq_block, ',' ORDER BY "
                   "site_id) FROM peer_sites"));
    EXPECT_EQ(count(pool, "SELECT seq_block FROM peer_sites WHERE site_id='" + j.siteId + "'"),
              j.block);
    // The URL was left empty in the request, so the site has entered its own public URL.
    EXPECT_EQ(text(pool, "SELECT url FROM peer_sites WHERE site_id='" + j.siteId + "'"),
              site->baseURL());
    // Nothing of the join is journalled on the new site.
    EXPECT_EQ(count(pool, "SELECT count(*) FROM peer_changes"), 0);
    // Each block spans 10^15 IDs: b counts from above 1,000,000,000,000,000 and c from above twice
    // that. Rows created on different sites thus get different IDs without the sites having to
    // agree on them.
    const std::int64_t floor = j.block * 1'000'000'000'000'000;
    for (const char* table : {"timeline", "audit"}) {
      // Takes a real value from the sequence, as the next insert would, so it shows where new IDs
      // start and not merely what is configured.
      EXPECT_GT(
          count(pool, std::string("SELECT nextval(pg_get_serial_sequence('") + table + "','id'))"),
          floor)
          << table;
    }
    // Keeps the site running after its turn, so b is still up while c joins.
    joined.push_back(std::move(site));
  }
}

}  // namespace
}  // namespace ravenly
