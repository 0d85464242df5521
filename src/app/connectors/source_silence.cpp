#include "app/connectors/source_silence.h"

#include "app/escalation/policy_walk.h"

namespace ravenly {

void closeSilence(SourceSilence& silence, std::string_view state, Time now) {
  silence.state = std::string(state);
  silence.last_checked_at = now;
  silence.check_after.reset();
  silence.last_error.clear();
}

void pageAgain(AlertEdit& e) {
  Alert& a = e.alert;
  a.state = std::string(alert_state::kFiring);
  a.snooze_until.reset();
  a.ack_deadline.reset();
  a.next_reminder_at.reset();
  a.escalate_at.reset();
  a.escalated = false;
  resetPolicies(a, e.now);
  e.route = true;
  e.page = Page::kTargets;
  e.sound = true;
}

}  // namespace ravenly
