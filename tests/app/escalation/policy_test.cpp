// Escalation policies on an alert: attaching, the walk through steps and
// rounds over time, skipping steps that page nobody, the coverage gap, and
// the reset when paging starts again.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/alerts/alert.h"
#include "app/alerts/policy_walk.h"
#include "app/api/errors.h"
#include "app/escalation/policy_directory.h"
#include "app/escalation/policy_targets.h"
#include "core/time.h"

namespace ravenly {
namespace {

using std::chrono::seconds;
using Ids = std::vector<std::string>;

// The result is unwrapped without a check, so pass literals that parse. t0 calls this during
// static initialization, outside any test body.
Time at(const char* text) { return parseTime(text).value(); }

// Common origin for the offsets below. It lies after the 2026-01-01 start of the staffed schedules
// and before the 2030 start of sch_empty, which decides who is on call.
const Time t0 = at("2026-02-02T10:00:00Z");

// delay is the wait after this step is reached before the next one falls due, not a wait before
// paging it: a first step with 300 pages at t0 and hands over at t0 + 300.
EscalationStep step(std::int64_t delay, Ids users, Ids schedules = {}) {
  EscalationStep s;
  s.delay_seconds = delay;
  s.user_ids = std::move(users);
  s.schedule_ids = std::move(schedules);
  return s;
}

// repeats counts the extra passes after the first, so 0 still walks all steps once.
EscalationPolicy policy(std::vector<EscalationStep> steps, std::int64_t repeats) {
  EscalationPolicy p;
  p.name = "Primary";
  p.steps = std::move(steps);
  p.repeats = repeats;
  return p;
}

// The schedules built here have a single user, so the daily rotation cannot change who is on call;
// the start time alone decides between that user and nobody.
OnCallSchedule onCall(Ids users, Time start) {
  OnCallSchedule s;
  s.name = "S";
  s.start = start;
  s.rotation_days = 1;
  s.user_ids = std::move(users);
  return s;
}

// In-memory directory whose maps and sets are public, so a test arranges its world by editing them
// before or between calls.
class FakeDirectory final : public PolicyDirectory {
 public:
  // Returns a copy, so a later edit of the map cannot reach a policy already handed out. An
  // unknown id throws, and AttachPolicy checks this exact code and message.
  EscalationPolicy policy(std::string_view id) override {
    auto it = policies.find(std::string(id));
    if (it == policies.end()) throw ApiError(400, "Связанный объект не найден: policies");
    return it->second;
  }
  // Throws for an unknown id, which keeps a missing schedule distinct from one that exists but has
  // nobody on call.
  OnCallSchedule schedule(std::string_view id) override {
    auto it = schedules.find(std::string(id));
    if (it == schedules.end()) throw ApiError(400, "Связанный объект не найден: schedules");
    return it->second;
  }
  // Keeps input order and duplicates. The sorted, duplicate-free result expected in StepPeople
  // therefore has to come from stepPeople itself.
  std::vector<std::string> pageable(const std::vector<std::string>& ids) override {
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (active.contains(id)) out.push_back(id);
    }
    return out;
  }
  // The list is returned as it stands, without passing through the active filter.
  std::vector<std::string> administrators() override { return admins; }

