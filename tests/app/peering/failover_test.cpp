// A cluster of real server processes under faults: writes through a
// follower, the leader cut off and reconnected, and two processes of one
// site sharing the manager lease. Every wait is for something the cluster
// does by itself, polled with a bound; the fail-over time is set to its
// minimum so the waits stay short.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster_site.h"
#include "support/api.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/process.h"

namespace ravenly {
namespace {

namespace json = boost::json;
using test::ChildProcess;
using test::ClusterSite;
using test::expect;
using test::HttpClient;
using test::HttpResponse;
using test::str;
using test::waitUntil;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFailoverSeconds = 5;

std::string leaderOf(ClusterSite& site) { return site.text("SELECT leader_site FROM peer_self"); }

bool allLead(std::vector<ClusterSite*> sites, const std::string& leader) {
  for (ClusterSite* s : sites) {
    if (leaderOf(*s) != leader) return false;
  }
  return true;
}

// The one leader every site agrees on, '' while they disagree.
std::string agreedLeader(std::vector<ClusterSite*> sites) {
  std::string leader = leaderOf(*sites.front());
  return !leader.empty() && allLead(sites, leader) ? leader : "";
}

// The alert document and revision as stored on `site`.
std::string alertRow(ClusterSite& site, const std::string& id) {
  return site.text(
      "SELECT revision::text || ' ' || state || ' ' || data::text FROM alerts WHERE id=$1", id);
}

struct Device {
  std::string token;
  // Every delivery id this device was handed, with how often.
  std::map<std::string, int> handed;
  std::set<std::string> alerts;

  // One poll on `site`: takes what is due and confirms each delivery.
  void poll(ClusterSite& site) {
    std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + token}};
    HttpResponse due = HttpClient(site.port()).get("/v1/deliveries", auth);
    if (due.status != 200) return;
    json::value list = due.json();
    for (const auto& d : list.as_array()) {
      std::string id = str(d.at("id"));
      ++handed[id];
      alerts.insert(str(d.at("alert_id")));
      auth["Content-Type"] = "application/json";
      HttpClient(site.port())
          .post("/v1/receipts",
                json::serialize(json::object{{"delivery_id", id}, {"kind", "received"}}), auth);
    }
  }
};

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override { RAVENLY_REQUIRE_DATABASE(); }
};

