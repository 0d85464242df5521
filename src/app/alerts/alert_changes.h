#pragma once
// The one way an alert changes. Every writer (event acceptance, incident
// actions, comments, alert timers, source silences, peer merges) goes
// through AlertChanges, which runs the same steps in one transaction:
//
//   1. lock the alert row (SELECT … FOR UPDATE, scoped by workspace), or
//      take the row the caller has already locked, or a brand-new alert;
//   2. check the revision the client saw, when it sent one;
//   3. run the caller's edit, which changes the document and says which of
//      the following steps this change needs;
//   4. revision + 1;
//   5. route, when asked (the AlertRouter sets the timing fields and says
//      who is paged, and from when);
//   6. saveAlert;
//   7. the caller's timeline entries;
//   8. enqueue, when asked, with the pages the caller asked for;
//   9. commit (or leave the commit to the caller that owns the transaction).
//
// Any failure ends the change before commit; the transaction rolls back, so
// no half-made change, timeline entry or delivery is ever stored.
//
// Which steps each caller asks for:
//
//   caller                       route  page                         sound
//   new alert, re-fire, reopen,  yes    routed targets               new, reopened, upgraded
//     resolve (intake)                                               or interrupted and firing
//   stale event (intake)         —      — (timeline only, revision kept)
//   acknowledge                  yes    current recipients+assignee  no
//   snooze, assign               no     current recipients+assignee  no
//   resume                       yes    routed targets               yes
//   comment                      —      — (timeline only, revision kept)
//   alert timers                 yes*   routed targets (+ the        when something was due;
//                                       acknowledger on expiry)      reminder flag set
//   silence created              no     current recipients+assignee  no
//   silence cancelled or         yes    routed targets               yes
//     expired, alert pages again
//   silence check, problem gone  yes    routed targets (due now)     no
//   silence check bookkeeping    —      — (saved, revision kept)
//   silence cancelled by a       no     nobody                       —
//     change at the source
//   peer merge                   no     nobody                       —
//
//   * the timers route from inside their edit (routeNow), as often as they
//     need: again after an escalation, so that the backups are paged.
//
// Intake (under the source's advisory lock), timers, silence checks and peer
// merges already hold their transaction and the row: they call apply() or
// create() inside it. Requests that act on one alert call change(), which
// opens and commits its own transaction, or the overload that works inside
// the caller's (to add an audit row before the commit).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert.h"
#include "app/alerts/paging.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/time.h"
#include "db/pool.h"
#include "db/transaction.h"

namespace ravenly {

inline constexpr const char* kMsgAlertChanged = "Алерт изменился. Обновите карточку";

// What is stored for a change.
enum class Write {
  kNewRevision,   // a change clients see: revision + 1, saved, timeline written
  kSameRevision,  // bookkeeping clients need not reload for (silence check times):
                  // saved and timeline written, revision kept; nothing routed or paged
  kTimelineOnly,  // the document stays as it is; only the timeline entries are added
                  // (a stale event, a comment)
  kNothing,       // nothing at all (an acknowledgement of an acknowledged alert)
};

// Who is paged once the change is stored.
enum class Page {
  kNobody,             // nothing is queued
  kTargets,            // AlertEdit::targets: what routing returned, as the caller left it
  kCurrentRecipients,  // the alert's recipients and its assignee, all at now
};

// One timeline entry; an empty device id is stored as null.
struct TimelineNote {
  std::string kind;
  std::string actor;
  std::string deviceId;
  std::string detail;
};

// The caller's view of one change in progress: the locked document, the
// instant of the change, the transaction (for writes of its own such as
// audit rows or event records), and the steps it asks for. The edit sets
// the fields below; their defaults store a new revision and do nothing else.
class AlertEdit {
 public:
  Alert& alert;
  const Time now;
  db::Tx& tx;
  const std::string workspaceId;

  Write write = Write::kNewRevision;
  bool route = false;  // route once the edit is done (step 5)
  Page page = Page::kNobody;
  bool sound = false;
  std::optional<bool> reminder;  // only the alert timers set it
  std::vector<TimelineNote> timeline;
  // The pages routing returned (routeNow or `route`), which the caller may
  // add to before they are queued.
  PageTargets targets;

