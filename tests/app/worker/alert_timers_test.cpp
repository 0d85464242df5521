// The alert timers against a real database, with real routing and the real
// change pattern; the pager records what would be queued. Alerts are made
// due by moving their stored times into the past, then one iteration runs.
#include "app/worker/alert_timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/alerts/alert_store.h"
#include "app/api/errors.h"
#include "app/routing/incident_router.h"
#include "app/routing/rule.h"
#include "core/clock.h"
#include "core/json.h"
#include "support/database.h"

namespace ravenly {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Ids = std::set<std::string>;

constexpr const char* kWorkspace = "ws_timers";

// Stands in for the real pager and keeps each request instead of queueing it. The transaction it
// is handed is ignored, so a call stays recorded even if that transaction is rolled back later.
class RecordingPager final : public Pager {
 public:
  struct Call {
    std::string alertId;
    Ids recipients;
    bool sound = false;
    std::optional<bool> reminder;
  };
  void enqueue(db::Tx&, std::string_view, const PageRequest& page, const Alert& alert) override {
    Call c{alert.id, {}, page.sound, page.reminder};
    // Only the user of each pair is kept. Collecting them in a set makes the comparison
    // independent of their order.
    for (const auto& [user, at] : page.recipients) c.recipients.insert(user);
    calls.push_back(std::move(c));
  }
  std::vector<Call> calls;
};

// Puts the real router and AlertChanges between the timers and the recording pager. A test adds
// its rules, opens alerts, moves their stored times with rewrite(), runs the timers and then reads
// the alert, its last history entry and the recorded pages.
class AlertTimersTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp() returns from that function alone, so without this check the
    // inserts would go on without a database.
    if (IsSkipped()) return;
    sql("INSERT INTO workspaces (id, name) VALUES ($1, 'Ops')", kWorkspace);
    // All five are in one workspace. The administrator is among those paged when no rule matches,
    // see kEveryResponder.
    for (auto [id, role] : {std::pair{"usr_admin", "admin"}, std::pair{"usr_a", "responder"},
                            std::pair{"usr_b", "responder"}, std::pair{"usr_c", "responder"},
                            std::pair{"usr_backup", "responder"}}) {
      sql("INSERT INTO users (id, workspace_id, email, name, role) "
          "VALUES ($1, $2, $1 || '@example.com', $1, $3)",
          id, kWorkspace, role);
    }
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ('src_1', $1, 'Prometheus', 'generic', 'h1', 'hint')",
        kWorkspace);
    // Built here because the pool is not ready when the fixture's members are initialised. The
    // timers are given a reference to the changes object, so it has to exist first.
    changes.emplace(pool(), router, &pager, clock);
    timers.emplace(pool(), *changes);
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }

  // A rule for alerts of `service`.
  void addRule(const char* id, const char* service, std::vector<std::string> recipients,
               const std::function<void(Rule&)>& adjust = {}) {
    Rule r;
    r.id = id;
    r.name = id;
    r.enabled = true;
    r.match.service = service;
    r.recipient_ids = std::move(recipients);
    // The adjustment comes before the defaults, so that these are applied to the rule as the test
    // set it. The check is needed because calling an empty std::function throws.
    if (adjust) adjust(r);
    applyRuleDefaults(r);
    sql("INSERT INTO rules (id, workspace_id, data) VALUES ($1, $2, $3::jsonb)", r.id, kWorkspace,
        json::serialize(encodeRule(r)));
  }

  // Opens an alert as intake does: routed, stored as revision 1.
  void open(const std::string& id, const char* severity, const char* service) {
    Alert draft;
    draft.id = id;
    draft.source_id = "src_1";
    // Using the id as the fingerprint keeps the alerts of one test apart from each other.
    draft.fingerprint = id;
    draft.state = AlertState::Firing;
    draft.severity = severity;
    draft.service = service;
    draft.title = "Disk full on " + id;
    draft.count = 1;
    draft.created_at = draft.starts_at = draft.last_seen = clock.now() - minutes(30);
    db::Tx tx(pool(), Context());
    // Asking for routing makes the alert pick up its recipients, policy and times from the rules
    // stored at this moment, so addRule() has to come before open(). Opening may page as well,
    // which is why tests clear the recorded calls afterwards.
    changes->create(tx, kWorkspace, draft, [](AlertEdit& e) {
      e.route = true;
      e.note("accepted", "source", "", "");
    });
    // Without the commit neither stored() nor the timers could see the alert, as they read outside
    // this transaction.
    tx.commit();
  }

  Alert stored(const std::string& id) {
    return decodeAlert(sql("SELECT data FROM alerts WHERE id = $1", id).json(0, 0));
  }

  // Changes the stored document as time and other writers would have.
  void rewrite(const std::string& id, const std::function<void(Alert&)>& fn) {
    // Saves the document directly instead of going through AlertChanges, so the recording pager is
    // not called and no routing runs over the values just set.
    Alert a = stored(id);
    fn(a);
    db::Tx tx(pool(), Context());
    saveAlert(tx, kWorkspace, a);
    tx.commit();
  }

  // "kind|actor|detail" of the alert's latest history entry.
  std::string lastEntry(const std::string& id) {
    // Joining the three columns lets a single comparison cover the entry. The newest has the
    // highest id; an alert without history gives an empty string.
    auto rows =
        sql("SELECT kind || '|' || actor || '|' || detail FROM timeline "
            "WHERE alert_id = $1 ORDER BY id DESC LIMIT 1",
            id);
    return rows.empty() ? "" : rows.text(0, 0);
  }

  // Handles a due alert if there is one and returns whether it did.
  bool tick() { return timers->tickAlertTimer(Context()); }

  // The database's clock and ours agree to within the test's runtime;
  // times are moved well past the due line either way.
  Time past() const { return clock.now() - minutes(1); }

  // Not moved by any test here, so "now" is the same in a test and in the code it runs, and new
  // deadlines can be compared exactly. It comes before the router, which is built from it.
  ManualClock clock{SystemClock::instance().now()};
  IncidentRouter router{clock};
  RecordingPager pager;
  std::optional<AlertChanges> changes;  // over the test's database
  std::optional<AlertTimers> timers;
};

