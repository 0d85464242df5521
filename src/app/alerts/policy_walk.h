#pragma once
// How an attached escalation policy moves through its steps over time. Pure:
// the current instant is always passed in.
#include "app/alerts/alert.h"
#include "core/time.h"

namespace ravenly {

// Moves to the next step; after the last step starts the next round while
// rounds remain, else stays on the last step and is done. Unless done, the
// new step ends `delay_seconds` after `now`; a finished policy keeps its
// last `next_at`.
void nextPolicyStep(ActivePolicy& policy, Time now);

// Moves on every policy of a firing alert that is not done and whose step
// has ended by `now`. Returns whether any moved. A policy moves only while
// its alert is firing, so other alerts are left as they are.
bool advancePolicies(Alert& alert, Time now);

// Starts every attached policy again from its first step at `now` (reopen,
// severity upgrade, resume, end of a pause or of an acknowledgement).
// Routing sets `policy_next_at` again.
void resetPolicies(Alert& alert, Time now);

}  // namespace ravenly
