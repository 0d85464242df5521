// What validation and escalation read about a workspace, answered by the
// database: records by kind and workspace, the members who may be paged,
// the administrators, and a policy walked over stored schedules.
#include "app/operations/directory_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/api/errors.h"
#include "app/escalation/policy_targets.h"
#include "core/json.h"
#include "db/transaction.h"
#include "support/database.h"

namespace ravenly {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Ids = std::vector<std::string>;

// Two hours before the override of ops_lost opens at 12:00. So kStart itself is outside it, while
// kStart + 3 hours, 13:00, falls inside its span of 12:00 to 18:00.
const Time kStart = parseTime("2025-04-01T10:00:00Z").value();

class DirectoryStoreTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp returns from that function only, so this one has to stop by
    // itself before it touches the database.
    if (IsSkipped()) return;
    for (const char* ws : {"ws_a", "ws_b"}) {
      sql("INSERT INTO workspaces (id, name) VALUES ($1, $1)", ws);
    }
    // usr_admin2 is deliberately placed before usr_admin1: a query that merely followed insertion
    // order would then fail the check on administrators(). The disabled admin and responder differ
    // from their active peers by the flag alone.
    struct User {
      const char* id;
      const char* workspace;
      const char* role;
      bool disabled;
    } users[] = {
        {"usr_admin2", "ws_a", "admin", false},   {"usr_admin1", "ws_a", "admin", false},
        {"usr_admin_off", "ws_a", "admin", true}, {"usr_resp", "ws_a", "responder", false},
        {"usr_view", "ws_a", "viewer", false},    {"usr_off", "ws_a", "responder", true},
        {"usr_b_admin", "ws_b", "admin", false},
    };
    for (const auto& u : users) {
      // $1 is used three times, so the id also serves as the name and as the local part of the
      // email.
      sql("INSERT INTO users (id, workspace_id, email, name, role, disabled) "
          "VALUES ($1, $2, $1 || '@example.com', $1, $3, $4)",
          u.id, u.workspace, u.role, u.disabled);
    }
    // On call only through its override: the zone cannot be evaluated.
    record("ops_lost", "ws_a", "schedules", R"({"name":"Lost","timezone":"Mars/Olympus",
        "start":"2025-01-01T00:00:00Z","rotation_days":1,"user_ids":["usr_admin1"],"weekdays":[],
        "overrides":[{"id":"ovr_1","user_id":"usr_resp","start":"2025-04-01T12:00:00Z",
                      "end":"2025-04-01T18:00:00Z","reason":""}],"team_id":""})");
    // Starts only next year: nobody is on call in April 2025.
    record("ops_later", "ws_a", "schedules", R"({"name":"Later","timezone":"UTC",
        "start":"2026-01-01T00:00:00Z","rotation_days":1,"user_ids":["usr_resp"]})");
    // Step 0 depends entirely on ops_lost and step 1 names usr_admin2 directly, so the person
    // paged shows which step was reached.
    record("ops_policy", "ws_a", "policies", R"({"name":"Lost first","repeats":0,"steps":[
        {"delay_seconds":300,"user_ids":[],"schedule_ids":["ops_lost"]},
        {"delay_seconds":600,"user_ids":["usr_admin2"],"schedule_ids":[]}]})");
    // Both sources of the single step come up empty in April 2025: usr_off is disabled and
    // ops_later has not started.
    record("ops_nobody", "ws_a", "policies", R"({"name":"Nobody","repeats":0,"steps":[
        {"delay_seconds":300,"user_ids":["usr_off"],"schedule_ids":["ops_later"]}]})");
    record("ops_team", "ws_a", "teams", R"({"name":"Ops","user_ids":[]})");
    record("ops_b_policy", "ws_b", "policies", R"({"name":"Theirs","repeats":0,"steps":[
        {"delay_seconds":60,"user_ids":["usr_b_admin"],"schedule_ids":[]}]})");
  }

  // Runs on the pool, not inside a Tx that a test has open.
  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }

  void record(const char* id, const char* workspace, const char* kind, const char* data) {
    sql("INSERT INTO operations_records (id, workspace_id, kind, data) VALUES ($1, $2, $3, $4)", id,
        workspace, kind, json::parse(data));
  }

  // The refusal `fn` throws, as "code message".
  template <class Fn>
  static std::string refusal(Fn fn) {
    // Only ApiError is turned into text; another exception type escapes and fails the test. The
    // text returned when nothing is thrown matches no expected refusal, so a missing refusal shows
    // up as a plain mismatch.
    try {
      fn();
    } catch (const ApiError& e) {
      return std::to_string(e.code) + " " + e.message;
    }
    return "nothing thrown";
  }

  static Alert firingAlert() {
    Alert alert;
    alert.id = "alt_1";
    alert.state = AlertState::Firing;
    return alert;
  }
};