const Ids kEveryResponder{"usr_a", "usr_admin", "usr_b", "usr_backup", "usr_c"};

// Every case opens an alert of its own, makes it due and runs one tick. The alerts stay in the
// database, so one that wrongly remained due could be picked up by a later case's tick or by the
// final one.
TEST_F(AlertTimersTest, EachDueConditionMovesTheAlertOnOnce) {
  // Each rule matches a service name used by the cases below: a re-page 600 seconds after an
  // acknowledgement here, and backups after 120 seconds for the next one.
  addRule("rule_repage", "repage", {"usr_a"}, [](Rule& r) { r.ack_repage_seconds = 600; });
  addRule("rule_backup", "backup", {"usr_a"}, [](Rule& r) {
    r.backup_ids = {"usr_backup"};
    r.ack_timeout_seconds = 120;
  });
  // Two steps of 300 seconds, first usr_a and then usr_b, without repeats. The rule that points to
  // this policy names no recipients itself, so the people paged come from the steps.
  sql("INSERT INTO operations_records (id, workspace_id, kind, data) VALUES ('ops_pol', $1, "
      "'policies', '{\"name\":\"Primary\",\"steps\":[{\"delay_seconds\":300,\"user_ids\":"
      "[\"usr_a\"],\"schedule_ids\":[]},{\"delay_seconds\":300,\"user_ids\":[\"usr_b\"],"
      "\"schedule_ids\":[]}],\"repeats\":0}')",
      kWorkspace);
  addRule("rule_policy", "policy", {}, [](Rule& r) { r.policy_id = "ops_pol"; });

  struct Case {
    const char* name;
    const char* severity;
    const char* service;  // "plain" matches no rule: every responder is paged
    std::function<void(Alert&)> makeDue;
    bool handled;
    const char* state;
    std::string entry;  // kind|actor|detail
    Ids paged;
    bool sound;
    bool reminder;
    std::function<void(const Alert&)> check;
  };
  const Time now = clock.now();
  Case cases[] = {
      {"a pause ends", "warning", "plain",
       [&](Alert& a) {
         // The acknowledgement fields are filled in as well, to show that the return to firing
         // clears them.
         a.state = AlertState::Snoozed;
         a.snooze_until = past();
         a.acked_at = now - minutes(10);
         a.acked_by = "usr_a";
         a.acked_name = "Anna";
       },
       true, "firing", "snooze_expired|system|Server ACK policy timer", kEveryResponder, true,
       false,
       [](const Alert& a) {
         EXPECT_FALSE(a.snooze_until);
         EXPECT_FALSE(a.acked_at);
         EXPECT_EQ(a.acked_by, "");
         EXPECT_EQ(a.acked_name, "");
       }},
      {"a pause held by an active source silence",
       "warning",
       "plain",
       [&](Alert& a) {
         // The pause is as overdue as in the case before, but the silence at the source is active
         // for another 55 minutes and keeps the alert snoozed.
         a.state = AlertState::Snoozed;
         a.snooze_until = past();
         SourceSilence s;
         s.provider = "alertmanager";
         s.remote_id = "sil-1";
         s.state = std::string(silence_state::kActive);
         s.starts_at = now - minutes(5);
         s.ends_at = now + minutes(55);
         a.source_silence = s;
       },
       false,
       "snoozed",
       "",
       {},
       false,
       false,
       {}},
      {"an acknowledgement expires",
       "warning",
       "repage",
       [&](Alert& a) {
         // Three people are paged when this runs out: usr_a from the rule, usr_b who acknowledged,
         // and usr_c as the assignee.
         a.state = AlertState::Acknowledged;
         a.acked_at = now - seconds(600);
         a.acked_by = "usr_b";
         a.acked_name = "Boris";
         a.assignee_id = "usr_c";
         a.ack_repage_configured = true;
         a.ack_repage_seconds = 600;
         a.ack_deadline = past();
       },
       true,
       "firing",
       "ack_timeout|system|" + ackExpiredDetail(600),
       {"usr_a", "usr_b", "usr_c"},
       true,
       false,
       [](const Alert& a) {
         EXPECT_EQ(a.ack_repage_count, 1);
         EXPECT_EQ(a.recipients, (std::vector<std::string>{"usr_a", "usr_b", "usr_c"}));
         EXPECT_EQ(a.acked_by, "");
         EXPECT_FALSE(a.ack_deadline);
       }},
      {"stale re-page settings of an acknowledged alert",
       "warning",
       "repage",
       [&](Alert& a) {
         a.state = AlertState::Acknowledged;
         // Nothing has run out here; the cleared flag below is what makes the alert due. The
         // deadline is then worked out anew from the acknowledgement: now plus the rule's 600
         // seconds.
         a.acked_at = now;
         a.acked_by = "usr_a";
         a.ack_repage_configured = false;
       },
       true,
       "acknowledged",
       std::string("ack_policy_updated|system|") + kAckPolicyUpdatedDetail,
       {"usr_a"},
       false,
       false,
       [&](const Alert& a) {
         EXPECT_TRUE(a.ack_repage_configured);
         EXPECT_EQ(a.ack_deadline, std::optional<Time>(now + seconds(600)));
       }},
      {"a critical alert without a rule period is reminded every 180 s", "critical", "plain",
       [&](Alert& a) { a.next_reminder_at = past(); }, true, "firing",
       "reminder|system|Server ACK policy timer", kEveryResponder, true, true,
       [&](const Alert& a) {
         // The next reminder counts from the moment of handling, not from the missed time. That
         // time was a minute ago, so counting from it would give now + 120 s instead of now + 180
         // s.
         EXPECT_EQ(a.reminder_count, 1);
         EXPECT_EQ(a.reminder_interval_seconds, 180);
         EXPECT_EQ(a.next_reminder_at, std::optional<Time>(now + seconds(180)));
       }},
      {"recomputed after a rule change, nothing else due: no sound", "warning", "plain",
       [&](Alert& a) { a.reminder_configured = false; }, true, "firing",
       "reminder_policy_updated|system|Server ACK policy timer", kEveryResponder, false, false,
       [](const Alert& a) { EXPECT_TRUE(a.reminder_configured); }},
      {"backups are paged once the escalation time passes",
       "critical",
       "backup",
       [&](Alert& a) { a.escalate_at = past(); },
       true,
       "firing",
       "escalated|system|Server ACK policy timer",
       {"usr_a", "usr_backup"},
       true,
       false,
       [](const Alert& a) {
         // Clearing the time along with setting the flag keeps the same escalation from happening
         // twice.
         EXPECT_TRUE(a.escalated);
         EXPECT_FALSE(a.escalate_at);
         EXPECT_EQ(a.recipients, (std::vector<std::string>{"usr_a", "usr_backup"}));
       }},
      {"an escalation policy moves to its next step",
       "warning",
       "policy",
       [&](Alert& a) {
         // The alert holds the due time twice, in the policy and at the top level, and both are
         // moved. A failed ASSERT leaves just this lambda, so the case itself would still go on.
         ASSERT_EQ(a.policies.size(), 1u);
         a.policies[0].next_at = past();
         a.policy_next_at = past();
       },
       true,
       "firing",
       "policy_escalated|system|Server ACK policy timer",
       {"usr_b"},
       true,
       false,
       [](const Alert& a) { EXPECT_EQ(a.policies.at(0).step, 1); }},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "alt_case" + std::to_string(++n);
    open(id, c.severity, c.service);
    rewrite(id, c.makeDue);
    // Read after rewrite(), so that the difference measured below is the tick's alone.
    std::int64_t revision = stored(id).revision;
    std::string before = lastEntry(id);
    // Drops whatever opening the alert has recorded.
    pager.calls.clear();

    EXPECT_EQ(tick(), c.handled);
    Alert after = stored(id);
    EXPECT_EQ(after.state, c.state);
    // An alert that is held back must stay exactly as it was: same revision, same last history
    // entry, no page.
    if (!c.handled) {
      EXPECT_EQ(after.revision, revision);
      EXPECT_EQ(lastEntry(id), before);
      EXPECT_TRUE(pager.calls.empty());
      continue;
    }
    // One move is one revision, one history entry and one page.
    EXPECT_EQ(after.revision, revision + 1);
    EXPECT_EQ(lastEntry(id), c.entry);
    ASSERT_EQ(pager.calls.size(), 1u);
    EXPECT_EQ(pager.calls[0].alertId, id);
    EXPECT_EQ(pager.calls[0].recipients, c.paged);
    EXPECT_EQ(pager.calls[0].sound, c.sound);
    // Compared with a filled optional, so a request that leaves the reminder flag unset fails too.
    EXPECT_EQ(pager.calls[0].reminder, std::optional<bool>(c.reminder));
    if (c.check) c.check(after);
  }
  // Every alert was moved on once; none is due again.
  pager.calls.clear();
  // Covers the snoozed alert as well: its pause is still overdue, yet the silence goes on holding
  // it.
  EXPECT_FALSE(tick());
  EXPECT_TRUE(pager.calls.empty());
}

