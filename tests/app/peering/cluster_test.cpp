// Two or more real server processes on loopback, each over its own database,
// joined into a cluster through the endpoints alone. Every site is reached by
// the others through a relay the test can cut, so a partition is a cut link
// while both processes keep running. Conditions the cluster reaches by itself
// are polled for with a bound; old journal entries and expired tokens are
// made by moving stored times into the past.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "cluster_site.h"
#include "support/fake_server.h"
#include "support/messages.h"

namespace ravenly::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kTokenSpent =
    "Площадка отклонила подключение: Токен подключения истёк или уже использован";
constexpr const char* kNotFresh =
    "Подключить к кластеру можно только новую установку без пользователей";
constexpr const char* kNotMember = "Площадка не входит в кластер";
constexpr const char* kWrongKey = "Неверный ключ кластера";
constexpr const char* kBadChanges = "after ≥ 0, limit 0–1000, wait 0–25";

struct Source {
  std::string id;
  std::string token;
};

Source createSource(ClusterSite& site, const std::string& name) {
  auto created = expect(201, site.call("POST", "/v1/sources",
                                       json::object{{"name", name}, {"kind", "generic"}}))
                     .json();
  return {str(created.at("source").at("id")), str(created.at("token"))};
}

// Opens (or deduplicates into) the alert for `fingerprint`: {alert id, revision}.
std::pair<std::string, std::int64_t> postEvent(ClusterSite& site, const Source& source,
                                               const std::string& fingerprint) {
  auto answer = expect(202, HttpClient(site.port())
                                .post("/v1/events",
                                      json::serialize(json::object{{"title", "Disk full on db1"},
                                                                   {"fingerprint", fingerprint}}),
                                      {{"Authorization", "Bearer " + source.token}}))
                    .json();
  const auto& event = answer.at("events").at(0);
  return {str(event.at("alert_id")), event.at("revision").as_int64()};
}

std::string createUser(ClusterSite& site, const std::string& email) {
  return str(expect(201, site.call("POST", "/v1/users",
                                   json::object{{"email", email},
                                                {"name", "Twin"},
                                                {"password", "member-password-1"},
                                                {"role", "responder"}}))
                 .json()
                 .at("id"));
}

bool hasRow(ClusterSite& site, const std::string& table, const std::string& id) {
  return site.count("SELECT count(*) FROM " + table + " WHERE id = '" + id + "'") == 1;
}

void cut(ClusterSite& a, ClusterSite& b) {
  a.proxy().cut();
  b.proxy().cut();
}
void restore(ClusterSite& a, ClusterSite& b) {
  a.proxy().restore();
  b.proxy().restore();
}

const json::object* siteIn(const json::object& status, const std::string& id) {
  for (const auto& s : status.at("sites").as_array()) {
    if (s.at("site_id") == id.c_str()) return &s.as_object();
  }
  return nullptr;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { RAVENLY_REQUIRE_DATABASE(); }
};

