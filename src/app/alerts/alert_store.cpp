/*
 * Stores alerts and their history through SQL run on the connection or transaction the caller
 * passes; nothing commits here. For a change, alertRow flattens the document into columns,
 * saveAlert upserts them, and timeline builds an entry that recordTimeline inserts. The other
 * functions work on stored rows by SQL alone, without decoding a document or raising its revision.
 */
#include "app/alerts/alert_store.h"

#include <stdexcept>

#include "core/json.h"
#include "db/text_array.h"

namespace ravenly {
namespace {

// On a conflict only what may change is updated: the row keeps its
// workspace, source, fingerprint and creation time. The WHERE clause keeps
// a write from ever landing in another workspace's row; no row is then
// returned and saveAlert refuses.
constexpr std::string_view kSaveAlert = R"sql(
INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, data,
                    created_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9)
ON CONFLICT (id) DO UPDATE
   SET state = EXCLUDED.state, severity = EXCLUDED.severity, revision = EXCLUDED.revision,
       data = EXCLUDED.data, updated_at = now()
 WHERE alerts.workspace_id = EXCLUDED.workspace_id
RETURNING id)sql";

// `created_at` and `site` take the database's defaults.
constexpr std::string_view kInsertTimeline =
    RAVENLY_TIMELINE_INSERT "VALUES ($1, $2, $3, $4, $5, $6, $7)";

// `->>` gives SQL null for an absent key and for a JSON null alike; coalesce turns both into ''.
constexpr std::string_view kMergedInto =
    "SELECT coalesce(data ->> 'merged_into', '') FROM alerts WHERE id = $1";

// `||` replaces just these two top-level keys and keeps the rest of the document. The subselect
// takes the locks because an UPDATE alone locks rows in whatever order its plan visits them.
constexpr std::string_view kMarkForRecomputation = R"sql(
UPDATE alerts
   SET data = data || '{"reminder_configured":false,"ack_repage_configured":false}'::jsonb
 WHERE id IN (SELECT id FROM alerts
               WHERE workspace_id = $1 AND state <> 'resolved'
               ORDER BY id FOR UPDATE))sql";

// The age is measured from the start of the transaction: with 30 days, a row last updated 31 days
// ago qualifies and one of 29 days does not. A workspace without the setting yields a null
// interval, so its rows stay. The statement does not set `updated_at`, so blanking does not
// restart the metadata retention, and the last condition spares rows that are already blank a
// rewrite.
constexpr std::string_view kBlankExpiredBodies = R"sql(
UPDATE alerts a
   SET data = a.data || '{"description": "", "labels": {}}'::jsonb
  FROM workspaces w
 WHERE w.id = a.workspace_id
   AND a.workspace_id = $2 AND a.id = ANY($1::text[])
   AND a.state = 'resolved'
   AND a.updated_at < now() - make_interval(days => (w.settings ->> 'body_retention_days')::int)
   AND (coalesce(a.data ->> 'description', '') <> ''
        OR coalesce(a.data -> 'labels', '{}'::jsonb) <> '{}'::jsonb))sql";

// Here too a missing setting makes the comparison null, and nothing is deleted.
constexpr std::string_view kDeleteExpiredAlerts = R"sql(
DELETE FROM alerts a
 USING workspaces w
 WHERE w.id = a.workspace_id
   AND a.workspace_id = $2 AND a.id = ANY($1::text[])
   AND a.state = 'resolved'
   AND a.updated_at < now() - make_interval(days => (w.settings ->> 'metadata_retention_days')::int))sql";

}  // namespace

AlertRow alertRow(std::string_view workspaceId, const Alert& alert) {
  return AlertRow{
      .id = alert.id,
      .workspaceId = std::string(workspaceId),
      .sourceId = alert.source_id,
      .fingerprint = alert.fingerprint,
      .state = std::string(wireName(alert.state)),
      .severity = alert.severity,
      .revision = alert.revision,
      .data = json::serialize(encodeAlert(alert)),
      .createdAt = alert.created_at,
  };
}

void saveAlert(db::Tx& tx, std::string_view workspaceId, const Alert& alert) {
  AlertRow row = alertRow(workspaceId, alert);
  auto result = tx.exec(kSaveAlert, row.id, row.workspaceId, row.sourceId, row.fingerprint,
                        row.state, row.severity, row.revision, row.data, row.createdAt);
  // An insert and a permitted update each return one row, so an empty result means the WHERE
  // clause refused the write.
  if (result.empty()) {
    throw std::runtime_error("alert " + row.id + " belongs to another workspace");
  }
}

void timeline(db::Tx& tx, std::string_view workspaceId, std::string_view kind, const Alert& alert,
              std::string_view actor, std::string_view deviceId, std::string_view detail) {
  recordTimeline(tx, timelineEntry(workspaceId, kind, alert, actor, deviceId, detail));
}

void recordTimeline(db::Executor& db, const TimelineEntry& entry) {
  db.exec(kInsertTimeline, entry.workspaceId, entry.alertId, entry.kind, entry.actor,
          entry.deviceId, entry.revision, entry.detail);
}

std::string mergedInto(db::Executor& db, std::string_view alertId) {
  auto rows = db.exec(kMergedInto, alertId);
  return rows.empty() ? std::string() : rows.text(0, 0);
}

void markForRecomputation(db::Tx& tx, std::string_view workspaceId) {
  tx.exec(kMarkForRecomputation, workspaceId);
}

void blankExpiredBodies(db::Tx& tx, std::string_view workspaceId,
                        const std::vector<std::string>& alertIds) {
  // The ids are $1 and the workspace is $2, the reverse of the C++ parameters.
  tx.exec(kBlankExpiredBodies, db::textArray(alertIds), workspaceId);
}

void deleteExpiredAlerts(db::Tx& tx, std::string_view workspaceId,
                         const std::vector<std::string>& alertIds) {
  tx.exec(kDeleteExpiredAlerts, db::textArray(alertIds), workspaceId);
}

}  // namespace ravenly