TEST_F(AlertTimersTest, SixtyDueAlertsAreHandledAsFiftyThenTen) {
  for (int i = 0; i < 60; ++i) {
    // Starting at 100 gives all ids the same length, alt_100 to alt_159.
    std::string id = "alt_" + std::to_string(100 + i);
    open(id, "warning", "plain");
    // Clearing this flag makes an alert due without any time having passed: its reminder settings
    // have to be computed again.
    rewrite(id, [](Alert& a) { a.reminder_configured = false; });
  }
  auto handled = [&] {
    return sql("SELECT count(*) FROM timeline WHERE kind = 'reminder_policy_updated'").int64(0, 0);
  };
  // A call takes at most 50 alerts. The first leaves ten, the second handles those, and the third
  // finds none due and adds no entry.
  timers->tickEscalations(Context());
  EXPECT_EQ(handled(), 50);
  timers->tickEscalations(Context());
  EXPECT_EQ(handled(), 60);
  timers->tickEscalations(Context());
  EXPECT_EQ(handled(), 60);
}

TEST_F(AlertTimersTest, APoisonedAlertDoesNotHoldUpTheOthersTimers) {
  // The oldest due alert follows a policy whose schedule was deleted: its
  // routing fails every time.
  open("alt_poisoned", "warning", "plain");
  rewrite("alt_poisoned", [](Alert& a) {
    ActivePolicy p;
    p.key = "rule_gone";
    p.policy.name = "Night shift";
    // No record with this id exists, so looking up the schedule fails whenever the alert is
    // routed.
    p.policy.steps = {EscalationStep{.delay_seconds = 300, .schedule_ids = {"ops_deleted"}}};
    a.policies = {p};
    a.reminder_configured = false;
  });
  // Runs after rewrite() so that saving the alert cannot replace the time. An hour back puts it
  // ahead of the healthy alerts in age.
  sql("UPDATE alerts SET updated_at = now() - interval '1 hour' WHERE id = 'alt_poisoned'");
  std::int64_t poisonedRevision = stored("alt_poisoned").revision;
  std::vector<std::string> healthy = {"alt_h1", "alt_h2", "alt_h3"};
  for (const auto& id : healthy) {
    open(id, "critical", "plain");
    rewrite(id, [&](Alert& a) { a.next_reminder_at = past(); });
  }

  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    pager.calls.clear();
    try {
      timers->tickEscalations(Context());
      // Reached only when nothing was thrown. It marks the test as failed without ending it, so
      // the checks below still run.
      ADD_FAILURE() << "the failure must be reported";
    } catch (const ApiError& e) {
      // The error of the poisoned alert reaches the caller as it was, but not before the others
      // were handled: on the first call all three pages are recorded although the call throws.
      EXPECT_EQ(e.code, 400);
      EXPECT_EQ(e.message, "Связанный объект не найден: schedules");
    }
    // The first call reminds every healthy alert; the second finds only
    // the poisoned one due, which stays as it was.
    std::set<std::string> reminded;
    for (const auto& c : pager.calls) reminded.insert(c.alertId);
    EXPECT_EQ(reminded, call == 0 ? Ids(healthy.begin(), healthy.end()) : Ids{});
    // An unchanged revision shows that the failed attempt left nothing behind in the stored alert.
    EXPECT_EQ(stored("alt_poisoned").revision, poisonedRevision);
  }
  // One reminder each after two calls, so the failure does not cause the healthy alerts to be
  // handled again.
  for (const auto& id : healthy) EXPECT_EQ(stored(id).reminder_count, 1) << id;
}

}  // namespace
}  // namespace ravenly
