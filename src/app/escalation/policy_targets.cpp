/*
 * Freezes a copy of an escalation policy into an alert and works out whom each copy pages now.
 * attachPolicy runs first and fills alert.policies; policyTargets then walks that list, asks
 * stepPeople for the people of the current step and moves past empty steps with nextPolicyStep.
 * Results land in both the shared targets and the alert itself.
 */
#include "app/escalation/policy_targets.h"

#include <algorithm>
#include <chrono>

#include "app/alerts/policy_walk.h"
#include "app/schedules/on_call.h"

namespace ravenly {
namespace {

// Needs at least one step: with none, `last` would be -1 and the clamp bounds would cross.
// policyTargets skips such policies before calling.
const EscalationStep& currentStep(const ActivePolicy& policy) {
  const auto& steps = policy.policy.steps;
  auto last = static_cast<std::int64_t>(steps.size()) - 1;
  // Out of range only in a damaged document; the nearest step is the best guess.
  return steps[static_cast<std::size_t>(std::clamp<std::int64_t>(policy.step, 0, last))];
}

}  // namespace

void attachPolicy(Alert& alert, std::string_view key, std::string_view policyId, Time start,
                  PolicyDirectory& directory) {
  if (policyId.empty() || alert.policy_initialized) return;
  for (const auto& attached : alert.policies) {
    if (attached.key == key) return;
  }
  ActivePolicy active;
  active.key = std::string(key);
  active.policy = directory.policy(policyId);
  active.not_before = start;
  // next_at is when the first step's delay runs out: start 12:00 with delay_seconds 300 gives
  // 12:05.
  active.next_at = active.policy.steps.empty()
                       ? start
                       : start + std::chrono::seconds(active.policy.steps.front().delay_seconds);
  alert.policies.push_back(std::move(active));
}

std::vector<std::string> stepPeople(const EscalationStep& step, Time at,
                                    PolicyDirectory& directory) {
  std::vector<std::string> candidates = step.user_ids;
  for (const auto& scheduleId : step.schedule_ids) {
    std::string onCall = onCallAt(at, directory.schedule(scheduleId));
    if (!onCall.empty()) candidates.push_back(std::move(onCall));
  }
  if (candidates.empty()) return {};
  std::vector<std::string> people = directory.pageable(candidates);
  // std::unique drops only neighbouring duplicates, so the sort must come first. Duplicates arise
  // when a step names a user who is also on call.
  std::sort(people.begin(), people.end());
  people.erase(std::unique(people.begin(), people.end()), people.end());
  return people;
}

void policyTargets(Alert& alert, PageTargets& targets, Time now, PolicyDirectory& directory) {
  const bool firing = alert.state == AlertState::Firing;
  alert.policy_next_at.reset();
  for (auto& policy : alert.policies) {
    if (policy.policy.steps.empty()) continue;
    // A policy that starts later is resolved for its start, so on-call lookups use the shift of
    // that moment.
    Time at = std::max(policy.not_before, now);
    std::vector<std::string> people = stepPeople(currentStep(policy), at, directory);
    // Steps that would page nobody are passed at once; every move either
    // advances the step or finishes the policy, so this ends.
    while (people.empty() && !policy.done) {
      nextPolicyStep(policy, at);
      people = stepPeople(currentStep(policy), at, directory);
    }
    for (const auto& person : people) addTarget(targets, person, at);
    policy.recipients = std::move(people);
    // The alert keeps the earliest next_at among unfinished policies; when not firing it stays
    // reset.
    if (firing && !policy.done &&
        (!alert.policy_next_at || policy.next_at < *alert.policy_next_at)) {
      alert.policy_next_at = policy.next_at;
    }
  }

  alert.coverage_gap = false;
  if (alert.policies.empty() || !targets.empty() || !firing) return;
  Time earliest = alert.policies.front().not_before;
  for (const auto& policy : alert.policies) earliest = std::min(earliest, policy.not_before);
  // Administrators are paged no sooner than the first policy would have started.
  Time at = std::max(earliest, now);
  for (const auto& admin : directory.administrators()) addTarget(targets, admin, at);
  alert.coverage_gap = true;
}

}  // namespace ravenly
