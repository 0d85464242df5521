// Metrics, the audit log and diagnostics: the figures on an empty workspace
// and on hand-made incidents and deliveries (the first acknowledgement of a
// re-fired incident, the default policy time, a critical incident
// acknowledged in time but never received), the audit view's actors, sites
// and cap, the diagnostics page with peering off and on, and that no
// workspace ever sees another's rows.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "support/messages.h"

namespace ravenly {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using test::IncidentSpec;

// The API may send a figure as a JSON integer or as a double. to_number<double> converts either
// kind, where as_double would throw on an integer such as 90.
double number(const json::value& v) { return v.to_number<double>(); }

// Tests add rows straight to the database through the base fixture's helpers and then read them
// back over HTTP, so an expected figure can be worked out by hand from the rows a test added.
class ViewsTest : public test::AdminTest {
 protected:
  // An empty token stands for the administrator's, so a request without a session can't be made
  // through here and has to call get() directly. A wrong status is recorded with path and body,
  // but doesn't stop the test.
  json::value view(const std::string& path, const std::string& token = {}) {
    auto r = get(path, token.empty() ? admin_ : token);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.json();
  }
};

TEST_F(ViewsTest, MetricsOfAWorkspaceWithoutIncidents) {
  // Twelve sources are two more than top_sources lists. With their counts all zero, the tie is
  // decided by the offset given here, which falls from 100 s for source 0 to 89 s for source 11:
  // source 0 has to come first.
  for (int i = 0; i < 12; ++i) {
    addSource(workspace_, "source " + std::to_string(i), seconds(100 - i));
  }
  // auto makes m an object of its own, so it outlives the temporary value that view() returned.
  auto m = view("/v1/metrics").as_object();
  for (auto key : {"active", "unacked", "critical", "resolved", "total_events",
                   "suppressed_repeats", "pending_deliveries", "failed_deliveries",
                   "critical_total", "critical_within_policy", "critical_overdue"}) {
    EXPECT_EQ(m.at(key), 0) << key;
  }
  // Without a single sample there is no median or percentile, and the answer must be null: a 0
  // would read as an instant acknowledgement.
  for (auto key : {"median_ack_seconds", "p95_ack_seconds", "median_receipt_seconds",
                   "p95_receipt_seconds", "p95_dispatch_seconds"}) {
    EXPECT_TRUE(m.at(key).is_null()) << key;
  }
  const auto& top = m.at("top_sources").as_array();
  ASSERT_EQ(top.size(), 10u);
  // The whole object is compared, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(top[0],
            (json::value(json::object{
                {"name", "source 0"}, {"instances", 0}, {"events", 0}, {"suppressed", 0}})));
}

