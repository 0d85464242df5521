#pragma once
// Escalation policies during routing: attaching a copy of a policy to an
// alert, and the people each attached policy pages now.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert.h"
#include "app/alerts/paging.h"
#include "app/escalation/policy_directory.h"
#include "core/time.h"

namespace ravenly {

// Attaches a copy of the policy record `policyId` under `key`, starting at
// `start`. Does nothing for an empty id, on an alert that has been routed
// before, or when a policy with this key is attached already. A missing
// record is the directory's refusal.
void attachPolicy(Alert& alert, std::string_view key, std::string_view policyId, Time start,
                  PolicyDirectory& directory);

// The people a step pages at `at`: its users, then the on-call user of each
// of its schedules, keeping only users who may be paged, each once, sorted.
std::vector<std::string> stepPeople(const EscalationStep& step, Time at,
                                    PolicyDirectory& directory);

// Adds the people of the current step of every attached policy to `targets`
// (skipping at once steps that page nobody), records them as the policy's
// recipients, and sets `policy_next_at` and `coverage_gap`. When policies
// are attached to a firing alert and `targets` ends up empty, the
// administrators are paged instead and the alert is flagged.
void policyTargets(Alert& alert, PageTargets& targets, Time now, PolicyDirectory& directory);

}  // namespace ravenly