  std::map<std::string, EscalationPolicy> policies;
  std::map<std::string, OnCallSchedule> schedules{
      {"sch_s", onCall({"usr_s"}, at("2026-01-01T00:00:00Z"))},
      // Starts long after every instant of these tests: nobody on call.
      {"sch_empty", onCall({"usr_s"}, at("2030-01-01T00:00:00Z"))}};
  // Users that may be paged: neither disabled nor viewers.
  std::set<std::string> active{"usr_a", "usr_b", "usr_s", "usr_admin1", "usr_admin2"};
  std::vector<std::string> admins{"usr_admin1", "usr_admin2"};
};

// policy_initialized stays at its default, so the first attachPolicy calls on this alert can take
// effect.
Alert firingAlert() {
  Alert a;
  a.id = "alt_1";
  a.state = AlertState::Firing;
  return a;
}

// One routing as route does it for the policies: attach on the first one,
// then the people of the current steps.
PageTargets route(Alert& alert, FakeDirectory& directory, Time now, PageTargets targets = {}) {
  // Runs on each routing but attaches just once: later calls find the key present and
  // policy_initialized set, so the walk's progress survives.
  attachPolicy(alert, "rule_1", "pol_1", now, directory);
  policyTargets(alert, targets, now, directory);
  // Has to follow attachPolicy, which refuses new policies once this flag is set.
  alert.policy_initialized = true;
  return targets;
}

// One pass lasts 300 + 600 = 900 s, and one repeat makes two passes, so the walk ends at t0 +
// 1800.
TEST(PolicyWalk, TwoStepsOneRepeatStepByStep) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {"usr_a"}), step(600, {}, {"sch_s"})}, 1);
  Alert alert = firingAlert();

  // The rows act on one shared alert, so they must stay in time order; each starts from the state
  // the row before it left.
  struct Expected {
    int offset;  // seconds after t0 when the timers run, then routing
    bool moves;
    std::int64_t step, round;
    bool done;
    const char* paged;
    int nextAt;  // policy_next_at after routing, seconds after t0; -1: null
  } walk[] = {
      {0, false, 0, 0, false, "usr_a", 300},     // attached: the first step pages at once
      {299, false, 0, 0, false, "usr_a", 300},   // not yet
      {300, true, 1, 0, false, "usr_s", 900},    // on-call user of S
      {900, true, 0, 1, false, "usr_a", 1200},   // second pass
      {1200, true, 1, 1, false, "usr_s", 1800},  // S again
      {1800, true, 1, 1, true, "usr_s", -1},     // done, stays on its last step
      {5000, false, 1, 1, true, "usr_s", -1},    // and never moves again
  };
  for (const auto& e : walk) {
    SCOPED_TRACE("t0 + " + std::to_string(e.offset) + " s");
    Time now = t0 + seconds(e.offset);
    // At offset 0 nothing is attached yet, so there is no timer to run. Afterwards the timers move
    // first and routing then pages the step they reached.
    if (e.offset > 0) {
      EXPECT_EQ(advancePolicies(alert, now), e.moves);
    }
    PageTargets targets = route(alert, directory, now);
    ASSERT_EQ(alert.policies.size(), 1u);
    const ActivePolicy& p = alert.policies[0];
    EXPECT_EQ(p.step, e.step);
    EXPECT_EQ(p.round, e.round);
    EXPECT_EQ(p.done, e.done);
    EXPECT_EQ(p.recipients, Ids{e.paged});
    // route starts from empty targets, so a single entry means the previous step's person is no
    // longer paged.
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets.begin()->first, e.paged);
    EXPECT_EQ(targets.begin()->second, now);
    // A finished policy has no further timer, although its last step's person is still among the
    // targets.
    if (e.nextAt < 0) {
      EXPECT_FALSE(alert.policy_next_at);
    } else {
      EXPECT_EQ(alert.policy_next_at, t0 + seconds(e.nextAt));
    }
    EXPECT_FALSE(alert.coverage_gap);
  }
}

// Drives nextPolicyStep on a hand-built ActivePolicy, without alert or directory, so the counting
// is tested apart from who gets paged.
TEST(PolicyWalk, RepeatsCountExtraPasses) {
  for (std::int64_t repeats : {0, 1, 3}) {
    SCOPED_TRACE("repeats " + std::to_string(repeats));
    ActivePolicy p;
    p.policy = policy({step(60, {"usr_a"}), step(120, {"usr_b"})}, repeats);
    // The first wait must be seeded by hand, as attachPolicy is not involved here.
    p.next_at = t0 + seconds(60);
    int passes = 1;
    Time now = t0;
    while (!p.done) {
      // Jumping exactly to the due time keeps lateness out of the sum, so the elapsed time is just
      // the delays added up.
      now = p.next_at;
      nextPolicyStep(p, now);
      // A return to step 0 marks a new pass. The final move leaves the step at 1, so it adds none.
      if (!p.done && p.step == 0) ++passes;
    }
    EXPECT_EQ(passes, repeats + 1);
    EXPECT_EQ(p.step, 1);
    EXPECT_EQ(p.round, repeats);
    // Done after the last step's wait, keeping that step's end.
    EXPECT_EQ(p.next_at, now);
    // With repeats 1 the moves fall at 60, 180, 240 and 360 s, and 360 = 180 * 2.
    EXPECT_EQ(now, t0 + seconds(180 * (repeats + 1)));
  }
}