TEST_F(ViewsTest, MetricsOfIncidentsAndDeliveries) {
  std::string quiet = addSource(workspace_, "quiet", seconds(30));
  std::string noisy = addSource(workspace_, "noisy", seconds(20));
  std::string idle = addSource(workspace_, "idle", seconds(10));
  std::string responder = addUser(workspace_, "Rita");
  std::string phone = addDevice(workspace_, responder);

  // Acknowledged after 60 s, re-fired (acked_at cleared) and acknowledged
  // again after 600 s: measured from the first.
  addIncident(workspace_, {.source = noisy,
                           .state = "acknowledged",
                           .count = 5,
                           .firstAck = seconds(60),
                           .ack = seconds(600)});
  addIncident(workspace_, {.source = noisy, .state = "firing", .count = 3});
  addIncident(workspace_, {.source = quiet,
                           .state = "resolved",
                           .count = 1,
                           .firstAck = seconds(120),
                           .ack = seconds(120)});
  addIncident(workspace_, {.source = quiet, .state = "snoozed", .count = 1});

  // The three active incidents are the acknowledged, the firing and the snoozed one; only the
  // firing one counts as unacknowledged.
  auto m = view("/v1/metrics").as_object();
  EXPECT_EQ(m.at("active"), 3);
  EXPECT_EQ(m.at("unacked"), 1);
  EXPECT_EQ(m.at("critical"), 0);
  EXPECT_EQ(m.at("resolved"), 1);
  // Events are the sum of the counts, 5 + 3 + 1 + 1 = 10. Repeats are what each incident has
  // beyond its first event: 4 + 2 + 0 + 0 = 6.
  EXPECT_EQ(m.at("total_events"), 10);
  EXPECT_EQ(m.at("suppressed_repeats"), 6);
  // The samples are the first acknowledgements, 60 and 120 s, with the percentile interpolated
  // between them: the median is 90 and p95 is 60 + 0.95 × 60 = 117. Measured from the later
  // acknowledgement, 600 s, the median would be 360.
  EXPECT_DOUBLE_EQ(number(m.at("median_ack_seconds")), 90);
  EXPECT_DOUBLE_EQ(number(m.at("p95_ack_seconds")), 117);
  // top points into m, so it must not be read once m is assigned again for the deliveries below.
  const auto& top = m.at("top_sources").as_array();
  ASSERT_EQ(top.size(), 3u);
  // Sources are ranked by events: noisy has 5 + 3 = 8 over two incidents, quiet has 2, and idle is
  // still listed with none.
  EXPECT_EQ(top[0], (json::value(json::object{
                        {"name", "noisy"}, {"instances", 2}, {"events", 8}, {"suppressed", 6}})));
  EXPECT_EQ(top[1].at("name"), "quiet");
  EXPECT_EQ(top[2].at("name"), "idle");

  // Deliveries: two received (after 2 and 4 s), one pending, one failed and
  // pending, one superseded (neither pending nor failed).
  std::string alert = addIncident(workspace_, {.source = idle, .state = "resolved"});
  Time t = start_ - minutes(30);
  addDelivery(workspace_,
              {.alert = alert, .device = phone, .created = t, .received = t + seconds(2)});
  addDelivery(workspace_,
              {.alert = alert, .device = phone, .created = t, .received = t + seconds(4)});
  addDelivery(workspace_, {.alert = alert, .device = phone, .created = t});
  // A delivery with an error that was not received counts twice over, as pending and as failed.
  addDelivery(workspace_, {.alert = alert, .device = phone, .created = t, .error = "timeout"});
  // Being superseded takes a delivery out of both counts, even though it has an error and no
  // receipt.
  addDelivery(workspace_,
              {.alert = alert, .device = phone, .created = t, .error = "gone", .superseded = true});
  m = view("/v1/metrics").as_object();
  // Only the two received deliveries give samples, 2 and 4 s: the median is 3 and p95 is 2 + 0.95
  // × 2 = 3.9. The other three must not enter as zeros or as open-ended waits.
  EXPECT_DOUBLE_EQ(number(m.at("median_receipt_seconds")), 3);
  EXPECT_DOUBLE_EQ(number(m.at("p95_receipt_seconds")), 3.9);
  EXPECT_EQ(m.at("pending_deliveries"), 2);
  EXPECT_EQ(m.at("failed_deliveries"), 1);
}