TEST_F(DirectoryStoreTest, RecordsAreReadByKindWithinTheWorkspace) {
  db::Tx tx(pool(), Context());
  StorePolicyDirectory directory(tx, "ws_a");
  EscalationPolicy policy = directory.policy("ops_policy");
  EXPECT_EQ(policy.name, "Lost first");
  ASSERT_EQ(policy.steps.size(), 2u);
  // Ids{"ops_lost"} is a list of one, so this also checks that the step has no further schedules.
  EXPECT_EQ(policy.steps[0].schedule_ids, Ids{"ops_lost"});
  EXPECT_EQ(policy.steps[1].delay_seconds, 600);
  OnCallSchedule schedule = directory.schedule("ops_lost");
  EXPECT_EQ(schedule.timezone, "Mars/Olympus");
  ASSERT_EQ(schedule.overrides.size(), 1u);
  EXPECT_EQ(schedule.overrides[0].user_id, "usr_resp");

  const std::string noPolicy = "400 Связанный объект не найден: policies";
  const std::string noSchedule = "400 Связанный объект не найден: schedules";
  EXPECT_EQ(refusal([&] { directory.policy("ops_gone"); }), noPolicy);
  EXPECT_EQ(refusal([&] { directory.policy("ops_team"); }), noPolicy);      // another kind
  EXPECT_EQ(refusal([&] { directory.policy("ops_b_policy"); }), noPolicy);  // another workspace
  // The length 12 is ten characters of ops_policy, the NUL and the x. A lookup that cut the id at
  // the NUL would find ops_policy and throw nothing.
  EXPECT_EQ(refusal([&] { directory.policy(std::string("ops_policy\0x", 12)); }), noPolicy);
  EXPECT_EQ(refusal([&] { directory.schedule("ops_policy"); }), noSchedule);
  EXPECT_EQ(refusal([&] { directory.schedule(""); }), noSchedule);

  StoreOpsDirectory ops(tx, "ws_a");
  // Here a miss is an empty result, where StorePolicyDirectory above throws the 400.
  ASSERT_TRUE(ops.record("teams", "ops_team"));
  EXPECT_EQ(ops.record("teams", "ops_team")->at("name"), json::value("Ops"));
  EXPECT_FALSE(ops.record("policies", "ops_team"));
  EXPECT_FALSE(ops.record("policies", "ops_b_policy"));
}

