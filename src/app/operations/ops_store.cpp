#include "app/operations/ops_store.h"

#include "core/ids.h"
#include "core/text.h"
#include "db/locks.h"

namespace ravenly {
namespace {

constexpr std::string_view kLockOperations =
    "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))";

constexpr std::string_view kSelectRecordData = R"sql(
SELECT data FROM operations_records
 WHERE workspace_id = $1 AND kind = $2 AND id = $3)sql";

// An absent alert id ($3 null) lists every record of the kind.
constexpr std::string_view kListRecords = R"sql(
SELECT id, kind, revision, data, updated_at FROM operations_records
 WHERE workspace_id = $1 AND kind = $2
   AND ($3::text IS NULL OR data->>'alert_id' = $3)
 ORDER BY data->>'name', id
 LIMIT $4)sql";

// Services are found by name during routing, and an incident has at most one
// postmortem; the record being saved never clashes with itself.
constexpr std::string_view kServiceNameTaken = R"sql(
SELECT 1 FROM operations_records
 WHERE workspace_id = $1 AND kind = 'services' AND id <> $2 AND data->>'name' = $3
 LIMIT 1)sql";

constexpr std::string_view kPostmortemAlertTaken = R"sql(
SELECT 1 FROM operations_records
 WHERE workspace_id = $1 AND kind = 'postmortems' AND id <> $2 AND data->>'alert_id' = $3
 LIMIT 1)sql";

constexpr std::string_view kInsertRecord = R"sql(
INSERT INTO operations_records (id, workspace_id, kind, revision, data, updated_at)
VALUES ($1, $2, $3, 1, $4, $5))sql";

// The revision check and the write are one statement, so a concurrent
// writer's change is never overwritten unseen.
constexpr std::string_view kUpdateRecord = R"sql(
UPDATE operations_records
   SET data = $5, updated_at = $6, revision = revision + 1
 WHERE id = $1 AND workspace_id = $2 AND kind = $3 AND revision = $4
RETURNING revision)sql";

std::string documentText(const json::value& document, std::string_view key) {
  if (!document.is_object()) return {};
  const json::value* v = document.get_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

void lockOperations(db::Tx& tx, std::string_view workspaceId) {
  tx.exec(kLockOperations, workspaceId, db::kOperationsLockSeed);
}

std::optional<json::value> opsRecordData(db::Tx& tx, std::string_view workspaceId,
                                         std::string_view kind, std::string_view id) {
  // No record has such an id, and the text could not be compared uncut.
  if (!isStorableText(id)) return std::nullopt;
  auto rows = tx.exec(kSelectRecordData, workspaceId, kind, id);
  if (rows.empty()) return std::nullopt;
  return rows.json(0, 0);
}

std::vector<OpsRecord> listOpsRecords(db::Executor& db, std::string_view workspaceId,
                                      std::string_view kind,
                                      const std::optional<std::string>& alertId) {
  // Stored documents hold only storable text, so no record names such an alert.
  if (alertId && !isStorableText(*alertId)) return {};
  return db.exec(kListRecords, workspaceId, kind, alertId, kMaxOpsListed).all<OpsRecord>();
}

bool opsRecordClashes(db::Tx& tx, std::string_view workspaceId, std::string_view kind,
                      std::string_view id, const json::value& document) {
  // An id that no record can have excludes nothing (no record's id is empty).
  if (!isStorableText(id)) id = {};
  if (kind == ops_kind::kServices) {
    return !tx.exec(kServiceNameTaken, workspaceId, id, documentText(document, "name")).empty();
  }
  if (kind == ops_kind::kPostmortems) {
    return !tx.exec(kPostmortemAlertTaken, workspaceId, id, documentText(document, "alert_id"))
                .empty();
  }
  return false;
}

OpsRecord insertOpsRecord(db::Tx& tx, std::string_view workspaceId, std::string_view kind,
                          json::value document, Time now) {
  OpsRecord record{.id = newID("ops_"),
                   .kind = std::string(kind),
                   .revision = 1,
                   .data = std::move(document),
                   .updated_at = now};
  tx.exec(kInsertRecord, record.id, workspaceId, kind, record.data, now);
  return record;
}

std::optional<std::int64_t> updateOpsRecord(db::Tx& tx, std::string_view workspaceId,
                                            std::string_view kind, std::string_view id,
                                            std::int64_t revision, const json::value& document,
                                            Time now) {
  if (!isStorableText(id)) return std::nullopt;  // names no record
  auto rows = tx.exec(kUpdateRecord, id, workspaceId, kind, revision, document, now);
  if (rows.empty()) return std::nullopt;
  return rows.int64(0, 0);
}

}  // namespace ravenly