  void note(std::string_view kind, std::string_view actor, std::string_view deviceId,
            std::string_view detail);

  // Routes the alert at this point of the edit and makes the result the
  // targets; for a caller whose later decisions depend on routing (the
  // timers decide on reminders and escalation from the routed fields, and
  // route again after an escalation). A resolved alert's targets are all
  // due at now: quiet hours hold back pages, not the news that a problem is
  // over.
  const PageTargets& routeNow();

  AlertEdit(Alert& alert, Time now, db::Tx& tx, std::string workspaceId, AlertRouter& router)
      : alert(alert), now(now), tx(tx), workspaceId(std::move(workspaceId)), router_(router) {}

 private:
  AlertRouter& router_;
};

// The caller's change: edits the document and fills in the steps. Throwing
// (an ApiError for a refusal) ends the change with nothing stored.
using AlertEditFn = std::function<void(AlertEdit&)>;

struct ChangeResult {
  Alert alert;           // as stored, or as found when nothing was written
  bool written = false;  // false only for Write::kNothing
  PageTargets paged;     // the recipients handed to the pager (empty when nobody was paged)
};

// Refuses with 409 "Алерт изменился. Обновите карточку" when the client
// sent the revision it saw (1 or more) and the alert has moved on since;
// 0 or less means the client sent none. For callers that check other
// conditions first (source silences check the silence before the revision).
void requireRevision(const Alert& alert, std::int64_t clientRevision);

class AlertChanges {
 public:
  // `pager` may be null until the delivery queue is wired in; a change that
  // asks for a page then fails (and rolls back) rather than lose the page.
  AlertChanges(db::Pool& pool, AlertRouter& router, Pager* pager, const Clock& clock)
      : pool_(pool), router_(router), pager_(pager), clock_(clock) {}

  // Locks the alert `alertId` of the workspace in a transaction of its own,
  // checks `clientRevision` (requireRevision), runs the edit and the steps
  // it asks for, and commits. Throws ApiError 404 "Не найдено" when the
  // workspace has no such alert.
  ChangeResult change(const Context& ctx, std::string_view workspaceId, std::string_view alertId,
                      std::int64_t clientRevision, const AlertEditFn& edit);

  // The same inside the caller's transaction, which the caller commits
  // (after adding its own rows, such as the audit row of an action).
  ChangeResult change(db::Tx& tx, std::string_view workspaceId, std::string_view alertId,
                      std::int64_t clientRevision, const AlertEditFn& edit);

  // REQUIRES: the caller holds the row of `alert` locked in `tx` (FOR
  // UPDATE, SKIP LOCKED, or under the source's advisory lock). Runs the edit
  // and its steps on the caller's document, which ends up as stored; the
  // caller commits. On a failure the document may be half edited and the
  // caller's transaction must be rolled back.
  ChangeResult apply(db::Tx& tx, std::string_view workspaceId, Alert& alert,
                     const AlertEditFn& edit);

  // A brand-new alert (intake opens one): `draft` has a fresh id and
  // revision 0; the edit completes it and it is stored as revision 1 with
  // the steps the edit asks for. The caller commits.
  ChangeResult create(db::Tx& tx, std::string_view workspaceId, Alert draft,
                      const AlertEditFn& edit);

  // Reads and locks the alert `alertId` of the workspace (FOR UPDATE);
  // nothing when there is none. For callers that lock before deciding what
  // to change (comments lock the alert before storing theirs).
  static std::optional<Alert> lockAlert(db::Tx& tx, std::string_view workspaceId,
                                        std::string_view alertId);

  const Clock& clock() const { return clock_; }

 private:
  ChangeResult run(db::Tx& tx, std::string_view workspaceId, Alert& alert, bool isNew,
                   const AlertEditFn& edit);

  db::Pool& pool_;
  AlertRouter& router_;
  Pager* pager_;
  const Clock& clock_;
};

}  // namespace ravenly