TEST_F(DirectoryStoreTest, MembersAndWhoMayBePaged) {
  db::Tx tx(pool(), Context());
  StorePolicyDirectory directory(tx, "ws_a");
  // One id for each outcome. The length 9 keeps the NUL after the eight characters of usr_resp, so
  // the last entry differs from the first although both print alike.
  Ids asked = {"usr_resp",
               "usr_view",
               "usr_off",
               "usr_admin1",
               "usr_b_admin",
               "usr_ghost",
               std::string("usr_resp\0", 9)};
  // Of the seven ids two remain: the viewer, the disabled user, the other workspace's admin, the
  // unknown id and the NUL one drop out.
  Ids pageable = directory.pageable(asked);
  std::sort(pageable.begin(), pageable.end());
  EXPECT_EQ(pageable, (Ids{"usr_admin1", "usr_resp"}));
  EXPECT_TRUE(directory.pageable({}).empty());
  // Compared without sorting, so the order by id is part of what is checked; the disabled
  // usr_admin_off must be missing.
  EXPECT_EQ(directory.administrators(), (Ids{"usr_admin1", "usr_admin2"}));

  StoreOpsDirectory ops(tx, "ws_a");
  // Membership is wider than being pageable: the viewer and the disabled user are returned too,
  // with role and flag for the caller to judge.
  auto members = ops.members(asked);
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.id < b.id; });
  ASSERT_EQ(members.size(), 4u);  // not the other workspace's, the unknown or the NUL one
  EXPECT_EQ(members[0].id, "usr_admin1");
  EXPECT_EQ(members[1].id, "usr_off");
  EXPECT_TRUE(members[1].disabled);
  EXPECT_EQ(members[3].id, "usr_view");
  EXPECT_EQ(members[3].role, "viewer");
  EXPECT_TRUE(ops.members({std::string("\0", 1)}).empty());

  // These rows arrive through the pool while tx is already open. The checks below rely on tx
  // seeing commits made after it began, as PostgreSQL's read committed level does.
  sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
      "VALUES ('src_1', 'ws_a', 'S', 'generic', 'h', 'h')");
  sql("INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, "
      "data) VALUES ('alt_1', 'ws_a', 'src_1', 'f', 'firing', 'critical', 1, '{}')");
  EXPECT_TRUE(ops.alertExists("alt_1"));
  EXPECT_FALSE(StoreOpsDirectory(tx, "ws_b").alertExists("alt_1"));
  EXPECT_FALSE(ops.alertExists(std::string("alt_1\0", 6)));
}

TEST_F(DirectoryStoreTest, AScheduleInAnUnknownZonePagesOnlyThroughItsOverrides) {
  db::Tx tx(pool(), Context());
  StorePolicyDirectory directory(tx, "ws_a");
  Alert alert = firingAlert();
  attachPolicy(alert, "rule_1", "ops_policy", kStart, directory);
  ASSERT_EQ(alert.policies.size(), 1u);

  // Inside the override its user is paged by the first step ...
  Alert covered = alert;
  // policyTargets changes the alert it is given, so each case walks its own copy of the freshly
  // attached one.
  PageTargets targets;
  policyTargets(covered, targets, kStart + hours(3), directory);
  EXPECT_EQ(targets, (PageTargets{{"usr_resp", kStart + hours(3)}}));
  EXPECT_EQ(covered.policies[0].step, 0);
  // The delay counts from the attachment at 10:00, not from the walk at 13:00, so the next time is
  // 10:05.
  EXPECT_EQ(covered.policy_next_at, kStart + seconds(300));

  // ... outside it the schedule has nobody, so the second step pages at once.
  Alert uncovered = alert;
  targets.clear();
  policyTargets(uncovered, targets, kStart, directory);
  EXPECT_EQ(targets, (PageTargets{{"usr_admin2", kStart}}));
  EXPECT_EQ(uncovered.policies[0].step, 1);
  // Step 0 found nobody and its 300 seconds are not waited for: step 1 starts at 10:00 and its own
  // 600 seconds end at 10:10, not 10:15.
  EXPECT_EQ(uncovered.policy_next_at, kStart + seconds(600));
  EXPECT_FALSE(uncovered.coverage_gap);
}

TEST_F(DirectoryStoreTest, APolicyThatFindsNobodyPagesTheActiveAdministrators) {
  db::Tx tx(pool(), Context());
  StorePolicyDirectory directory(tx, "ws_a");
  Alert alert = firingAlert();
  attachPolicy(alert, "rule_1", "ops_nobody", kStart, directory);
  PageTargets targets;
  policyTargets(alert, targets, kStart, directory);
  // With repeats at 0 there is no step or round left after the first, so the policy ends in the
  // same call.
  EXPECT_TRUE(alert.policies[0].done);
  EXPECT_TRUE(alert.coverage_gap);
  EXPECT_EQ(targets, (PageTargets{{"usr_admin1", kStart}, {"usr_admin2", kStart}}));

  // A policy of another workspace cannot be attached here.
  Alert other = firingAlert();
  EXPECT_EQ(refusal([&] { attachPolicy(other, "rule_2", "ops_b_policy", kStart, directory); }),
            "400 Связанный объект не найден: policies");
  // The refusal must leave the alert as it was, with no half-attached policy.
  EXPECT_TRUE(other.policies.empty());
}

}  // namespace
}  // namespace ravenly