TEST_F(ClusterTest, JoinCopiesEverythingThenWritesFlowBothWaysAcrossAKeyRotation) {
  ClusterSite a("alpha", 10), b("beta", 20), late("gamma", 30);
  a.setUp();
  Source before = createSource(a, "written before peering");
  a.enable();
  std::string token = a.issueJoinToken();
  auto joined = b.joinWith(token);
  ASSERT_EQ(joined.status, 202) << joined.body;
  auto answer = joined.json();
  EXPECT_EQ(answer.at("state"), "joining");
  EXPECT_EQ(answer.at("source_site"), "alpha");
  EXPECT_EQ(answer.at("site_id"), "beta");
  b.adopt(a.admin());

  ASSERT_TRUE(waitUntil([&] { return b.state() == "active"; }, 60s))
      << b.text("SELECT sync_progress FROM peer_self");
  // The administrator's session came with the copy.
  auto status = b.status();
  EXPECT_EQ(status.at("enabled"), true);
  const auto& self = status.at("self").as_object();
  EXPECT_EQ(self.at("site_id"), "beta");
  EXPECT_EQ(self.at("state"), "active");
  EXPECT_EQ(self.at("sync_progress"), "");
  ASSERT_EQ(status.at("sites").as_array().size(), 2u);
  ASSERT_NE(siteIn(status, "alpha"), nullptr);
  EXPECT_EQ(siteIn(status, "alpha")->at("url"), a.url().c_str());
  EXPECT_EQ(siteIn(status, "beta")->at("self"), true);
  EXPECT_TRUE(hasRow(b, "sources", before.id));
  EXPECT_TRUE(waitUntil([&] { return b.status().at("leader") == "alpha"; }));
  EXPECT_TRUE(waitUntil([&] {
    auto s = a.status();
    auto* beta = siteIn(s, "beta");
    return s.at("sites").as_array().size() == 2 && beta && beta->contains("link") &&
           beta->at("link").at("reachable") == true;
  }));

  // The secret is spent: a second installation presenting it is turned away
  // by the sponsor and stays fresh.
  auto again = late.joinWith(token);
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.error(), kTokenSpent);
  EXPECT_EQ(late.count("SELECT count(*) FROM peer_self"), 0);

  // A write on the sponsor reaches the new member.
  Source fresh = createSource(a, "written on alpha");
  EXPECT_TRUE(waitUntil([&] { return hasRow(b, "sources", fresh.id); }));
  auto opened = postEvent(a, fresh, "disk-db1");
  std::string alertId = opened.first;
  std::int64_t revision = opened.second;
  ASSERT_TRUE(waitUntil([&] { return hasRow(b, "alerts", alertId); }));
  // Acknowledged through the member's API; the sponsor ends up with it
  // whichever site carried the write out.
  expect(200, b.call("POST", "/v1/alerts/" + alertId + "/actions",
                     json::object{{"action", "ack"}, {"revision", revision}}));
  EXPECT_TRUE(waitUntil(
      [&] { return a.text("SELECT state FROM alerts WHERE id = $1", alertId) == "acknowledged"; }));
  // A change made on the member itself, outside any forwarding, reaches the sponsor.
  b.sql("UPDATE sources SET name = 'renamed on beta' WHERE id = $1", before.id);
  EXPECT_TRUE(waitUntil([&] {
    return a.text("SELECT name FROM sources WHERE id = $1", before.id) == "renamed on beta";
  }));

  // A new key for the sponsor while the member's long poll to it is open:
  // writes go on both ways, and the member learns the new verifier with the
  // one before it.
  std::string oldKey = a.ownKey();
  expect(200, a.call("POST", "/v1/peering/rotate-key"));
  std::string newKey = a.ownKey();
  ASSERT_NE(newKey, oldKey);
  Source afterRotation = createSource(a, "written after the rotation");
  EXPECT_TRUE(waitUntil([&] { return hasRow(b, "sources", afterRotation.id); }));
  EXPECT_TRUE(waitUntil([&] {
    return b.text("SELECT key_hash FROM peer_sites WHERE site_id = 'alpha'") == b.verifier(newKey);
  }));
  EXPECT_EQ(b.text("SELECT previous_key_hash FROM peer_sites WHERE site_id = 'alpha'"),
            b.verifier(oldKey));
  b.sql("UPDATE sources SET name = 'renamed again on beta' WHERE id = $1", before.id);
  EXPECT_TRUE(waitUntil([&] {
    return a.text("SELECT name FROM sources WHERE id = $1", before.id) == "renamed again on beta";
  }));
  EXPECT_EQ(a.text("SELECT pull_error FROM peer_links WHERE site_id = 'beta'"), "");
  EXPECT_EQ(b.text("SELECT pull_error FROM peer_links WHERE site_id = 'alpha'"), "");

  // No key is ever shown or logged.
  for (ClusterSite* site : {&a, &b}) {
    SCOPED_TRACE(site->siteId());
    std::string shown = expect(200, site->call("GET", "/v1/peering")).body;
    std::string diagnostics = expect(200, site->call("GET", "/v1/diagnostics")).body;
    for (const std::string& k : {oldKey, newKey, b.ownKey()}) {
      EXPECT_EQ(shown.find(k), std::string::npos);
      EXPECT_EQ(diagnostics.find(k), std::string::npos);
      for (const auto& line : site->process().lines()) {
        EXPECT_EQ(line.find(k), std::string::npos) << line;
      }
    }
  }
}

TEST_F(ClusterTest, JoinRefusesExpiredTokensAndInstallationsThatAreNotFresh) {
  ClusterSite a("alpha", 10), c("gamma", 20), used("delta", 30);
  a.setUp();
  a.enable();

  std::string expired = a.issueJoinToken(5);
  a.sql("UPDATE peer_join_tokens SET expires_at = now() - interval '1 second'");
  auto late = c.joinWith(expired);
  EXPECT_EQ(late.status, 502);
  EXPECT_EQ(late.error(), kTokenSpent);
  EXPECT_EQ(c.count("SELECT count(*) FROM peer_self"), 0);

  // An installation with a user is refused before the sponsor is asked, so
  // the token stays good for a fresh one.
  std::string token = a.issueJoinToken();
  used.setUp();
  auto notFresh = used.joinWith(token);
  EXPECT_EQ(notFresh.status, 409);
  EXPECT_EQ(notFresh.error(), kNotFresh);
  EXPECT_EQ(used.count("SELECT count(*) FROM peer_self"), 0);
  EXPECT_EQ(a.count("SELECT count(*) FROM peer_join_tokens WHERE used_at IS NOT NULL"), 0);

  auto joined = c.joinWith(token);
  EXPECT_EQ(joined.status, 202) << joined.body;
  EXPECT_EQ(a.text("SELECT used_by_site FROM peer_join_tokens WHERE used_at IS NOT NULL"), "gamma");
  // An installation already in a cluster is not fresh either.
  auto twice = c.joinWith(a.issueJoinToken());
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), kNotFresh);
}