TEST_F(FailoverTest, LeaderCutOffAndReconnected) {
  ClusterSite a("alpha", 10), b("bravo", 20), c("charlie", 30);
  test::joinPair(a, b);
  HttpResponse joined = c.joinWith(a.issueJoinToken());
  ASSERT_EQ(joined.status, 202) << joined.body;
  c.adopt(a.admin());
  std::vector<ClusterSite*> all = {&a, &b, &c};
  a.sql("UPDATE peer_cluster SET failover_seconds=$1", kFailoverSeconds);
  ASSERT_TRUE(waitUntil(
      [&] {
        for (ClusterSite* s : all) {
          if (s->state() != "active" || s->count("SELECT count(*) FROM peer_sites") != 3 ||
              s->count("SELECT failover_seconds FROM peer_cluster") != kFailoverSeconds) {
            return false;
          }
        }
        return agreedLeader(all) == "alpha";
      },
      60s))
      << "three sites led by alpha";

  // A write through a follower is answered by the leader and can be read
  // on the follower right away.
  HttpResponse created =
      b.call("POST", "/v1/sources", json::object{{"name", "Prometheus"}, {"kind", "generic"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("X-Ravenly-Site"), "alpha");
  EXPECT_EQ(created.header("X-Ravenly-Peer-Seq"), "");
  std::string sourceId = str(created.json().at("source").at("id"));
  std::string sourceToken = str(created.json().at("token"));
  HttpResponse listed = expect(200, b.call("GET", "/v1/sources"));
  EXPECT_EQ(listed.header("X-Ravenly-Site"), "bravo");
  EXPECT_NE(listed.body.find(sourceId), std::string::npos) << "read your own write";

  // A phone of the administrator, paired through the follower.
  std::string code = str(expect(201, b.call("POST", "/v1/pairing")).json().at("code"));
  HttpResponse paired = HttpClient(b.port()).post(
      "/v1/devices/pair", json::serialize(json::object{{"code", code}, {"name", "Phone"}}),
      {{"Content-Type", "application/json"}});
  ASSERT_EQ(paired.status, 201) << paired.body;
  Device phone{.token = str(paired.json().at("token"))};

  auto postEvent = [&](ClusterSite& site, const std::string& fingerprint) {
    HttpResponse r = HttpClient(site.port())
                         .post("/v1/events",
                               json::serialize(json::object{{"title", "Disk full " + fingerprint},
                                                            {"fingerprint", fingerprint}}),
                               {{"Authorization", "Bearer " + sourceToken},
                                {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 202) << r.body;
    return std::make_pair(str(r.json().at("events").at(0).at("alert_id")),
                          r.header("X-Ravenly-Site"));
  };
  auto pagedFor = [&](const std::vector<std::string>& alerts, ClusterSite& site) {
    return waitUntil(
        [&] {
          phone.poll(site);
          for (const auto& id : alerts) {
            if (!phone.alerts.contains(id)) return false;
          }
          return true;
        },
        30s);
  };

  auto [first, firstSite] = postEvent(b, "one");
  EXPECT_EQ(firstSite, "alpha");
  ASSERT_TRUE(pagedFor({first}, b));

  // The leader cut off: the others stop hearing it and elect the next by
  // priority within the fail-over time, one election and a view refresh.
  auto cutAt = SteadyClock::now();
  a.proxy().cut();
  auto [second, secondSite] = postEvent(c, "two");  // the leader unreachable: served locally
  EXPECT_EQ(secondSite, "charlie");
  ASSERT_TRUE(waitUntil([&] { return allLead({&b, &c}, "bravo"); }, 30s));
  auto failover = SteadyClock::now() - cutAt;
  // F seconds until the last good hello is too old, the next election
  // within 2 (3 when the one-second ticks jitter across it), and the view's
  // second; then headroom for six processes on a small machine.
  EXPECT_LE(failover, std::chrono::seconds(kFailoverSeconds + 3 + 1 + 3))
      << std::chrono::duration_cast<std::chrono::milliseconds>(failover).count() << " ms";
  auto [third, thirdSite] = postEvent(c, "three");
  EXPECT_EQ(thirdSite, "bravo");
  EXPECT_TRUE(pagedFor({second, third}, b)) << "every page still delivered";

  // Both sides change the first alert while they cannot hear each other.
  expect(200, a.call("POST", "/v1/alerts/" + first + "/actions", json::object{{"action", "ack"}}));
  expect(200, b.call("POST", "/v1/alerts/" + first + "/actions",
                     json::object{{"action", "snooze"}, {"minutes", 30}}));

  // Reconnected: one leader again, and the two histories agree.
  a.proxy().restore();
  EXPECT_TRUE(waitUntil([&] { return !agreedLeader(all).empty(); }, 30s))
      << leaderOf(a) << " " << leaderOf(b) << " " << leaderOf(c);
  EXPECT_TRUE(waitUntil(
      [&] {
        std::string row = alertRow(a, first);
        return !row.empty() && row == alertRow(b, first) && row == alertRow(c, first);
      },
      30s))
      << alertRow(a, first) << "\n"
      << alertRow(b, first);

  for (const auto& [id, times] : phone.handed) EXPECT_EQ(times, 1) << "delivery " << id;
}

// A second process of the same site, started beside the one test harness
// runs: same database, its own port.
std::unique_ptr<ChildProcess> secondProcess(ClusterSite& site) {
  std::string database = site.text("SELECT current_database()");
  unsigned short port = test::freePort();
  auto process = std::make_unique<ChildProcess>(std::map<std::string, std::string>{
      {"DATABASE_URL", test::withDatabase(test::adminURL(), database)},
      {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"PUBLIC_URL", site.url()},
      {"BOOTSTRAP_TOKEN", ClusterSite::kBootstrapToken},
      {"RAVENLY_PEER_ALLOW_HTTP", "true"},
      {"WEB_DIR", RAVENLY_SOURCE_DIR "/web/dist"},
      {"PATH", "/usr/bin:/bin"}});
  EXPECT_TRUE(waitUntil([&] { return HttpClient(port).get("/readyz").status == 200; }, 60s));
  return process;
}

TEST_F(FailoverTest, TwoProcessesOfOneSiteShareTheLease) {
  ClusterSite a("alpha", 10);
  a.setUp();
  a.enable();
  auto owner = [&] {
    return a.text("SELECT manager_owner FROM peer_self WHERE manager_until > now()");
  };
  ASSERT_TRUE(waitUntil([&] { return !owner().empty(); }));
  std::string first = owner();

  auto second = secondProcess(a);
  // The second process runs its loop beside the first without taking the
  // lease while the first renews it.
  EXPECT_EQ(owner(), first);

  a.process().signal(SIGKILL);
  auto killedAt = SteadyClock::now();
  ASSERT_TRUE(waitUntil([&] { return !owner().empty() && owner() != first; }, 20s));
  // The lease runs 10 seconds after the last renewal; the next tick of the
  // other process takes it.
  EXPECT_LE(SteadyClock::now() - killedAt, 12s);
  second->signal(SIGTERM);
  second->wait(30s);
}

}  // namespace
}  // namespace ravenly
