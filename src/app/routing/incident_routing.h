#pragma once
// Incident routing: for one alert at one instant, who is paged and from
// when, and the alert's timing fields that drive the timers (reminders,
// escalation to backups, re-paging after an acknowledgement, the steps of
// attached escalation policies).
//
// The algorithm is pure over what it reads about the workspace
// (RoutingReads) and the instant it is given, so the same database state and
// the same instant always give the same result. IncidentRouter
// (incident_router.h) reads from the database inside the change's
// transaction.
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert.h"
#include "app/alerts/paging.h"
#include "app/escalation/policy_directory.h"
#include "app/routing/rule.h"
#include "core/time.h"

namespace ravenly {

// Backups are paged after this long when no matching rule sets a shorter
// acknowledgement timeout.
inline constexpr std::int64_t kDefaultEscalationSeconds = 86400;
// When no rule matches, everybody is paged and the backups (none) after this.
inline constexpr std::int64_t kFallbackEscalationSeconds = 300;
// Reminder period of a critical alert that no rule gives one.
inline constexpr std::int64_t kDefaultCriticalReminderSeconds = 180;

// What routing reads about the alert's workspace, besides the escalation
// policies, schedules and users of PolicyDirectory. Read fresh for every
// routing: nothing is cached between calls.
class RoutingReads : public PolicyDirectory {
 public:
  // Every rule of the workspace, oldest first (then by id), defaults applied.
  virtual const std::vector<Rule>& rules() = 0;

  // The policy id named by the workspace's service record called `service`;
  // empty when there is no such record or it names no policy.
  virtual std::string servicePolicy(std::string_view service) = 0;

  // The workspace's users that are not disabled and whose role is admin or
  // responder, sorted: who is paged when no rule matches.
  virtual std::vector<std::string> responders() = 0;
};

// Routes `alert` at `now`: evaluates every rule in order, attaches
// escalation policies on the first routing only, falls back to every
// responder when nothing matches, adds the backups of an escalated alert and
// the people of every policy's current step, and writes back the
// recipients, backups and timing fields. Returns the page targets.
// Throws the refusal of a missing policy or schedule record (ApiError 400
// "Связанный объект не найден: …") and whatever the reads throw.
PageTargets routeAlert(Alert& alert, Time now, RoutingReads& reads);

}  // namespace ravenly