// sch_empty has nobody on call, so the walk goes to step 1 within the same routing. The skipped
// 300 s are not waited: the next time is t0 + 600, not t0 + 900.
TEST(PolicyTargets, StepsThatPageNobodyAreSkippedAtOnce) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {}, {"sch_empty"}), step(600, {"usr_b"})}, 0);
  Alert alert = firingAlert();
  PageTargets targets = route(alert, directory, t0);
  const ActivePolicy& p = alert.policies[0];
  EXPECT_EQ(p.step, 1);
  EXPECT_FALSE(p.done);
  EXPECT_EQ(p.recipients, Ids{"usr_b"});
  EXPECT_EQ(p.next_at, t0 + seconds(600));
  EXPECT_EQ(alert.policy_next_at, t0 + seconds(600));
  EXPECT_EQ(targets, (PageTargets{{"usr_b", t0}}));
}

// When no step finds anybody, one routing runs through all three passes and stops on the last step
// of round 2, without waiting out any delay.
TEST(PolicyTargets, NobodyAnywherePagesTheAdministrators) {
  FakeDirectory directory;
  directory.active.erase("usr_b");  // disabled, or a viewer
  directory.policies["pol_1"] = policy({step(300, {}, {"sch_empty"}), step(600, {"usr_b"})}, 2);
  Alert alert = firingAlert();
  PageTargets targets = route(alert, directory, t0);
  const ActivePolicy& p = alert.policies[0];
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.step, 1);
  EXPECT_EQ(p.round, 2);
  EXPECT_TRUE(p.recipients.empty());
  EXPECT_FALSE(alert.policy_next_at);
  EXPECT_TRUE(alert.coverage_gap);
  EXPECT_EQ(targets, (PageTargets{{"usr_admin1", t0}, {"usr_admin2", t0}}));

  // Routed again later: still nobody, still the administrators, now.
  targets = route(alert, directory, t0 + seconds(30));
  EXPECT_TRUE(alert.coverage_gap);
  EXPECT_EQ(targets.at("usr_admin1"), t0 + seconds(30));
}

// The policy is exhausted immediately, but the administrators are paged at its start, t0 + 3600,
// not at the routing time t0.
TEST(PolicyTargets, CoverageGapWaitsForTheEarliestPolicyStart) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {}, {"sch_empty"})}, 0);
  Alert alert = firingAlert();
  // Attached with the end of quiet hours as its start.
  attachPolicy(alert, "rule_1", "pol_1", t0 + seconds(3600), directory);
  PageTargets targets;
  policyTargets(alert, targets, t0, directory);
  EXPECT_TRUE(alert.coverage_gap);
  EXPECT_EQ(targets.at("usr_admin1"), t0 + seconds(3600));
}

// Three alerts show that the gap needs all of these: firing, a policy attached, and no target from
// elsewhere.
TEST(PolicyTargets, NoCoverageGapWhenSomebodyElseIsPagedOrTheAlertIsNotFiring) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {}, {"sch_empty"})}, 0);

  Alert alert = firingAlert();
  // usr_rule is not in the active set, yet stays a target and closes the gap: entries already
  // present are not filtered.
  PageTargets targets = route(alert, directory, t0, {{"usr_rule", t0}});
  EXPECT_FALSE(alert.coverage_gap);
  EXPECT_EQ(targets, (PageTargets{{"usr_rule", t0}}));

  Alert acked = firingAlert();
  acked.state = AlertState::Acknowledged;
  // Set beforehand to show that policyTargets clears a stale flag as well as raising a new one.
  acked.coverage_gap = true;  // left over from when it was firing
  targets = route(acked, directory, t0);
  EXPECT_FALSE(acked.coverage_gap);
  EXPECT_TRUE(targets.empty());

  Alert none = firingAlert();
  none.coverage_gap = true;
  targets.clear();
  policyTargets(none, targets, t0, directory);  // no policy attached
  EXPECT_FALSE(none.coverage_gap);
  EXPECT_TRUE(targets.empty());
}

