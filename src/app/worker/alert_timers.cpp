#include "app/worker/alert_timers.h"

#include <boost/describe.hpp>
#include <chrono>
#include <exception>

#include "app/alerts/alert.h"
#include "app/alerts/alert_lifecycle.h"
#include "app/alerts/policy_walk.h"
#include "app/alerts/timeline_entry.h"
#include "core/json.h"
#include "core/log.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

// When an alert is due, for each of the two kinds of candidates. Flags
// absent from a document count as false; times compare with the database's
// own clock.
#define RAVENLY_FIRING_OR_SNOOZED_DUE                                         \
  "((state = 'snoozed'"                                                       \
  "  AND coalesce(data -> 'source_silence' ->> 'state', '') <> 'active'"      \
  "  AND (data ->> 'snooze_until')::timestamptz <= now())"                    \
  " OR (state = 'firing'"                                                     \
  "  AND (NOT coalesce(data -> 'reminder_configured' = 'true'::jsonb, false)" \
  "    OR (data ->> 'next_reminder_at')::timestamptz <= now()"                \
  "    OR (data ->> 'policy_next_at')::timestamptz <= now()"                  \
  "    OR ((data ->> 'escalate_at')::timestamptz <= now()"                    \
  "        AND NOT coalesce(data -> 'escalated' = 'true'::jsonb, false)))))"
#define RAVENLY_ACKNOWLEDGED_DUE                                          \
  "(NOT coalesce(data -> 'ack_repage_configured' = 'true'::jsonb, false)" \
  " OR (data ->> 'ack_deadline')::timestamptz <= now())"

// The oldest due alerts. Each branch is written for one of the two partial
// indexes on (updated_at, id) — firing and snoozed alerts, and acknowledged
// ones — so the planner walks each index in order and stops once it has
// enough due rows instead of sorting every open alert.
constexpr std::string_view kDueAlerts =
    "SELECT id FROM ("
    " (SELECT id, updated_at FROM alerts"
    "   WHERE state IN ('firing', 'snoozed') AND " RAVENLY_FIRING_OR_SNOOZED_DUE
    "   ORDER BY updated_at, id LIMIT $1)"
    " UNION ALL"
    " (SELECT id, updated_at FROM alerts"
    "   WHERE state = 'acknowledged' AND " RAVENLY_ACKNOWLEDGED_DUE
    "   ORDER BY updated_at, id LIMIT $1)"
    ") due ORDER BY updated_at, id LIMIT $1";

// One listed alert, locked, when it is still due: another writer may have
// moved it on since it was listed. One that a writer holds is left alone
// rather than waited for.
constexpr std::string_view kLockDueAlert =
    "SELECT workspace_id, data FROM alerts"
    " WHERE id = $1"
    "   AND ((state IN ('firing', 'snoozed') AND " RAVENLY_FIRING_OR_SNOOZED_DUE
    ")"
    "     OR (state = 'acknowledged' AND " RAVENLY_ACKNOWLEDGED_DUE
    "))"
    " FOR UPDATE SKIP LOCKED";

struct DueAlertRow {
  std::string workspaceId;
  boost::json::value data;
};
BOOST_DESCRIBE_STRUCT(DueAlertRow, (), (workspaceId, data))

#undef RAVENLY_FIRING_OR_SNOOZED_DUE
#undef RAVENLY_ACKNOWLEDGED_DUE

bool reached(const std::optional<Time>& at, Time now) { return at && *at <= now; }