TEST_F(ViewsTest, CriticalIncidentsAgainstTheirAcknowledgementPolicy) {
  std::string source = addSource(workspace_, "pager");
  std::string responder = addUser(workspace_, "Rita");
  std::string phone = addDevice(workspace_, responder);
  // The spec is taken by value, so the source and severity set here don't reach the caller's copy.
  // The caller goes on using that copy with at() to place deliveries and dispatches relative to
  // the same incident.
  auto critical = [&](IncidentSpec s) {
    s.source = source;
    s.severity = "critical";
    return addIncident(workspace_, s);
  };
  // The delivery is created one second into the incident, while `after` is counted from the
  // incident itself and not from the delivery.
  auto receivedAfter = [&](const std::string& alert, const IncidentSpec& s, seconds after) {
    addDelivery(
        workspace_,
        {.alert = alert, .device = phone, .created = at(s, seconds(1)), .received = at(s, after)});
  };
  // The dispatch time comes from timeline entries of this kind, not from the delivery rows, so it
  // is written there directly.
  auto dispatchedAfter = [&](const std::string& alert, const IncidentSpec& s, seconds after) {
    sql("INSERT INTO timeline (workspace_id, alert_id, kind, created_at) "
        "VALUES ($1, $2, 'dispatched', $3)",
        workspace_, alert, at(s, after));
  };

  // No policy of its own: judged against 300 s. Acknowledged after 200 s,
  // received after 100 s: within.
  IncidentSpec inTime{.state = "acknowledged", .firstAck = seconds(200)};
  std::string a = critical(inTime);
  receivedAfter(a, inTime, seconds(100));
  dispatchedAfter(a, inTime, seconds(5));
  // A second dispatch of the same incident, which must not become a sample. If it did, the samples
  // 5, 15 and 50 would give a p95 of 46.5 instead of 14.5.
  dispatchedAfter(a, inTime, seconds(50));
  // Acknowledged after 400 s against the default 300: late.
  IncidentSpec late{.state = "acknowledged", .firstAck = seconds(400)};
  std::string b = critical(late);
  receivedAfter(b, late, seconds(10));
  dispatchedAfter(b, late, seconds(15));
  // Its own policy of 600 s: acknowledged after 500, received after 550.
  IncidentSpec ownPolicy{
      .state = "acknowledged", .ackPolicySeconds = 600, .firstAck = seconds(500)};
  // Both times are beyond the default 300 s but inside 600, so this incident is within policy only
  // if its own period is applied to the acknowledgement and to the receipt.
  receivedAfter(critical(ownPolicy), ownPolicy, seconds(550));
  // Acknowledged in time, but no device ever received the page.
  IncidentSpec unseen{.state = "acknowledged", .firstAck = seconds(60)};
  std::string d = critical(unseen);
  // Leaving out .received is what makes this a page nobody got. The acknowledgement at 60 s is not
  // enough by itself to be within policy.
  addDelivery(workspace_, {.alert = d, .device = phone, .created = at(unseen, seconds(1))});
  // Never acknowledged: past its 300 s, and not yet (2 minutes old).
  critical({.age = minutes(10)});
  // At 120 s the default 300 s have not run out, so this incident is part of the total but is
  // neither within policy nor overdue.
  critical({.age = minutes(2)});
  // Not critical: never judged.
  addIncident(workspace_, {.source = source, .severity = "warning", .age = minutes(10)});

  auto m = view("/v1/metrics").as_object();
  // The total takes in the four acknowledged and the two unacknowledged critical incidents, and
  // leaves out the warning.
  EXPECT_EQ(m.at("critical_total"), 6);
  // Within policy are the first incident and the one with its own 600 s. Overdue is only the
  // ten-minute-old unacknowledged one: an incident acknowledged late, after 400 s, is not within
  // policy but is not overdue either.
  EXPECT_EQ(m.at("critical_within_policy"), 2);
  EXPECT_EQ(m.at("critical_overdue"), 1);
  // Unlike critical_total, this figure leaves out acknowledged incidents, so just the two that
  // nobody acknowledged remain.
  EXPECT_EQ(m.at("critical"), 2);
  // Earliest dispatch per incident: 5 and 15 s.
  EXPECT_DOUBLE_EQ(number(m.at("p95_dispatch_seconds")), 14.5);
}