// At t0 + 400 the first step is 100 s overdue, yet an acknowledged alert neither advances nor
// schedules a next time.
TEST(PolicyTargets, NotFiringKeepsTheStepAndSetsNoNextTime) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {"usr_a"}), step(600, {"usr_b"})}, 0);
  Alert alert = firingAlert();
  route(alert, directory, t0);
  alert.state = AlertState::Acknowledged;
  EXPECT_FALSE(advancePolicies(alert, t0 + seconds(400)));
  PageTargets targets = route(alert, directory, t0 + seconds(400));
  EXPECT_EQ(alert.policies[0].step, 0);
  EXPECT_FALSE(alert.policy_next_at);
}

// usr_a is named, usr_b comes through sch_b, and usr_s arrives both ways but appears once. usr_off
// and usr_viewer are absent from the active set, and sch_empty adds nobody.
TEST(StepPeople, ActiveUsersOnceAndSorted) {
  FakeDirectory directory;
  directory.schedules["sch_b"] = onCall({"usr_b"}, at("2026-01-01T00:00:00Z"));
  directory.schedules["sch_view"] = onCall({"usr_viewer"}, at("2026-01-01T00:00:00Z"));
  // usr_s is named directly and is also on call; usr_off is disabled.
  auto people = stepPeople(
      step(60, {"usr_s", "usr_off", "usr_a"}, {"sch_b", "sch_s", "sch_view", "sch_empty"}), t0,
      directory);
  EXPECT_EQ(people, (Ids{"usr_a", "usr_b", "usr_s"}));
  // A missing schedule makes the whole call throw; it is not treated as an empty one.
  EXPECT_THROW(stepPeople(step(60, {}, {"sch_gone"}), t0, directory), ApiError);
}

// For a person with two times the earlier wins: the policy's t0 + 900 replaces the rule's t0 +
// 2000, and later t0 beats t0 + 900.
TEST(PolicyTargets, PagesAtNotBeforeWhenLater) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {"usr_a"})}, 0);
  Alert alert = firingAlert();
  attachPolicy(alert, "rule_1", "pol_1", t0 + seconds(900), directory);
  PageTargets targets{{"usr_a", t0 + seconds(2000)}};
  policyTargets(alert, targets, t0, directory);
  EXPECT_EQ(targets.at("usr_a"), t0 + seconds(900));
  // The delay counts from the policy's start, not from the routing time: 900 + 300 = 1200.
  EXPECT_EQ(alert.policy_next_at, t0 + seconds(1200));
  // An earlier time already given by a rule is kept.
  targets = {{"usr_a", t0}};
  policyTargets(alert, targets, t0, directory);
  EXPECT_EQ(targets.at("usr_a"), t0);
}

