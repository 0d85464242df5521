#pragma once
// The two steps through which every change of an alert is stored, inside the
// caller's transaction: saveAlert writes the document (the caller has already
// added one to its revision) and timeline appends the history entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert.h"
#include "app/alerts/timeline_entry.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// The `alerts` row of a document: the columns that mirror document fields
// (`state`, `severity`, `revision`) always equal them, and `data` is the
// document as stored (encodeAlert, serialised).
struct AlertRow {
  std::string id;
  std::string workspaceId;
  std::string sourceId;
  std::string fingerprint;
  std::string state;
  std::string severity;
  std::int64_t revision = 0;
  std::string data;
  Time createdAt{};
};

AlertRow alertRow(std::string_view workspaceId, const Alert& alert);

// Inserts the alert, or updates the document and its mirror columns (and
// `updated_at`) of the existing row with the same id; `created_at` stays.
// The revision is written as it is. Throws db::Error on a database failure
// (a second open alert for the same source and fingerprint is a unique
// violation), and std::runtime_error when a row with this id belongs to
// another workspace (left untouched).
void saveAlert(db::Tx& tx, std::string_view workspaceId, const Alert& alert);

// Appends one history entry for the alert at its current revision; an empty
// device id is stored as null. Throws db::Error on a database failure.
void timeline(db::Tx& tx, std::string_view workspaceId, std::string_view kind, const Alert& alert,
              std::string_view actor, std::string_view deviceId, std::string_view detail);

// Appends one history entry that records something about the alert other
// than a change of its document: a delivery handed over, a push provider's
// answer, a text or a call. Throws db::Error on a database failure.
void recordTimeline(db::Executor& db, const TimelineEntry& entry);

// The head of a statement that writes history entries from the rows it
// selects, for stores that record an entry in the same round trip as what
// it records (a claim of deliveries, a receipt): follow it with a SELECT of
// workspace_id, alert_id, kind, actor, device_id, revision and detail. A
// literal, so that the statement stays compile-time text. The database
// fills in `created_at` and `site`.
#define RAVENLY_TIMELINE_INSERT \
  "INSERT INTO timeline (workspace_id, alert_id, kind, actor, device_id, revision, detail) "

// The alert `alertId` was merged into: the survivor's id, or "" when it was
// not merged or does not exist.
std::string mergedInto(db::Executor& db, std::string_view alertId);

// The timers recompute the reminder and re-page settings of every open alert
// of the workspace at their next pass, as after a change of the routing
// rules. Only those two flags of the documents change: nothing a client
// shows has changed yet, so the revision stays. The rows are locked in id
// order, so two such marks of one workspace never wait for each other in a
// circle.
void markForRecomputation(db::Tx& tx, std::string_view workspaceId);

// Of the alerts `alertIds` of the workspace, those
// resolved longer ago than the workspace's body retention lose their
// description and labels; the rest are left alone, the revision too. Each
// alert is checked again here, so one reopened since the caller read it is
// not touched.
void blankExpiredBodies(db::Tx& tx, std::string_view workspaceId,
                        const std::vector<std::string>& alertIds);

// Of the alerts `alertIds` of the workspace, those resolved longer ago than
// the workspace's metadata retention are deleted, with everything that
// belongs to them by reference; each is checked again here.
void deleteExpiredAlerts(db::Tx& tx, std::string_view workspaceId,
                         const std::vector<std::string>& alertIds);

}  // namespace ravenly
