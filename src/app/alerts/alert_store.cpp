#include "app/alerts/alert_store.h"

#include <stdexcept>

#include "core/json.h"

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
constexpr std::string_view kInsertTimeline = R"sql(
INSERT INTO timeline (workspace_id, alert_id, kind, actor, device_id, revision, detail)
VALUES ($1, $2, $3, $4, $5, $6, $7))sql";

}  // namespace

AlertRow alertRow(std::string_view workspaceId, const Alert& alert) {
  return AlertRow{
      .id = alert.id,
      .workspace_id = std::string(workspaceId),
      .source_id = alert.source_id,
      .fingerprint = alert.fingerprint,
      .state = std::string(wireName(alert.state)),
      .severity = alert.severity,
      .revision = alert.revision,
      .data = json::serialize(encodeAlert(alert)),
      .created_at = alert.created_at,
  };
}

void saveAlert(db::Tx& tx, std::string_view workspaceId, const Alert& alert) {
  AlertRow row = alertRow(workspaceId, alert);
  auto result = tx.exec(kSaveAlert, row.id, row.workspace_id, row.source_id, row.fingerprint,
                        row.state, row.severity, row.revision, row.data, row.created_at);
  if (result.empty()) {
    throw std::runtime_error("alert " + row.id + " belongs to another workspace");
  }
}

void timeline(db::Tx& tx, std::string_view workspaceId, std::string_view kind, const Alert& alert,
              std::string_view actor, std::string_view deviceId, std::string_view detail) {
  TimelineEntry entry = timelineEntry(workspaceId, kind, alert, actor, deviceId, detail);
  tx.exec(kInsertTimeline, entry.workspace_id, entry.alert_id, entry.kind, entry.actor,
          entry.device_id, entry.revision, entry.detail);
}

}  // namespace ravenly