TEST_F(ClusterTest, CutLinkDuplicatesMergeIntoTheFirstAlertAndConstraintClashesAreConflicts) {
  ClusterSite a("alpha", 10), b("beta", 20);
  joinPair(a, b);
  Source source = createSource(a, "shared");
  a.sql(
      "INSERT INTO devices(id, workspace_id, user_id, name) VALUES ('dev_cluster', $1, $2, "
      "'Phone')",
      a.admin().workspaceId, a.admin().userId);
  ASSERT_TRUE(waitUntil(
      [&] { return hasRow(b, "sources", source.id) && hasRow(b, "devices", "dev_cluster"); }));

  cut(a, b);
  std::string first = postEvent(a, source, "dup-1").first;
  std::string second = postEvent(b, source, "dup-1").first;
  ASSERT_NE(first, second);
  // One unreceived delivery per side for its own alert.
  std::string deliverySQL =
      "INSERT INTO deliveries(id, workspace_id, alert_id, device_id, revision, priority, payload, "
      "audible) VALUES ($1, $2, $3, 'dev_cluster', 99, 1, '{\"audible\":true}', true)";
  a.sql(deliverySQL, "dlv_alpha", a.admin().workspaceId, first);
  b.sql(deliverySQL, "dlv_beta", a.admin().workspaceId, second);
  std::string twinA = createUser(a, "twin@example.com");
  std::string twinB = createUser(b, "twin@example.com");
  ASSERT_NE(twinA, twinB);
  restore(a, b);

  for (ClusterSite* site : {&a, &b}) {
    SCOPED_TRACE(site->siteId());
    EXPECT_TRUE(waitUntil(
        [&] {
          return site->text("SELECT data->>'merged_into' FROM alerts WHERE id = $1", second) ==
                 first;
        },
        60s));
    EXPECT_EQ(site->count("SELECT count(*) FROM alerts WHERE fingerprint = 'dup-1' AND state <> "
                          "'resolved'"),
              1);
    EXPECT_EQ(site->text("SELECT state FROM alerts WHERE id = $1", first), "firing");
    EXPECT_EQ(site->text("SELECT state FROM alerts WHERE id = $1", second), "resolved");
    EXPECT_EQ(site->text("SELECT data->>'state' FROM alerts WHERE id = $1", second), "resolved");
    EXPECT_TRUE(waitUntil([&] {
      return site->text(
                 "SELECT superseded::text || status || (payload->>'audible') FROM "
                 "deliveries WHERE id = 'dlv_beta'") == "truesupersededfalse";
    }));
    EXPECT_TRUE(waitUntil([&] { return hasRow(*site, "deliveries", "dlv_alpha"); }));
    EXPECT_EQ(site->text("SELECT superseded::text FROM deliveries WHERE id = 'dlv_alpha'"),
              "false");
  }
  // The site that gave up its own alert says so in its history.
  EXPECT_EQ(b.count("SELECT count(*) FROM timeline WHERE kind = 'merged' AND alert_id = '" +
                    second + "'"),
            1);

  // The same e-mail on both sides: each keeps its own user, each counts the
  // other's as a conflict, and replication goes on past it.
  for (auto [site, other] : {std::pair{&a, "beta"}, std::pair{&b, "alpha"}}) {
    SCOPED_TRACE(site->siteId());
    EXPECT_TRUE(waitUntil([&] {
      return site->count(("SELECT conflicts FROM peer_links WHERE site_id = '" +
                          std::string(other) + "'")) >= 1;
    }));
    EXPECT_EQ(site->text("SELECT split_part(last_conflict, ' ', 1) FROM peer_links WHERE "
                         "site_id = $1",
                         std::string(other)),
              "users");
    EXPECT_EQ(site->count("SELECT count(*) FROM users WHERE email = 'twin@example.com'"), 1);
  }
  EXPECT_TRUE(hasRow(a, "users", twinA));
  EXPECT_TRUE(hasRow(b, "users", twinB));
  Source later = createSource(a, "after the partition");
  EXPECT_TRUE(waitUntil([&] { return hasRow(b, "sources", later.id); }));
  b.sql("UPDATE sources SET name = 'beta was here' WHERE id = $1", later.id);
  EXPECT_TRUE(waitUntil([&] {
    return a.text("SELECT name FROM sources WHERE id = $1", later.id) == "beta was here";
  }));
}