// Moves one due alert on; the edit of the alert change pattern.
void moveOn(AlertEdit& e) {
  Alert& a = e.alert;
  const Time now = e.now;

  const bool pauseOver = a.state == AlertState::Snoozed;
  const bool acknowledged = a.state == AlertState::Acknowledged;
  const bool repageStale = acknowledged && !a.ack_repage_configured;
  const bool ackExpired = acknowledged && a.ack_repage_configured && reached(a.ack_deadline, now);

  std::string_view kind = timeline_kind::kReminderPolicyUpdated;
  std::string detail = kTimerDetail;

  if (pauseOver) {
    resume(a, now);
    kind = timeline_kind::kSnoozeExpired;
  }

  std::string acknowledger;
  if (ackExpired) {
    acknowledger = a.acked_by;
    detail = ackExpiredDetail(a.ack_repage_seconds);
    expireAcknowledgement(a, now);
    kind = timeline_kind::kAckTimeout;
  } else if (repageStale) {
    kind = timeline_kind::kAckPolicyUpdated;
    detail = kAckPolicyUpdatedDetail;
  }

  bool policyAdvanced = false;
  if (a.state == AlertState::Firing) policyAdvanced = advancePolicies(a, now);

  // Routing also recomputes the reminder, re-page and escalation settings.
  e.routeNow();

  if (ackExpired) {
    // Whoever acknowledged and the assignee hear that nobody dealt with it.
    if (!acknowledger.empty()) addTarget(e.targets, acknowledger, now);
    if (!a.assignee_id.empty()) addTarget(e.targets, a.assignee_id, now);
    a.recipients.clear();
    for (const auto& [user, at] : e.targets) a.recipients.push_back(user);  // sorted: a map
  }

  const bool reminderDue = reached(a.next_reminder_at, now);
  const bool escalationDue = reached(a.escalate_at, now) && !a.escalated;

  if (escalationDue) {
    escalateToBackups(a);
    e.routeNow();  // an escalated alert's backups are among the targets
    kind = timeline_kind::kEscalated;
  }
  if (reminderDue) {
    remind(a, now);
    if (!escalationDue) kind = timeline_kind::kReminder;
  }
  if (policyAdvanced) kind = timeline_kind::kPolicyEscalated;

  e.write = Write::kNewRevision;
  e.page = Page::kTargets;
  e.sound = pauseOver || ackExpired || reminderDue || escalationDue || policyAdvanced;
  e.reminder = reminderDue;
  e.note(kind, "system", "", detail);
}

}  // namespace

std::string ackExpiredDetail(std::int64_t repageSeconds) {
  return "ACK истёк через " + std::to_string(repageSeconds) +
         " секунд; пейдж и эскалация запущены заново";
}

std::string_view AlertTimers::candidateQuery() { return kDueAlerts; }

std::vector<std::string> AlertTimers::dueAlerts(const Context& ctx, int limit) {
  db::Autocommit db(pool_, ctx);
  auto rows = db.exec(kDueAlerts, limit);
  std::vector<std::string> ids;
  ids.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) ids.push_back(rows.text(i, 0));
  return ids;
}

bool AlertTimers::handle(const Context& ctx, const std::string& alertId) {
  db::Tx tx(pool_, ctx);
  auto row = tx.exec(kLockDueAlert, alertId).optionalOne<DueAlertRow>();
  if (!row) return false;  // rolled back: nothing was touched
  Alert alert = decodeAlert(row->data);
  changes_.apply(tx, row->workspaceId, alert, moveOn);
  tx.commit();
  return true;
}

bool AlertTimers::tickAlertTimer(const Context& ctx) {
  for (const auto& id : dueAlerts(ctx, kAlertsPerCall)) {
    if (handle(ctx, id)) return true;
  }
  return false;
}

void AlertTimers::tickEscalations(const Context& ctx) {
  std::exception_ptr first;
  for (const auto& id : dueAlerts(ctx, kAlertsPerCall)) {
    if (ctx.done()) {
      if (!first) first = std::make_exception_ptr(ContextError(ctx.reason()));
      break;
    }
    try {
      handle(ctx, id);
    } catch (const std::exception& e) {
      // Its transaction is rolled back and the alert stays due for the next
      // cycle; this call goes on with the others.
      log::error("alert timer failed", {{"alert", id}, {"error", e.what()}});
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace ravenly