TEST_F(ViewsTest, AuditShowsActorsSitesAndOnlyTheNewestThousand) {
  std::string rita = addUser(workspace_, "Rita", "responder");
  // Rows written while the fixture was set up would shift the positions checked below, so the log
  // starts out empty.
  sql("DELETE FROM audit");
  // Row g is 2000 - g seconds old: src_1 is 1999 s old and src_1003, the newest of them, 997 s. A
  // larger number therefore means a newer row.
  sql("INSERT INTO audit (workspace_id, user_id, action, target, created_at) "
      "SELECT $1, $2, 'source.created', 'src_' || g, now() - make_interval(secs => 2000 - g) "
      "FROM generate_series(1, 1003) g",
      workspace_, adminId_);
  // The newest rows, all at the same instant (one statement), so the larger
  // id comes first: the system, a user id nobody has, a person, and a row
  // written by another site.
  sql("INSERT INTO audit (workspace_id, user_id, action, target, created_at, site) VALUES "
      "($1, NULL, 'peering.site_joined', 'site-b', now(), NULL), "
      "($1, 'usr_gone', 'rule.saved', 'rule_1', now(), NULL), "
      "($1, $2, 'alert.ack', 'alt_1', now(), NULL), "
      "($1, $2, 'device.paired', 'dev_1', now(), 'site-b')",
      workspace_, rita);

  auto entries = view("/v1/audit").as_array();
  // 1007 rows are stored: 1003 from the series and 4 after it. The view stops at 1000.
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries[0].at("action"), "device.paired");
  EXPECT_EQ(entries[0].at("user"), "Rita");
  EXPECT_EQ(entries[0].at("site"), "site-b");
  EXPECT_EQ(entries[1].at("user"), "Rita");
  // A row without a site shows an empty string rather than null.
  EXPECT_EQ(entries[1].at("site"), "");
  // An id that matches no user is shown the same way as a row with no user at all, so the view
  // keeps entries whose author can't be found.
  EXPECT_EQ(entries[2].at("user"), "system");
  EXPECT_EQ(entries[3].at("user"), "system");
  EXPECT_EQ(entries[3].at("action"), "peering.site_joined");
  EXPECT_EQ(entries[3].at("target"), "site-b");
  EXPECT_GT(entries[0].at("id").as_int64(), entries[1].at("id").as_int64());
  EXPECT_EQ(entries[4].at("user"), "Admin");
  EXPECT_EQ(entries[4].at("target"), "src_1003");
  // The four newest rows leave room for 996 of the series, counting down from src_1003: 1003 - 995
  // = 8, so src_1 to src_7 fall off the end.
  EXPECT_EQ(entries[999].at("target"), "src_8");
  EXPECT_TRUE(parseTime(entries[0].at("created_at").as_string()).has_value());
  const auto& keys = entries[0].as_object();
  // Comparing JSON objects ignores the order of their keys, so the keys are collected in the order
  // received and compared as a list.
  std::vector<std::string> order;
  for (const auto& kv : keys) order.emplace_back(kv.key());
  EXPECT_EQ(order,
            (std::vector<std::string>{"id", "user", "action", "target", "created_at", "site"}));
}

TEST_F(ViewsTest, AuditAndDiagnosticsAreForAdministratorsOnly) {
  std::string token;
  addUser(workspace_, "Rita", "responder", &token);
  std::string viewerToken;
  addUser(workspace_, "Vera", "viewer", &viewerToken);
  // A signed-in user whose role is too low gets 403, and a request without a session gets 401. The
  // latter uses get(), since view() would replace the empty token with the administrator's.
  for (const auto& path : {"/v1/audit", "/v1/diagnostics"}) {
    for (const auto& who : {token, viewerToken}) {
      auto r = get(path, who);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.error(), test::kForbidden) << path;
    }
    EXPECT_EQ(get(path, "").status, 401) << path;
  }
  // Everyone signed in reads the metrics and reports.
  EXPECT_EQ(get("/v1/metrics", viewerToken).status, 200);
  EXPECT_EQ(get("/v1/reports", viewerToken).status, 200);
}