TEST_F(ClusterTest, MemberBehindAPrunedJournalCopiesAgainAndLosesNothing) {
  ClusterSite a("alpha", 10), b("beta", 20);
  joinPair(a, b);
  Source shared = createSource(a, "before the partition");
  ASSERT_TRUE(waitUntil([&] { return hasRow(b, "sources", shared.id); }));

  cut(a, b);
  Source onAlpha = createSource(a, "alpha during the partition");
  Source onBeta = createSource(b, "beta during the partition");
  std::int64_t cursor = b.sql("SELECT cursor FROM peer_links WHERE site_id = 'alpha'").int64(0, 0);
  // A week-old journal goes whatever the members have read; a restarted loop
  // prunes on its first tick.
  a.sql("UPDATE peer_changes SET created_at = now() - interval '8 days'");
  a.restart();
  ASSERT_TRUE(waitUntil(
      [&] { return a.sql("SELECT pruned_through FROM peer_self").int64(0, 0) > cursor; }));

  // Beta reaches alpha again before alpha reaches beta: beta copies while
  // alpha has not yet read what beta wrote during the partition.
  a.proxy().restore();
  EXPECT_TRUE(b.process().waitForLine("peering journal gap, full resync", 60s));
  EXPECT_TRUE(b.process().waitForLine("peering snapshot complete", 60s));
  ASSERT_TRUE(waitUntil([&] { return b.state() == "active"; }, 60s))
      << b.text("SELECT sync_progress FROM peer_self");
  b.proxy().restore();

  for (ClusterSite* site : {&a, &b}) {
    SCOPED_TRACE(site->siteId());
    for (const Source* s : {&shared, &onAlpha, &onBeta}) {
      EXPECT_TRUE(waitUntil([&] { return hasRow(*site, "sources", s->id); })) << s->id;
    }
  }
  // And the link works as before.
  Source later = createSource(a, "after the copy");
  EXPECT_TRUE(waitUntil([&] { return hasRow(b, "sources", later.id); }));
}

// A site-to-site request as another site would send it, from an address of
// its own (refusals are counted per address).
HttpResponse peerRequest(ClusterSite& target, const std::string& method, const std::string& path,
                         const std::string& as, const std::string& key) {
  HttpClient client(target.port());
  client.setSourceAddress("127.0.0.9");
  return client.request(method, path, method == "POST" ? "{}" : "",
                        {{"Content-Type", "application/json"},
                         {"X-Ravenly-Peer-Site", as},
                         {"X-Ravenly-Peer-Key", key}});
}

// The third site joins through the first, after joinPair.
void joinThird(ClusterSite& a, ClusterSite& b, ClusterSite& c) {
  auto joined = c.joinWith(a.issueJoinToken());
  ASSERT_EQ(joined.status, 202) << joined.body;
  c.adopt(a.admin());
  ASSERT_TRUE(waitUntil(
      [&] {
        return c.state() == "active" && c.count("SELECT count(*) FROM peer_sites") == 3 &&
               a.count("SELECT count(*) FROM peer_sites") == 3 &&
               b.count("SELECT count(*) FROM peer_sites") == 3;
      },
      60s))
      << c.text("SELECT sync_progress FROM peer_self");
}

// The tables another site may copy.
const char* const kReplicatedTables[] = {"workspaces",
                                         "users",
                                         "devices",
                                         "sessions",
                                         "pairing_codes",
                                         "sources",
                                         "rules",
                                         "invites",
                                         "alerts",
                                         "events",
                                         "timeline",
                                         "deliveries",
                                         "notification_contacts",
                                         "phone_notifications",
                                         "operations_records",
                                         "alert_comments",
                                         "audit",
                                         "peer_sites",
                                         "peer_cluster"};

