// Incident routing against a real database: rules, users, policies and
// services as stored, the instant from a manual clock.
#include "app/routing/incident_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/api/errors.h"
#include "app/routing/rule_store.h"
#include "core/clock.h"
#include "core/json.h"
#include "support/database.h"

namespace ravenly {
namespace {

using std::chrono::seconds;
using Ids = std::vector<std::string>;

Time at(const char* text) { return parseTime(text).value(); }

// The manual clock starts here, so each expected instant can be written as kNow plus a number of
// seconds.
const Time kNow = at("2026-03-01T10:00:00Z");
constexpr const char* kWorkspace = "ws_route";

class IncidentRouterTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised inside the base SetUp() returns only from that function, so it has to be
    // checked again here; otherwise the inserts below would still run.
    if (IsSkipped()) return;
    sql("INSERT INTO workspaces (id, name) VALUES ($1, 'Ops'), ('ws_other', 'Other')", kWorkspace);
    // The first four rows are the people the router may fall back to. The last three each break
    // one condition: a viewer role, a disabled account, and an administrator of another workspace.
    // The default member initializer puts a row in kWorkspace unless it names a workspace itself.
    struct User {
      const char* id;
      const char* role;
      bool disabled;
      const char* workspace = kWorkspace;
    } users[] = {
        {"usr_admin", "admin", false},
        {"usr_resp", "responder", false},
        {"usr_b1", "responder", false},
        {"usr_b2", "responder", false},
        {"usr_viewer", "viewer", false},
        {"usr_off", "admin", true},
        {"usr_elsewhere", "admin", false, "ws_other"},
    };
    for (const auto& u : users) {
      sql("INSERT INTO users (id, workspace_id, email, name, role, disabled) "
          "VALUES ($1, $2, $1 || '@example.com', $1, $3, $4)",
          u.id, u.workspace, u.role, u.disabled);
    }
    // The policy has a single step that pages usr_b2, with a 300 second delay and no repeats. The
    // service "api" points to it, while alert() uses "web", so the service link matters only to a
    // test that changes the alert's service.
    sql("INSERT INTO operations_records (id, workspace_id, kind, data) VALUES "
        "('ops_pol', $1, 'policies', "
        "'{\"name\":\"Primary\",\"steps\":[{\"delay_seconds\":300,\"user_ids\":[\"usr_b2\"],"
        "\"schedule_ids\":[]}],\"repeats\":0}'), "
        "('ops_svc', $1, 'services', '{\"name\":\"api\",\"policy_id\":\"ops_pol\"}')",
        kWorkspace);
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }

  // Rules are evaluated in the order they were added.
  void addRule(const Rule& rule) {
    // The counter is added to a fixed instant as seconds: the first rule is stored at 00:00:01,
    // the second at 00:00:02. Distinct times keep the evaluation order free of ties.
    sql("INSERT INTO rules (id, workspace_id, data, created_at) "
        "VALUES ($1, $2, $3::jsonb, '2026-01-01T00:00:00Z'::timestamptz + $4 * interval '1 s')",
        rule.id, kWorkspace, json::serialize(encodeRule(rule)), ++rules_);
  }

  // The match conditions stay at their defaults, which lets the rule apply to the alert built
  // below. Defaults are filled in after the fields set here, and whatever a test changes on the
  // returned rule does not pass through applyRuleDefaults() again.
  static Rule rule(const char* id, Ids recipients) {
    Rule r;
    r.id = id;
    r.name = id;
    r.enabled = true;
    r.recipient_ids = std::move(recipients);
    r.ack_timeout_seconds = 300;
    applyRuleDefaults(r);
    return r;
  }

  static Alert alert(const char* severity, AlertState state = AlertState::Firing) {
    Alert a;
    a.id = "alt_1";
    a.source_id = "src_1";
    a.state = state;
    a.severity = severity;
    a.service = "web";
    a.environment = "prod";
    a.labels = {{"team", "core"}};
    return a;
  }

  // The router writes its decisions into the alert, so routing the same object twice tests
  // re-routing, while a new alert() tests a first routing. If route() throws, the commit is not
  // reached.
  PageTargets route(Alert& a) {
    db::Tx tx(pool(), Context());
    PageTargets targets = router.route(tx, kWorkspace, a);
    tx.commit();
    return targets;
  }

  // The clock must be declared before the router, because members are constructed in declaration
  // order and the router is built from it. Advancing this clock later changes the instant the
  // router sees.
  ManualClock clock{kNow};
  IncidentRouter router{clock};
  int rules_ = 0;
};