TEST_F(ViewsTest, DiagnosticsListsTheNewestDeliveriesAndPeering) {
  std::string source = addSource(workspace_, "pager");
  std::string phone = addDevice(workspace_, adminId_);
  std::string alert = addIncident(workspace_, {.source = source});
  // The deliveries are a minute apart, from 200 to 99 minutes before start_, so their order by
  // creation is unambiguous. There are 102 of them, and the two oldest drop out of a list of 100.
  Time t = start_ - minutes(200);
  for (int i = 0; i < 102; ++i) {
    addDelivery(workspace_, {.alert = alert,
                             .device = phone,
                             .created = t + minutes(i),
                             .received = i == 101 ? std::optional<Time>(t + minutes(i) + seconds(1))
                                                  : std::nullopt,
                             .error = i == 100 ? "push rejected" : ""});
  }

  auto d = view("/v1/diagnostics").as_object();
  EXPECT_EQ(d.at("version"), kVersion.data());
  EXPECT_EQ(d.at("database"), "ok");
  EXPECT_EQ(d.at("queue"), "postgresql transactional outbox");
  EXPECT_EQ(d.at("fcm_enabled"), false);
  EXPECT_EQ(d.at("peering"), (json::value(json::object{{"enabled", false}})));
  const auto& jobs = d.at("delivery_jobs").as_array();
  ASSERT_EQ(jobs.size(), 100u);
  // The newest delivery, i = 101, comes first; it is the one with a receipt. Receipt and display
  // are separate stamps, so displayed_at is still null.
  EXPECT_EQ(jobs[0].at("alert_id"), alert.c_str());
  EXPECT_EQ(jobs[0].at("device_id"), phone.c_str());
  EXPECT_FALSE(jobs[0].at("received_at").is_null());
  EXPECT_TRUE(jobs[0].at("displayed_at").is_null());
  // This is i = 100. An error text by itself changes neither the status nor the number of
  // attempts.
  EXPECT_EQ(jobs[1].at("error"), "push rejected");
  EXPECT_EQ(jobs[1].at("status"), "queued");
  EXPECT_EQ(jobs[1].at("attempts"), 0);
  EXPECT_TRUE(jobs[1].at("received_at").is_null());

  // With peering on: this site, its members and the links to current ones.
  sql("INSERT INTO peer_self (site_id, state, eligible, leader_site) "
      "VALUES ('site-a', 'active', true, 'site-a')");
  sql("INSERT INTO peer_cluster (cluster_id, key) VALUES ('cl_1', 'pk_1')");
  sql("INSERT INTO peer_sites (site_id, name, url, priority, seq_block) VALUES "
      "('site-a', 'A', 'https://a.example', 1, 0), ('site-b', 'B', 'https://b.example', 2, 1), "
      "('site-c', 'C', 'https://c.example', 3, 2)");
  sql("INSERT INTO peer_links (site_id, cursor, remote_head, conflicts, hello_at, hello_error) "
      "VALUES ('site-b', 10, 25, 2, now(), ''), "
      "('site-c', 30, 20, 0, now() - interval '1 hour', 'connection refused'), "
      "('site-gone', 0, 0, 0, now(), '')");
  // The peer view is cached for a second.
  clock_.advance(seconds(2));
  // site-b lags by 25 - 10 = 15. For site-c the cursor, 30, is already past the known head, 20,
  // and the lag is held at 0 instead of going to -10. The link to site-gone is left out, since
  // peer_sites has no such site.
  auto peering = view("/v1/diagnostics").at("peering").as_object();
  EXPECT_EQ(peering.at("enabled"), true);
  EXPECT_EQ(peering.at("site_id"), "site-a");
  EXPECT_EQ(peering.at("state"), "active");
  EXPECT_EQ(peering.at("leader"), "site-a");
  EXPECT_EQ(peering.at("is_leader"), true);
  EXPECT_EQ(peering.at("eligible"), true);
  // Being the active leader according to the tables doesn't make the manager alive.
  EXPECT_EQ(peering.at("manager_alive"), false);
  // The site count includes this site, while the links cover just the other two. Of those, site-c
  // is unreachable: its last hello is an hour old and ended in an error.
  EXPECT_EQ(peering.at("sites"), 3);
  EXPECT_EQ(peering.at("unreachable_sites"), 1);
  EXPECT_EQ(peering.at("links"),
            (json::value(json::array{json::object{{"site_id", "site-b"},
                                                  {"reachable", true},
                                                  {"lag", 15},
                                                  {"conflicts", 2},
                                                  {"hello_error", ""},
                                                  {"pull_error", ""}},
                                     json::object{{"site_id", "site-c"},
                                                  {"reachable", false},
                                                  {"lag", 0},
                                                  {"conflicts", 0},
                                                  {"hello_error", "connection refused"},
                                                  {"pull_error", ""}}})));
}