// Once removed, a site is refused whatever member it claims to be, with
// every key it holds; the sites that remain replicate both ways as before,
// and the removed site learns nothing more.
TEST_F(ClusterTest, ARemovedSiteIsRefusedUnderAnyIdWhileTheOthersGoOn) {
  ClusterSite a("alpha", 10), b("beta", 20), c("gamma", 30);
  joinPair(a, b);
  joinThird(a, b, c);
  std::vector<std::string> keys = c.keysHeld();
  ASSERT_FALSE(keys.empty());
  // Still a member: one of its keys opens the user table.
  bool opened = false;
  for (const std::string& key : keys) {
    opened =
        opened ||
        peerRequest(a, "GET", "/v1/peering/snapshot?tbl=users&limit=10", "gamma", key).status ==
            200;
  }
  EXPECT_TRUE(opened);

  expect(200, a.call("DELETE", "/v1/peering/sites/gamma"));
  ASSERT_TRUE(waitUntil(
      [&] { return b.count("SELECT count(*) FROM peer_sites WHERE site_id = 'gamma'") == 0; }));
  const std::pair<std::string, std::string> requests[] = {
      {"POST", "/v1/peering/hello"},
      {"GET", "/v1/peering/changes?after=0&limit=100"},
      {"GET", "/v1/peering/snapshot?tbl=users&limit=100"},
      {"GET", "/v1/peering/snapshot?tbl=sessions&limit=100"},
  };
  for (auto [site, other] : {std::pair{&a, "beta"}, std::pair{&b, "alpha"}}) {
    for (const std::string& as : {std::string("gamma"), std::string(other)}) {
      for (const std::string& key : keys) {
        for (const auto& [method, path] : requests) {
          SCOPED_TRACE(site->siteId() + " as " + as + ": " + method + " " + path);
          auto r = peerRequest(*site, method, path, as, key);
          EXPECT_EQ(r.status, as == "gamma" ? 403 : 401) << r.body;
          EXPECT_EQ(r.error(), as == "gamma" ? kNotMember : kWrongKey);
        }
      }
    }
  }

  Source onAlpha = createSource(a, "written after the removal");
  EXPECT_TRUE(waitUntil([&] { return hasRow(b, "sources", onAlpha.id); }));
  b.sql("UPDATE sources SET name = 'renamed on beta after the removal' WHERE id = $1", onAlpha.id);
  EXPECT_TRUE(waitUntil([&] {
    return a.text("SELECT name FROM sources WHERE id = $1", onAlpha.id) ==
           "renamed on beta after the removal";
  }));
  EXPECT_FALSE(hasRow(c, "sources", onAlpha.id));
}

// A site rotates its own key while a member cannot pull the new verifier
// (the member's link to it is cut): the site goes on talking to that member
// with the key before, so neither hellos nor pulls fail. The member learns
// the new verifier once it can pull, and the key before stops working 10
// minutes after the rotation.
TEST_F(ClusterTest, ASiteRotatesItsKeyWithoutAGap) {
  ClusterSite a("alpha", 10), b("beta", 20);
  joinPair(a, b);
  std::string oldKey = a.ownKey();
  a.proxy().cut();  // beta cannot reach alpha; alpha still reaches beta
  expect(200, a.call("POST", "/v1/peering/rotate-key"));
  std::string newKey = a.ownKey();
  ASSERT_NE(newKey, oldKey);
  std::string rotated = a.text("SELECT now()::text");
  auto alphaSince = [&](const std::string& column) {
    return a.count("SELECT count(*) FROM peer_links WHERE site_id = 'beta' AND " + column + " > '" +
                   rotated + "'");
  };

  // Alpha's pulls from beta and its hellos to it go on.
  for (const char* name : {"first change on beta", "second change on beta"}) {
    Source fresh = createSource(b, name);
    EXPECT_TRUE(waitUntil([&] { return hasRow(a, "sources", fresh.id); })) << name;
  }
  EXPECT_TRUE(waitUntil([&] { return alphaSince("hello_at") == 1; }));
  EXPECT_TRUE(waitUntil([&] { return alphaSince("pulled_at") == 1; }));
  EXPECT_EQ(alphaSince("hello_error_at"), 0);
  EXPECT_EQ(a.text("SELECT pull_error FROM peer_links WHERE site_id = 'beta'"), "");
  // Beta could not pull the new verifier: alpha got through with the key before.
  EXPECT_EQ(b.text("SELECT key_hash FROM peer_sites WHERE site_id = 'alpha'"), b.verifier(oldKey));

  a.proxy().restore();
  EXPECT_TRUE(waitUntil([&] {
    return b.text(
               "SELECT key_hash || '/' || previous_key_hash FROM peer_sites WHERE site_id = "
               "'alpha'") == b.verifier(newKey) + "/" + b.verifier(oldKey);
  }));
  EXPECT_EQ(peerRequest(b, "POST", "/v1/peering/hello", "alpha", oldKey).status, 200);

  a.sql("UPDATE peer_self SET key_rotated_at = now() - interval '11 minutes'");
  EXPECT_TRUE(waitUntil([&] {
    return b.text("SELECT previous_key_hash FROM peer_sites WHERE site_id = 'alpha'") == "" &&
           a.text("SELECT previous_key FROM peer_self") == "";
  }));
  auto old = peerRequest(b, "POST", "/v1/peering/hello", "alpha", oldKey);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.error(), kWrongKey);
  EXPECT_EQ(peerRequest(b, "POST", "/v1/peering/hello", "alpha", newKey).status, 200);
  Source later = createSource(a, "after the old key expired");
  EXPECT_TRUE(waitUntil([&] { return hasRow(b, "sources", later.id); }));
}