// Both rules name usr_b1 alone, so if the disabled one or the one for service "db" were applied by
// mistake, the recipients would shrink to that one user.
TEST_F(IncidentRouterTest, NoMatchingRulePagesEveryActiveAdministratorAndResponderAtOnce) {
  Rule disabled = rule("rule_off", {"usr_b1"});
  disabled.enabled = false;
  addRule(disabled);
  addRule([] {
    Rule other = rule("rule_other_service", {"usr_b1"});
    other.match.service = "db";
    return other;
  }());
  struct Case {
    const char* severity;
    std::int64_t reminder;
  } cases[] = {{"critical", 180}, {"warning", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    Alert a = alert(c.severity);
    PageTargets targets = route(a);
    EXPECT_EQ(
        targets,
        (PageTargets{{"usr_admin", kNow}, {"usr_b1", kNow}, {"usr_b2", kNow}, {"usr_resp", kNow}}));
    // The ids are expected in id order, not insertion order: usr_resp was inserted second but
    // comes last.
    EXPECT_EQ(a.recipients, (Ids{"usr_admin", "usr_b1", "usr_b2", "usr_resp"}));
    EXPECT_TRUE(a.backup_ids.empty());
    EXPECT_FALSE(a.escalate_at);
    EXPECT_EQ(a.ack_policy_seconds, 300);
    EXPECT_EQ(a.reminder_interval_seconds, c.reminder);
    // An interval of 0 means no reminder at all, so the time must be unset rather than equal to
    // kNow.
    EXPECT_EQ(a.next_reminder_at,
              c.reminder ? std::optional<Time>(kNow + seconds(c.reminder)) : std::nullopt);
    EXPECT_TRUE(a.policies.empty());  // the service "web" has no record
    EXPECT_TRUE(a.policy_initialized && a.reminder_configured && a.ack_repage_configured);
  }
}

// The rule with mode "off" has the smallest number, 120, but must not take part. The choice is
// between 600 and 300, which gives 300 even though the 600 rule was added first.
TEST_F(IncidentRouterTest, TheSmallestReminderPeriodOfTheMatchingRulesWins) {
  for (auto [id, mode, interval] :
       {std::tuple{"rule_600", "repeat", 600}, std::tuple{"rule_300", "repeat", 300},
        std::tuple{"rule_silent", "off", 120}}) {
    Rule r = rule(id, {"usr_resp"});
    r.reminder_mode = mode;
    r.reminder_interval_seconds = interval;
    addRule(r);
  }
  Alert a = alert("warning");
  route(a);
  EXPECT_EQ(a.reminder_interval_seconds, 300);
  EXPECT_EQ(a.next_reminder_at, kNow + seconds(300));
  EXPECT_EQ(a.notification_severity, "warning");
}

// For a critical alert the backups count even with mode "off". For a warning only "repeat" brings
// them in; "severity" does not, as a warning gets no reminders by default.
TEST_F(IncidentRouterTest, BackupsCountOnlyWhereTheRuleKeepsReminding) {
  struct Case {
    const char* severity;
    const char* mode;
    bool backups;
  } cases[] = {
      {"warning", "severity", false}, {"warning", "off", false}, {"warning", "repeat", true},
      {"critical", "severity", true}, {"critical", "off", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.severity) + " " + c.mode);
    // Rules from the previous case would still match, so they are removed before the next one is
    // added.
    sql("DELETE FROM rules");
    Rule r = rule("rule_backups", {"usr_resp"});
    r.id += std::to_string(++n);
    r.reminder_mode = c.mode;
    r.backup_ids = {"usr_b1"};
    r.ack_timeout_seconds = 120;
    addRule(r);
    Alert a = alert(c.severity);
    route(a);
    EXPECT_EQ(a.backup_ids, c.backups ? Ids{"usr_b1"} : Ids{});
    EXPECT_EQ(a.escalate_at, c.backups ? std::optional<Time>(kNow + seconds(120)) : std::nullopt);
    // Without usable backups the rule's 120 second timeout is ignored and the period becomes 86400
    // seconds, one day.
    EXPECT_EQ(a.ack_policy_seconds, c.backups ? 120 : 86400);
    // The same database and instant route an alert the same way every time.
    Alert again = alert(c.severity);
    route(again);
    // Comparing the encoded alerts covers each encoded field at once, not just those checked
    // above.
    EXPECT_EQ(encodeAlert(again), encodeAlert(a));
  }
}