// Two workspaces, each signed in, never see each other's rows.
TEST_F(ViewsTest, NoWorkspaceSeesAnothersRows) {
  std::string theirToken;
  std::string theirs = addWorkspace("Theirs", theirToken);
  std::string theirUser = addUser(theirs, "Their responder");
  std::string theirSource = addSource(theirs, "their source");
  // The two workspaces differ in every figure compared below, 7 events against 1 and one critical
  // incident against none, so a query that mixed them would give a wrong number on at least one
  // side.
  std::string theirAlert = addIncident(
      theirs,
      {.source = theirSource, .service = "their service", .severity = "critical", .count = 7});
  addDelivery(theirs, {.alert = theirAlert,
                       .device = addDevice(theirs, theirUser),
                       .created = start_ - minutes(5)});
  sql("INSERT INTO audit (workspace_id, user_id, action, target) "
      "VALUES ($1, $2, 'source.created', 'their-target')",
      theirs, theirUser);

  std::string ourSource = addSource(workspace_, "our source");
  addIncident(workspace_, {.source = ourSource, .service = "our service"});

  auto ours = view("/v1/metrics").as_object();
  auto their = view("/v1/metrics", theirToken).as_object();
  EXPECT_EQ(ours.at("total_events"), 1);
  EXPECT_EQ(their.at("total_events"), 7);
  EXPECT_EQ(ours.at("critical_total"), 0);
  EXPECT_EQ(their.at("critical_total"), 1);
  EXPECT_EQ(ours.at("pending_deliveries"), 0);
  EXPECT_EQ(their.at("pending_deliveries"), 1);
  EXPECT_EQ(ours.at("top_sources").as_array().size(), 1u);
  EXPECT_EQ(ours.at("top_sources").at(0).at("name"), "our source");
  EXPECT_EQ(their.at("top_sources").at(0).at("name"), "their source");

  EXPECT_TRUE(view("/v1/diagnostics").at("delivery_jobs").as_array().empty());
  EXPECT_EQ(view("/v1/diagnostics", theirToken).at("delivery_jobs").as_array().size(), 1u);

  // The value is kept in a variable because as_array() on a temporary would leave the loop walking
  // over an array that is already destroyed.
  json::value ourAudit = view("/v1/audit");
  for (const auto& entry : ourAudit.as_array()) {
    EXPECT_NE(entry.at("target"), "their-target");
  }
  // The checks in the loops also pass on an empty list. Finding the row in its own workspace shows
  // that the log was really filled.
  bool found = false;
  json::value theirAudit = view("/v1/audit", theirToken);
  for (const auto& entry : theirAudit.as_array()) {
    EXPECT_NE(entry.at("target"), adminId_.c_str());
    found = found || entry.at("target") == "their-target";
  }
  EXPECT_TRUE(found);

  // Reports are grouped by service here, so a leak would show up as a second row named "their
  // service".
  auto ourReport = view("/v1/reports").at("rows").as_array();
  ASSERT_EQ(ourReport.size(), 1u);
  EXPECT_EQ(ourReport[0].at("name"), "our service");
}

}  // namespace
}  // namespace ravenly