// What a member can copy, table by table, and what the journal serves hold
// no key of any site and no key the cluster may have shared.
TEST_F(ClusterTest, NoSnapshotOrJournalPageCarriesAKey) {
  ClusterSite a("alpha", 10), b("beta", 20);
  joinPair(a, b);
  expect(200, a.call("POST", "/v1/peering/rotate-key"));
  expect(200, a.call("PATCH", "/v1/peering/settings", json::object{{"failover_seconds", 20}}));
  ASSERT_TRUE(
      waitUntil([&] { return b.count("SELECT failover_seconds FROM peer_cluster") == 20; }));

  std::vector<std::string> secrets = a.keysHeld();
  for (const std::string& key : b.keysHeld()) secrets.push_back(key);
  ASSERT_GE(secrets.size(), 3u);  // alpha's key, the one before it, beta's key
  // Beta asks alpha and alpha asks beta, each with a key of its own.
  for (auto [source, reader] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::string key;
    for (const std::string& k : reader->keysHeld()) {
      if (peerRequest(*source, "POST", "/v1/peering/hello", reader->siteId(), k).status == 200)
        key = k;
    }
    ASSERT_FALSE(key.empty()) << reader->siteId();
    std::vector<std::string> pages;
    for (const char* table : kReplicatedTables) {
      auto page =
          peerRequest(*source, "GET", std::string("/v1/peering/snapshot?limit=1000&tbl=") + table,
                      reader->siteId(), key);
      ASSERT_EQ(page.status, 200) << table << ": " << page.body;
      json::value rows = page.json().at("rows");
      ASSERT_LT(rows.as_array().size(), 1000u) << table;
      if (std::string(table) == "peer_cluster") {
        for (const auto& row : rows.as_array()) {
          EXPECT_FALSE(row.at("row").as_object().contains("key"));
          EXPECT_FALSE(row.at("row").as_object().contains("previous_key"));
        }
      }
      pages.push_back(page.body);
    }
    auto journal = peerRequest(*source, "GET", "/v1/peering/changes?after=0&limit=1000",
                               reader->siteId(), key);
    ASSERT_EQ(journal.status, 200) << journal.body;
    bool clusterEntry = false;
    json::value changes = journal.json().at("changes");
    for (const auto& change : changes.as_array()) {
      if (change.at("tbl") != "peer_cluster" || !change.as_object().contains("row")) continue;
      clusterEntry = true;
      EXPECT_FALSE(change.at("row").as_object().contains("key"));
      EXPECT_FALSE(change.at("row").as_object().contains("previous_key"));
    }
    EXPECT_TRUE(clusterEntry || source == &b) << "the settings change is in alpha's journal";
    pages.push_back(journal.body);
    for (const std::string& body : pages) {
      for (const std::string& secret : secrets) EXPECT_EQ(body.find(secret), std::string::npos);
    }
  }
}

// A cluster that shared one key switches to keys of their own in place, one
// site after the other, and replication goes on all along. Beta starts as
// the site still to be upgraded: no key of its own, so it speaks only the
// shared key; when it is upgraded it has also lost alpha's verifier (a site
// of the earlier version drops the column it does not know), and takes it
// from alpha's hello. Once every member has a verifier the shared key is
// forgotten and refused.
TEST_F(ClusterTest, AClusterOnOneSharedKeySwitchesToKeysOfTheirOwnInPlace) {
  ClusterSite a("alpha", 10), b("beta", 20);
  joinPair(a, b);
  const std::string shared = "pk_5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
  // Rewritten as another site's copy (version 0, no journal entry), so the
  // rewrite itself travels nowhere.
  const std::string asBefore =
      "SELECT set_config('ravenly.peer_origin', 'before', true), "
      "set_config('ravenly.peer_version', '0', true), set_config('ravenly.peer_nolog', 'on', "
      "true);";
  a.stop();
  b.stop();
  for (ClusterSite* site : {&a, &b}) {
    site->pool().execScript(Context(),
                            asBefore +
                                "UPDATE peer_self SET key = '', previous_key = '';"
                                "UPDATE peer_sites SET key_hash = '', previous_key_hash = '';"
                                "UPDATE peer_cluster SET key = '" +
                                shared + "';");
  }
  a.sql("DELETE FROM schema_migrations WHERE version = 16");
  a.start();
  b.start();
  std::string alphaKey = a.ownKey();
  ASSERT_FALSE(alphaKey.empty());
  EXPECT_EQ(b.ownKey(), "");

  auto flowsBothWays = [&](const std::string& label) {
    Source onAlpha = createSource(a, "on alpha " + label);
    EXPECT_TRUE(waitUntil([&] { return hasRow(b, "sources", onAlpha.id); })) << label;
    Source onBeta = createSource(b, "on beta " + label);
    EXPECT_TRUE(waitUntil([&] { return hasRow(a, "sources", onBeta.id); })) << label;
  };
  flowsBothWays("while beta has no key");
  EXPECT_TRUE(waitUntil([&] {
    return b.text("SELECT key_hash FROM peer_sites WHERE site_id = 'alpha'") ==
           b.verifier(alphaKey);
  }));
  // Beta has no verifier: alpha still takes the shared key from it, and
  // keeps it.
  EXPECT_EQ(peerRequest(a, "POST", "/v1/peering/hello", "beta", shared).status, 200);
  EXPECT_EQ(a.text("SELECT key FROM peer_cluster"), shared);

  b.stop();
  b.pool().execScript(Context(), asBefore +
                                     "UPDATE peer_sites SET key_hash = '' WHERE site_id = 'alpha';"
                                     "DELETE FROM schema_migrations WHERE version = 16;");
  b.start();
  std::string betaKey = b.ownKey();
  ASSERT_FALSE(betaKey.empty());
  for (ClusterSite* site : {&a, &b}) {
    SCOPED_TRACE(site->siteId());
    EXPECT_TRUE(waitUntil(
        [&] {
          return site->text("SELECT key FROM peer_cluster") == "" &&
                 site->text(
                     "SELECT string_agg(site_id || '=' || key_hash, ',' ORDER BY site_id) "
                     "FROM peer_sites") ==
                     "alpha=" + site->verifier(alphaKey) + ",beta=" + site->verifier(betaKey);
        },
        60s));
    EXPECT_TRUE(site->process().waitForLine("peering cluster key dropped", 5s));
  }
  // Beta did not pull alpha's verifier again: alpha's hello brought it.
  EXPECT_TRUE(b.process().waitForLine("peering verifier taken from hello", 5s));
  for (auto [site, as] : {std::pair{&a, "beta"}, std::pair{&b, "alpha"}}) {
    SCOPED_TRACE(site->siteId());
    auto refused = peerRequest(*site, "POST", "/v1/peering/hello", as, shared);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.error(), kWrongKey);
  }
  flowsBothWays("after the switch");
  EXPECT_EQ(a.text("SELECT pull_error FROM peer_links WHERE site_id = 'beta'"), "");
  EXPECT_EQ(b.text("SELECT pull_error FROM peer_links WHERE site_id = 'alpha'"), "");
}