TEST(AttachPolicy, OnlyOnTheFirstRoutingAndOncePerKey) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {"usr_a"})}, 0);
  directory.policies["pol_2"] = policy({step(60, {"usr_b"})}, 0);
  Alert alert = firingAlert();

  // An empty policy id is a no-op, not a failed lookup.
  attachPolicy(alert, "rule_1", "", t0, directory);
  EXPECT_TRUE(alert.policies.empty());
  attachPolicy(alert, "rule_1", "pol_1", t0, directory);
  // The key decides, not the policy id: a second policy under rule_1 is ignored and the first
  // stays.
  attachPolicy(alert, "rule_1", "pol_2", t0, directory);
  ASSERT_EQ(alert.policies.size(), 1u);
  // This refers into alert.policies, which the next attach can grow, so the later checks index the
  // container again.
  const ActivePolicy& p = alert.policies[0];
  EXPECT_EQ(p.key, "rule_1");
  EXPECT_EQ(p.policy, directory.policies["pol_1"]);
  EXPECT_EQ(p.step, 0);
  EXPECT_EQ(p.round, 0);
  EXPECT_EQ(p.not_before, t0);
  EXPECT_EQ(p.next_at, t0 + seconds(300));
  EXPECT_FALSE(p.done);
  // Attaching fixes times only. The people are worked out when policyTargets runs.
  EXPECT_TRUE(p.recipients.empty());

  attachPolicy(alert, "service:api", "pol_2", t0, directory);
  EXPECT_EQ(alert.policies.size(), 2u);

  alert.policy_initialized = true;
  // The key is new, but after the first routing no further policy is accepted.
  attachPolicy(alert, "rule_9", "pol_2", t0, directory);
  EXPECT_EQ(alert.policies.size(), 2u);

  // The alert keeps its copy when the record changes.
  directory.policies["pol_1"].steps[0].user_ids = {"usr_b"};
  PageTargets targets;
  policyTargets(alert, targets, t0, directory);
  EXPECT_EQ(alert.policies[0].recipients, Ids{"usr_a"});

  Alert other = firingAlert();
  try {
    attachPolicy(other, "rule_1", "pol_gone", t0, directory);
    ADD_FAILURE() << "attached a missing policy";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, 400);
    EXPECT_EQ(e.message, "Связанный объект не найден: policies");
  }
  // The failed lookup leaves the alert without a half-built entry.
  EXPECT_TRUE(other.policies.empty());
}

TEST(ResetPolicies, StartsAgainFromTheFirstStepAndPagesItAtOnce) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {"usr_a"}), step(600, {"usr_b"})}, 0);
  Alert alert = firingAlert();
  route(alert, directory, t0);
  // The first move is on time, making the next due at 300 + 600 = 900; the second then finishes
  // the walk, as there are no repeats.
  advancePolicies(alert, t0 + seconds(300));
  advancePolicies(alert, t0 + seconds(900));
  ASSERT_TRUE(alert.policies[0].done);

  // Acknowledged, then the acknowledgement expires an hour later.
  Time later = t0 + seconds(3600);
  resetPolicies(alert, later);
  const ActivePolicy& p = alert.policies[0];
  EXPECT_EQ(p.step, 0);
  EXPECT_EQ(p.round, 0);
  EXPECT_FALSE(p.done);
  EXPECT_EQ(p.not_before, later);
  EXPECT_EQ(p.next_at, later + seconds(300));
  // Reset clears the alert's timer; the routing below sets it again from the restarted step.
  EXPECT_FALSE(alert.policy_next_at);

  PageTargets targets = route(alert, directory, later);
  EXPECT_EQ(targets, (PageTargets{{"usr_a", later}}));
  EXPECT_EQ(alert.policy_next_at, later + seconds(300));
}

// The two policies keep separate clocks. At t0 + 100 the second, due at 60, moves, while the
// first, due at 300, stays.
TEST(AdvancePolicies, MovesEachDuePolicyOnce) {
  FakeDirectory directory;
  directory.policies["pol_1"] = policy({step(300, {"usr_a"}), step(600, {"usr_b"})}, 0);
  directory.policies["pol_2"] = policy({step(60, {"usr_b"}), step(60, {"usr_a"})}, 0);
  Alert alert = firingAlert();
  attachPolicy(alert, "rule_1", "pol_1", t0, directory);
  attachPolicy(alert, "rule_2", "pol_2", t0, directory);
  EXPECT_TRUE(advancePolicies(alert, t0 + seconds(100)));
  EXPECT_EQ(alert.policies[0].step, 0);
  EXPECT_EQ(alert.policies[1].step, 1);
  // Overdue by several steps: one step per call, timed from now.
  EXPECT_TRUE(advancePolicies(alert, t0 + seconds(10000)));
  // The late move starts the full 600 s wait at 10000, giving 10600, so an overdue policy does not
  // rush through its remaining steps.
  EXPECT_EQ(alert.policies[0].step, 1);
  EXPECT_EQ(alert.policies[0].next_at, t0 + seconds(10600));
  EXPECT_TRUE(alert.policies[1].done);
}

}  // namespace
}  // namespace ravenly
