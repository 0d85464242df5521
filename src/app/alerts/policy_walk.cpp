#include "app/alerts/policy_walk.h"

#include <chrono>

namespace ravenly {

void nextPolicyStep(ActivePolicy& policy, Time now) {
  const auto& steps = policy.policy.steps;
  if (steps.empty()) {  // nothing to walk through: finished at once
    policy.done = true;
    return;
  }
  const auto last = static_cast<std::int64_t>(steps.size()) - 1;
  ++policy.step;
  if (policy.step > last) {
    if (policy.round < policy.policy.repeats) {
      ++policy.round;
      policy.step = 0;
    } else {
      policy.step = last;
      policy.done = true;
    }
  }
  if (policy.done) return;
  // A step index out of range can only come from a damaged document; the
  // checks above keep it in range from here on.
  if (policy.step < 0) policy.step = 0;
  policy.next_at =
      now + std::chrono::seconds(steps[static_cast<std::size_t>(policy.step)].delay_seconds);
}

bool advancePolicies(Alert& alert, Time now) {
  if (alert.state != AlertState::Firing) return false;
  bool moved = false;
  for (auto& policy : alert.policies) {
    if (policy.done || policy.next_at > now) continue;
    nextPolicyStep(policy, now);
    moved = true;
  }
  return moved;
}

void resetPolicies(Alert& alert, Time now) {
  for (auto& policy : alert.policies) {
    policy.step = 0;
    policy.round = 0;
    policy.done = false;
    policy.not_before = now;
    const auto& steps = policy.policy.steps;
    policy.next_at = steps.empty() ? now : now + std::chrono::seconds(steps.front().delay_seconds);
  }
  alert.policy_next_at.reset();
}

}  // namespace ravenly