TEST_F(IncidentRouterTest, EscalationTimeIsKeptOnReRoutingUntilTheDelayChanges) {
  Rule r = rule("rule_backups", {"usr_resp"});
  r.backup_ids = {"usr_b1"};
  r.ack_timeout_seconds = 120;
  addRule(r);
  Alert a = alert("critical");
  route(a);
  ASSERT_EQ(a.escalate_at, kNow + seconds(120));

  clock.advance(seconds(60));
  // The second routing happens at kNow + 60. Counting the delay afresh would give kNow + 180, so
  // the expected kNow + 120 shows that the stored time was kept.
  route(a);
  EXPECT_EQ(a.escalate_at, kNow + seconds(120));
  EXPECT_EQ(a.ack_policy_seconds, 120);

  r.ack_timeout_seconds = 600;
  {
    // The stored rule is updated in place instead of adding a second one. The block ends the
    // Autocommit before route() opens its own transaction.
    db::Autocommit db(pool(), Context());
    RuleStore::update(db, kWorkspace, r);
  }
  route(a);
  // A changed delay counts from the current instant, not from the first routing: 60 seconds have
  // passed and 600 are added, so kNow + 660.
  EXPECT_EQ(a.escalate_at, kNow + seconds(60 + 600));

  // Once escalated, the backups are paged with the recipients and the
  // alert is not escalated again.
  a.escalated = true;
  PageTargets targets = route(a);
  EXPECT_EQ(targets, (PageTargets{{"usr_b1", clock.now()}, {"usr_resp", clock.now()}}));
  EXPECT_EQ(a.recipients, (Ids{"usr_b1", "usr_resp"}));
  EXPECT_FALSE(a.escalate_at);
}

TEST_F(IncidentRouterTest, AcknowledgementDeadlineMovesOnlyWhenThePeriodChangesOrIsStale) {
  Rule r = rule("rule_repage", {"usr_resp"});
  r.ack_repage_seconds = 600;
  addRule(r);
  Alert a = alert("warning", AlertState::Acknowledged);
  route(a);  // never configured before
  ASSERT_EQ(a.ack_deadline, kNow + seconds(600));

  // The steps share one alert and one clock, so their order matters: each starts from the deadline
  // the previous one left.
  struct Step {
    const char* what;
    std::int64_t repage;  // the rule's period from now on
    bool markStale;
    std::int64_t wantFromNow;  // deadline = the step's now + this; -1: kept
  } steps[] = {
      {"same period: kept", 600, false, -1},
      {"settings marked for recomputation: recomputed", 600, true, 600},
      {"same period again: kept", 600, false, -1},
      {"period changed: recomputed", 900, false, 900},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    clock.advance(seconds(60));
    // The rule is written back only when the period differs, which in this table happens in the
    // last step alone.
    if (r.ack_repage_seconds != s.repage) {
      r.ack_repage_seconds = s.repage;
      db::Autocommit db(pool(), Context());
      RuleStore::update(db, kWorkspace, r);
    }
    if (s.markStale) a.ack_repage_configured = false;
    std::optional<Time> before = a.ack_deadline;
    route(a);
    // Starting from kNow + 600, the steps run at +60, +120, +180 and +240 seconds. The deadline
    // stays at +600, moves to 120 + 600 = +720, stays there, and then moves to 240 + 900 = +1140.
    EXPECT_EQ(a.ack_deadline, s.wantFromNow < 0
                                  ? before
                                  : std::optional<Time>(clock.now() + seconds(s.wantFromNow)));
    EXPECT_EQ(a.ack_repage_seconds, s.repage);
  }
  // The deadline belongs to the acknowledged state, so routing the alert as firing again must
  // clear it.
  a.state = AlertState::Firing;
  route(a);
  EXPECT_FALSE(a.ack_deadline);
}

// The first routing settles the policies even when it finds none. A rule with a policy added
// afterwards must therefore leave this alert without one.
TEST_F(IncidentRouterTest, PoliciesAreAttachedOnlyOnTheFirstRouting) {
  Rule plain = rule("rule_plain", {"usr_resp"});
  addRule(plain);
  Alert a = alert("critical");
  route(a);
  EXPECT_TRUE(a.policies.empty());

  // This rule has no recipients of its own, so usr_b2 in the later targets can come only from the
  // policy's step.
  Rule withPolicy = rule("rule_policy", {});
  withPolicy.policy_id = "ops_pol";
  addRule(withPolicy);
  route(a);
  EXPECT_TRUE(a.policies.empty());
  EXPECT_EQ(a.recipients, Ids{"usr_resp"});

  // A new alert gets the policy once, under the rule's id, however often it
  // is routed; its first step's people are paged.
  Alert fresh = alert("critical");
  PageTargets targets = route(fresh);
  route(fresh);
  ASSERT_EQ(fresh.policies.size(), 1u);
  EXPECT_EQ(fresh.policies[0].key, "rule_policy");
  EXPECT_EQ(fresh.policies[0].policy.name, "Primary");
  EXPECT_EQ(targets, (PageTargets{{"usr_b2", kNow}, {"usr_resp", kNow}}));
  // The policy step's delay_seconds of 300 gives the next policy time, counted from the first
  // routing.
  EXPECT_EQ(fresh.policy_next_at, kNow + seconds(300));
}