// The member endpoints of a real site: refusals leave no trace.
TEST_F(ClusterTest, MemberEndpointsRefuseBadRequestsAndChangeNothing) {
  FakeServer probePeer;
  ClusterSite a("alpha", 10);
  a.setUp();
  a.enable();
  const std::string key = "pk_0123456789abcdef0123456789abcdef0123";
  a.sql(
      "INSERT INTO peer_sites(site_id, name, url, priority, seq_block, key_hash) VALUES ('probe', "
      "'Probe', $1, 500, 7, encode(sha256(convert_to($2, 'UTF8')), 'hex'))",
      probePeer.url(), key);
  const std::string own = a.ownKey();

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string site;
    std::string key;
    int status;
    std::string error;
    std::string body = "{}";
  };
  std::string wrongKey = key;
  wrongKey.back() = wrongKey.back() == '0' ? '1' : '0';
  Case cases[] = {
      {"unknown site", "POST", "/v1/peering/hello", "nobody", key, 403, kNotMember},
      {"own site id", "POST", "/v1/peering/hello", "alpha", key, 403, kNotMember},
      {"no site id", "POST", "/v1/peering/hello", "", key, 403, kNotMember},
      {"wrong key", "POST", "/v1/peering/hello", "probe", wrongKey, 401, kWrongKey},
      {"key prefix", "POST", "/v1/peering/hello", "probe", key.substr(0, 10), 401, kWrongKey},
      {"another site's key", "POST", "/v1/peering/hello", "probe", own, 401, kWrongKey},
      {"no key", "POST", "/v1/peering/hello", "probe", "", 401, kWrongKey},
      {"wrong key on changes", "GET", "/v1/peering/changes?after=0&limit=10", "probe", wrongKey,
       401, kWrongKey},
      {"hello body not JSON", "POST", "/v1/peering/hello", "probe", key, 400, kBadJSON, "nope"},
      {"negative cursor", "GET", "/v1/peering/changes?after=-1&limit=10", "probe", key, 400,
       kBadChanges},
      {"cursor not a number", "GET", "/v1/peering/changes?after=abc&limit=10", "probe", key, 400,
       kBadChanges},
      {"cursor beyond 64 bits", "GET", "/v1/peering/changes?after=99999999999999999999", "probe",
       key, 400, kBadChanges},
      {"page too large", "GET", "/v1/peering/changes?after=0&limit=1001", "probe", key, 400,
       kBadChanges},
      {"wait too long", "GET", "/v1/peering/changes?after=0&limit=1&wait=26", "probe", key, 400,
       kBadChanges},
      {"table not replicated", "GET", "/v1/peering/snapshot?tbl=peer_links&limit=10", "probe", key,
       400, "unknown table"},
      {"no such table", "GET", "/v1/peering/snapshot?tbl=pg_authid&limit=10", "probe", key, 400,
       "unknown table"},
      {"snapshot without limit", "GET", "/v1/peering/snapshot?tbl=users", "probe", key, 400,
       "limit 1–1000"},
      {"snapshot page too large", "GET", "/v1/peering/snapshot?tbl=users&limit=1001", "probe", key,
       400, "limit 1–1000"},
      {"snapshot after not JSON", "GET", "/v1/peering/snapshot?tbl=users&limit=10&after=%7Bid",
       "probe", key, 400, "after must be a JSON primary key"},
  };
  HttpClient client(a.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    if (!c.site.empty()) headers["X-Ravenly-Peer-Site"] = c.site;
    if (!c.key.empty()) headers["X-Ravenly-Peer-Key"] = c.key;
    auto r = client.request(c.method, c.target, c.method == "POST" ? c.body : "", headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // No refused journal read counted as the member's confirmation.
  EXPECT_EQ(a.count("SELECT count(*) FROM peer_links WHERE served_at IS NOT NULL"), 0);
  EXPECT_EQ(a.ownKey(), own);

  // The same member with the right key is served.
  std::map<std::string, std::string> member{{"X-Ravenly-Peer-Site", "probe"},
                                            {"X-Ravenly-Peer-Key", key}};
  auto hello = client.request("POST", "/v1/peering/hello", "{}", member);
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.json().at("site_id"), "alpha");
  auto page = client.request("GET", "/v1/peering/changes?after=0&limit=1000&wait=0", "", member);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(page.json().at("changes").is_array());
  // A long poll with nothing new answers an empty page when its wait ends.
  std::string next = std::to_string(page.json().at("next").as_int64());
  auto waited =
      client.request("GET", "/v1/peering/changes?after=" + next + "&limit=10&wait=1", "", member);
  ASSERT_EQ(waited.status, 200) << waited.body;
  EXPECT_EQ(waited.json().at("changes").as_array().size(), 0u);
  EXPECT_EQ(waited.json().at("next").as_int64(), page.json().at("next").as_int64());
  auto rows = client.request("GET", "/v1/peering/snapshot?tbl=users&limit=1", "", member);
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(rows.json().at("rows").as_array().size(), 1u);
  EXPECT_EQ(a.count("SELECT count(*) FROM peer_links WHERE site_id = 'probe' AND served_at IS "
                    "NOT NULL"),
            1);
}

