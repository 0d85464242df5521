#include "app/incidents/incident_action.h"

#include <chrono>

#include "app/alerts/alert_lifecycle.h"
#include "app/alerts/timeline_entry.h"
#include "app/api/errors.h"
#include "app/incidents/incident_store.h"

namespace ravenly {
namespace {

constexpr std::string_view kAssign = "assign";

bool silenceActive(const Alert& alert) {
  return alert.source_silence && alert.source_silence->state == silence_state::kActive;
}

// Each returns the timeline detail of the action.
std::string acknowledgeAction(AlertEdit& e, const Caller& caller) {
  acknowledge(e.alert, e.now, caller.userId, caller.name);
  // Routing sets the acknowledgement deadline; who is paged stays as it was:
  // the devices learn the new state, nobody is paged anew.
  e.route = true;
  e.page = Page::kCurrentRecipients;
  return "ack";
}

std::string snoozeAction(AlertEdit& e, std::int64_t minutes) {
  if (minutes < kMinSnoozeMinutes || minutes > kMaxSnoozeMinutes) {
    throw ApiError(400, kMsgSnoozeBounds);
  }
  snooze(e.alert, e.now + std::chrono::minutes(minutes));
  e.page = Page::kCurrentRecipients;
  return "local pause: " + std::to_string(minutes) + " minutes";
}

std::string resumeAction(AlertEdit& e) {
  if (e.alert.state != AlertState::Snoozed) throw ApiError(409, kMsgPauseNotActive);
  resume(e.alert, e.now);
  // Paging starts over: whoever routing picks now hears it again.
  e.route = true;
  e.page = Page::kTargets;
  e.sound = true;
  return "local pause cancelled; paging restarted";
}

std::string assignAction(AlertEdit& e, const std::string& assignee) {
  if (!assignee.empty() && !IncidentStore::assignable(e.tx, e.workspaceId, assignee)) {
    throw ApiError(400, kMsgAssigneeUnavailable);
  }
  assign(e.alert, assignee);
  e.page = Page::kCurrentRecipients;
  return "assign";
}

}  // namespace

void performAction(AlertEdit& e, const ActionRequest& request, const Caller& caller) {
  const Alert& a = e.alert;
  if (a.state == AlertState::Resolved) throw ApiError(409, kMsgAlertClosed);
  // While the source's Alertmanager holds a silence for this alert, the
  // silence decides when it pages; only responsibility may change meanwhile.
  if (request.action != kAssign && silenceActive(a)) throw ApiError(409, kMsgSilenceActive);

  std::string detail;
  if (request.action == "ack") {
    if (a.state == AlertState::Acknowledged) {
      e.write = Write::kNothing;  // a repeat (a second tap, a retried request)
      return;
    }
    detail = acknowledgeAction(e, caller);
  } else if (request.action == "snooze") {
    detail = snoozeAction(e, request.minutes);
  } else if (request.action == "resume") {
    detail = resumeAction(e);
  } else if (request.action == kAssign) {
    detail = assignAction(e, request.assignee_id);
  } else if (request.action == "resolve") {
    throw ApiError(409, kMsgResolveRefused);
  } else {
    throw ApiError(400, kMsgUnknownAction);
  }

  e.note(timeline_kind::kActed, caller.name, caller.deviceId, detail);
}

}  // namespace ravenly
