#include "app/incidents/incident_action.h"

#include <chrono>

#include "app/alerts/timeline_entry.h"
#include "app/api/errors.h"
#include "app/escalation/policy_walk.h"
#include "app/incidents/incident_store.h"

namespace ravenly {
namespace {

constexpr std::string_view kAssign = "assign";

bool silenceActive(const Alert& alert) {
  return alert.source_silence && alert.source_silence->state == silence_state::kActive;
}

// Returns the timeline detail of the action.
std::string acknowledge(AlertEdit& e, const Caller& caller) {
  Alert& a = e.alert;
  a.state = std::string(alert_state::kAcknowledged);
  a.acked_at = e.now;
  a.acked_by = caller.userId;
  a.acked_name = caller.name;
  if (!a.first_acked_at) {
    a.first_acked_at = e.now;
    a.first_acked_by = caller.userId;
    a.first_acked_name = caller.name;
  }
  a.snooze_until.reset();
  a.escalate_at.reset();
  if (a.assignee_id.empty()) a.assignee_id = caller.userId;
  // Routing sets the acknowledgement deadline; who is paged stays as it was:
  // the devices learn the new state, nobody is paged anew.
  e.route = true;
  e.page = Page::kCurrentRecipients;
  return "ack";
}

std::string snooze(AlertEdit& e, std::int64_t minutes) {
  if (minutes < kMinSnoozeMinutes || minutes > kMaxSnoozeMinutes) {
    throw ApiError(400, kMsgSnoozeBounds);
  }
  Alert& a = e.alert;
  a.state = std::string(alert_state::kSnoozed);
  a.snooze_until = e.now + std::chrono::minutes(minutes);
  // A running acknowledgement is kept on record, but its deadline no longer
  // applies: the pause decides when paging resumes.
  a.escalate_at.reset();
  a.ack_deadline.reset();
  e.page = Page::kCurrentRecipients;
  return "local pause: " + std::to_string(minutes) + " minutes";
}

std::string resume(AlertEdit& e) {
  Alert& a = e.alert;
  if (a.state != alert_state::kSnoozed) throw ApiError(409, kMsgPauseNotActive);
  a.state = std::string(alert_state::kFiring);
  a.snooze_until.reset();
  a.next_reminder_at.reset();
  a.ack_deadline.reset();
  a.acked_by.clear();
  a.acked_name.clear();
  a.acked_at.reset();
  a.escalate_at.reset();
  a.escalated = false;
  resetPolicies(a, e.now);
  // Paging starts over: whoever routing picks now hears it again.
  e.route = true;
  e.page = Page::kTargets;
  e.sound = true;
  return "local pause cancelled; paging restarted";
}

std::string assign(AlertEdit& e, const std::string& assignee) {
  if (!assignee.empty() && !IncidentStore::assignable(e.tx, e.workspaceId, assignee)) {
    throw ApiError(400, kMsgAssigneeUnavailable);
  }
  e.alert.assignee_id = assignee;
  e.page = Page::kCurrentRecipients;
  return "assign";
}

}  // namespace

void performAction(AlertEdit& e, const ActionRequest& request, const Caller& caller) {
  Alert& a = e.alert;
  if (a.state == alert_state::kResolved) throw ApiError(409, kMsgAlertClosed);
  // While the source's Alertmanager holds a silence for this alert, the
  // silence decides when it pages; only responsibility may change meanwhile.
  if (request.action != kAssign && silenceActive(a)) throw ApiError(409, kMsgSilenceActive);

  std::string detail;
  if (request.action == "ack") {
    if (a.state == alert_state::kAcknowledged) {
      e.write = Write::kNothing;  // a repeat (a second tap, a retried request)
      return;
    }
    detail = acknowledge(e, caller);
  } else if (request.action == "snooze") {
    detail = snooze(e, request.minutes);
  } else if (request.action == "resume") {
    detail = resume(e);
  } else if (request.action == kAssign) {
    detail = assign(e, request.assignee_id);
  } else if (request.action == "resolve") {
    throw ApiError(409, kMsgResolveRefused);
  } else {
    throw ApiError(400, kMsgUnknownAction);
  }

  // Reminders and escalation steps run only while an alert is firing.
  if (a.state != alert_state::kFiring) {
    a.policy_next_at.reset();
    a.next_reminder_at.reset();
  }
  e.note(timeline_kind::kActed, caller.name, caller.deviceId, detail);
}

}  // namespace ravenly