// Members that stall, answer garbage or stream an endless body are recorded
// as failing within their deadlines, again and again, while the loop keeps
// its own lease.
TEST_F(ClusterTest, MisbehavingMembersNeverStallThePeeringLoop) {
  FakeServer slow, garbage, huge;
  slow.setHandler([](const FakeRequest&) { return FakeReply{.action = FakeReply::Action::Stall}; });
  garbage.setHandler([](const FakeRequest&) {
    return FakeReply{.action = FakeReply::Action::Raw,
                     .body = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"site_i\x01"};
  });
  huge.setHandler(
      [](const FakeRequest&) { return FakeReply{.action = FakeReply::Action::EndlessBody}; });
  ClusterSite a("alpha", 10);
  a.setUp();
  a.enable();
  for (auto [id, server] :
       {std::pair{"slow", &slow}, std::pair{"garbage", &garbage}, std::pair{"huge", &huge}}) {
    a.sql(
        "INSERT INTO peer_sites(site_id, name, url, priority, seq_block) VALUES ($1, $1, $2, "
        "500, 9)",
        std::string(id), server->url());
  }
  auto leaseEnd = [&] { return a.text("SELECT manager_until::text FROM peer_self"); };
  for (const char* id : {"slow", "garbage", "huge"}) {
    SCOPED_TRACE(id);
    std::string first;
    // Hello gives up after 3 seconds and tries again 2 seconds later; the
    // first pull gives up after 10.
    EXPECT_TRUE(waitUntil(
        [&] {
          first = a.text(
              "SELECT hello_error_at::text FROM peer_links WHERE site_id = $1 AND "
              "hello_error <> ''",
              std::string(id));
          return !first.empty();
        },
        20s));
    EXPECT_TRUE(waitUntil(
        [&] {
          std::string now = a.text("SELECT hello_error_at::text FROM peer_links WHERE site_id = $1",
                                   std::string(id));
          return !now.empty() && now != first;
        },
        20s));
    EXPECT_TRUE(waitUntil(
        [&] {
          return !a.text("SELECT pull_error FROM peer_links WHERE site_id = $1", std::string(id))
                      .empty();
        },
        30s));
  }
  std::string lease = leaseEnd();
  EXPECT_TRUE(waitUntil([&] { return leaseEnd() != lease; }, 5s));
  EXPECT_EQ(HttpClient(a.port()).get("/v1/status").status, 200);
}

}  // namespace
}  // namespace ravenly::test
