/*
 * Carries one change to an alert through a database transaction. Both change overloads, apply and
 * create differ in where the document comes from, whether the client's revision is checked and who
 * commits, but all end in run. There the caller's edit alters the document and records the steps
 * it wants in an AlertEdit, checkSteps rejects combinations that contradict each other, and run
 * carries out the rest. The edit and the later steps share one Alert by reference, so each step
 * sees what the earlier ones set.
 */
#include "app/alerts/alert_changes.h"

#include <stdexcept>

#include "app/alerts/alert_store.h"
#include "app/api/errors.h"
#include "core/text.h"

namespace ravenly {
namespace {

// Scoped by workspace, so an alert of another workspace is simply not found.
constexpr std::string_view kLockAlert = R"sql(
SELECT data FROM alerts WHERE id = $1 AND workspace_id = $2 FOR UPDATE)sql";

// The steps an edit asked for must make sense together; a mismatch is a
// fault in the calling code, found by its tests, never a user error.
void checkSteps(const AlertEdit& e, bool isNew) {
  if (isNew && e.write != Write::kNewRevision) {
    throw std::logic_error("a new alert is always stored as a new revision");
  }
  // Routing sets timing fields on the document: kTimelineOnly would not save them, and
  // kSameRevision would save them without a revision that tells clients to reload.
  if (e.write != Write::kNewRevision && (e.route || e.page != Page::kNobody)) {
    throw std::logic_error("only a new revision of an alert is routed or paged");
  }
  if (e.write == Write::kNothing && !e.timeline.empty()) {
    throw std::logic_error("an unchanged alert gets no timeline entry");
  }
}

PageTargets currentRecipients(const Alert& alert, Time now) {
  PageTargets out;
  for (const auto& user : alert.recipients) addTarget(out, user, now);
  if (!alert.assignee_id.empty()) addTarget(out, alert.assignee_id, now);
  return out;
}

}  // namespace

void AlertEdit::note(std::string_view kind, std::string_view actor, std::string_view deviceId,
                     std::string_view detail) {
  timeline.push_back(
      {std::string(kind), std::string(actor), std::string(deviceId), std::string(detail)});
}

const PageTargets& AlertEdit::routeNow() {
  // Replaces the targets whole, so anything a caller wants to add to them must be added after this
  // call, not before.
  targets = router_.route(tx, workspaceId, alert, now);
  if (alert.state == AlertState::Resolved) {
    for (auto& [user, at] : targets) at = now;
  }
  return targets;
}

void requireRevision(const Alert& alert, std::int64_t clientRevision) {
  // With the alert at revision 7, a client that sends 6 gets the 409, while 7 passes and so does
  // 0, which skips the check.
  if (clientRevision >= 1 && clientRevision != alert.revision) {
    throw ApiError(409, kMsgAlertChanged);
  }
}

std::optional<Alert> AlertChanges::lockAlert(db::Tx& tx, std::string_view workspaceId,
                                             std::string_view alertId) {
  // Such an id names no alert, and PostgreSQL could not even take it.
  if (!isStorableText(alertId)) return std::nullopt;
  // The row lock lasts until the transaction ends, so the revision read here cannot move before
  // the change is saved.
  auto rows = tx.exec(kLockAlert, alertId, workspaceId);
  if (rows.empty()) return std::nullopt;
  return decodeAlert(rows.json(0, 0));
}

ChangeResult AlertChanges::change(const Context& ctx, std::string_view workspaceId,
                                  std::string_view alertId, std::int64_t clientRevision,
                                  const AlertEditFn& edit) {
  db::Tx tx(pool_, ctx);
  ChangeResult result = change(tx, workspaceId, alertId, clientRevision, edit);
  // For kNothing the transaction ends uncommitted, so rows the edit wrote itself through its tx
  // are not kept either.
  if (result.written) tx.commit();
  return result;
}

ChangeResult AlertChanges::change(db::Tx& tx, std::string_view workspaceId,
                                  std::string_view alertId, std::int64_t clientRevision,
                                  const AlertEditFn& edit) {
  std::optional<Alert> alert = lockAlert(tx, workspaceId, alertId);
  if (!alert) throw ApiError(404, kMsgNotFound);
  requireRevision(*alert, clientRevision);
  return run(tx, workspaceId, *alert, false, edit);
}

ChangeResult AlertChanges::apply(db::Tx& tx, std::string_view workspaceId, Alert& alert,
                                 const AlertEditFn& edit) {
  return run(tx, workspaceId, alert, false, edit);
}

ChangeResult AlertChanges::create(db::Tx& tx, std::string_view workspaceId, Alert draft,
                                  const AlertEditFn& edit) {
  // Revision 0 matters because run adds one before saving, which makes the first stored revision
  // 1.
  if (draft.id.empty() || draft.revision != 0) {
    throw std::logic_error("a new alert needs a fresh id and revision 0");
  }
  return run(tx, workspaceId, draft, true, edit);
}

ChangeResult AlertChanges::run(db::Tx& tx, std::string_view workspaceId, Alert& alert, bool isNew,
                               const AlertEditFn& edit) {
  AlertEdit e(alert, clock_.now(), tx, std::string(workspaceId), router_);
  edit(e);
  checkSteps(e, isNew);
  // Nothing here undoes edits to the document, so an edit that chooses kNothing has to leave it
  // untouched for the result to match what is stored.
  if (e.write == Write::kNothing) return {.alert = alert, .written = false, .paged = {}};

  // Raised before routing, saving and paging, so that the stored document, its timeline entries
  // and its pages all carry the same new revision.
  if (e.write == Write::kNewRevision) ++alert.revision;
  if (e.route) e.routeNow();
  PageTargets recipients;
  if (e.page == Page::kTargets) recipients = e.targets;
  // Read after routing, which may have changed who the recipients are.
  if (e.page == Page::kCurrentRecipients) recipients = currentRecipients(alert, e.now);

  // Under kTimelineOnly, field changes the edit made to the document are not stored.
  if (e.write != Write::kTimelineOnly) saveAlert(tx, workspaceId, alert);
  for (const auto& n : e.timeline) {
    timeline(tx, workspaceId, n.kind, alert, n.actor, n.deviceId, n.detail);
  }
  if (e.page != Page::kNobody) {
    if (!pager_) throw std::logic_error("alert change asks for a page, but no pager is wired in");
    pager_->enqueue(tx, workspaceId, PageRequest{recipients, e.sound, e.reminder, e.now}, alert);
  }
  // The recipients are moved out only now, after the pager has been given them.
  return {.alert = alert, .written = true, .paged = std::move(recipients)};
}

}  // namespace ravenly
