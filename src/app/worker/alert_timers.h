#pragma once
// The alert timers: open alerts whose time has come (a pause ends, an
// acknowledgement expires, a reminder or an escalation-policy step is due,
// backups are to be paged) or whose settings were marked for recomputation
// after a rule change, each moved on in a transaction of its own through
// the alert change pattern.
//
// Due conditions compare with the database's now(); tests make an alert due
// by moving its stored times into the past and run one iteration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert_changes.h"
#include "core/clock.h"
#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

// The timeline detail of an expired acknowledgement, with its re-page period.
std::string ackExpiredDetail(std::int64_t repageSeconds);
inline constexpr const char* kAckPolicyUpdatedDetail = "Настройки срока ACK обновлены";
inline constexpr const char* kTimerDetail = "Server ACK policy timer";

class AlertTimers {
 public:
  // Alerts handled per call at most; the rest wait for the next cycle.
  static constexpr int kAlertsPerCall = 50;

  AlertTimers(db::Pool& pool, AlertChanges& changes) : pool_(pool), changes_(changes) {}

  // Handles the due alerts, oldest update first, at most kAlertsPerCall, each
  // in a transaction of its own. The due alerts are listed once per call
  // (one walk over the open alerts, not one per alert) and each is locked and
  // checked again before it is handled; one that another writer holds, or
  // that is no longer due, is left for a later cycle. An alert whose
  // handling fails is rolled back and logged, and the call goes on with the
  // others, so one alert that cannot be routed (a schedule it names was
  // deleted) does not hold up every other alert's timers; the first failure
  // is rethrown once the call is over. Ends early, with a ContextError, when
  // `ctx` ends.
  void tickEscalations(const Context& ctx);

  // Handles one due alert, the oldest that can be taken, in one
  // transaction; false when none was due. On a failure nothing is stored and
  // the error propagates.
  bool tickAlertTimer(const Context& ctx);

  // The statement that lists due alerts ($1: how many at most), for showing
  // its plan.
  static std::string_view candidateQuery();

 private:
  std::vector<std::string> dueAlerts(const Context& ctx, int limit);
  // Locks the alert when it is still due and moves it on; false when another
  // writer holds it or it is no longer due.
  bool handle(const Context& ctx, const std::string& alertId);

  db::Pool& pool_;
  AlertChanges& changes_;
};

}  // namespace ravenly