TEST_F(IncidentRouterTest, QuietHoursHoldBackTheRuleAndItsPolicyButNotACriticalAlert) {
  Rule night = rule("rule_night", {"usr_resp"});
  night.policy_id = "ops_pol";
  night.quiet_start = "22:00";
  night.quiet_end = "7:00";
  night.timezone = "Europe/Berlin";
  addRule(night);
  ManualClock late(at("2026-03-01T22:30:00Z"));  // 23:30 in Berlin
  // This test needs its own router on the late clock, and opens its own transaction because the
  // fixture's route() uses the router that stands at kNow.
  IncidentRouter nightRouter(late);
  const Time morning = at("2026-03-02T06:00:00Z");  // 07:00 in Berlin

  struct Case {
    const char* severity;
    Time want;
  } cases[] = {{"warning", morning}, {"critical", late.now()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    Alert a = alert(c.severity);
    db::Tx tx(pool(), Context());
    PageTargets targets = nightRouter.route(tx, kWorkspace, a);
    // The rule's recipient and the policy's usr_b2 share one instant: 06:00 UTC the next day for
    // the warning, 22:30 UTC at once for the critical alert.
    EXPECT_EQ(targets, (PageTargets{{"usr_b2", c.want}, {"usr_resp", c.want}}));
    ASSERT_EQ(a.policies.size(), 1u);
    EXPECT_EQ(a.policies[0].not_before, c.want);
  }
}

// The raised value goes to notification_severity only; the alert keeps the severity it came with.
TEST_F(IncidentRouterTest, ARuleCanRaiseTheNotificationSeverity) {
  Rule loud = rule("rule_loud", {"usr_resp"});
  loud.notification_severity = "critical";
  addRule(loud);
  Alert a = alert("warning");
  route(a);
  EXPECT_EQ(a.notification_severity, "critical");
  EXPECT_EQ(a.severity, "warning");
}

TEST_F(IncidentRouterTest, AServiceNamesThePolicyWhenNoRuleMatches) {
  Alert a = alert("critical");
  a.service = "api";
  PageTargets targets = route(a);
  ASSERT_EQ(a.policies.size(), 1u);
  // The "service:" prefix marks a policy that came from the service; one that came from a rule is
  // keyed by the rule's id.
  EXPECT_EQ(a.policies[0].key, "service:api");
  EXPECT_EQ(a.policies[0].not_before, kNow);
  // An attached policy replaces the fallback to administrators and responders, so usr_b2 is paged
  // alone.
  EXPECT_EQ(targets, (PageTargets{{"usr_b2", kNow}}));
  EXPECT_EQ(a.reminder_interval_seconds, 180);
  EXPECT_EQ(a.ack_policy_seconds, 86400);

  // Later routings keep paging through the attached policy, not everybody.
  PageTargets again = route(a);
  EXPECT_EQ(again, (PageTargets{{"usr_b2", kNow}}));
  EXPECT_EQ(a.policies.size(), 1u);
}

TEST_F(IncidentRouterTest, AMissingPolicyFailsTheRouting) {
  Rule broken = rule("rule_broken", {"usr_resp"});
  broken.policy_id = "ops_deleted";
  addRule(broken);
  Alert a = alert("critical");
  try {
    route(a);
    // Without this line a routing that returns normally would skip the catch block and the test
    // would pass.
    ADD_FAILURE() << "routed with a missing policy";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, 400);
    EXPECT_EQ(e.message, "Связанный объект не найден: policies");
  }
}

TEST_F(IncidentRouterTest, RulesAreReadFreshOnEveryRouting) {
  Alert a = alert("critical");
  route(a);
  EXPECT_EQ(a.recipients.size(), 4u);  // everybody, no rule yet
  addRule(rule("rule_new", {"usr_b1"}));
  // The same router and the same alert are used again. The new rule replaces the four fallback
  // recipients instead of adding to them.
  route(a);
  EXPECT_EQ(a.recipients, Ids{"usr_b1"});
}

}  // namespace
}  // namespace ravenly
