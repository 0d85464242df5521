#pragma once
// The `operations_records` table: the per-workspace write lock, reading one
// record, the list, the uniqueness checks and the revision-checked writes.
// Writes and the reads that validation depends on work inside the caller's
// transaction; the list is a single statement on any executor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/operations/ops_record.h"
#include "core/json.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// At most this many records are listed.
inline constexpr int kMaxOpsListed = 1000;

// Serialises all record writes of one workspace until the transaction ends.
void lockOperations(db::Tx& tx, std::string_view workspaceId);

// The stored document of one record, or nothing.
std::optional<json::value> opsRecordData(db::Tx& tx, std::string_view workspaceId,
                                         std::string_view kind, std::string_view id);

// Reads one record into `out`; a missing record is the 400 refusal
// "Связанный объект не найден: " followed by the kind.
template <class T>
void opsRecord(db::Tx& tx, std::string_view workspaceId, std::string_view kind, std::string_view id,
               T& out) {
  decodeOpsRecord(kind, opsRecordData(tx, workspaceId, kind, id), out);
}

// The workspace's records of `kind`, by name and then id; with an alert id,
// only those whose document names that alert.
std::vector<OpsRecord> listOpsRecords(db::Executor& db, std::string_view workspaceId,
                                      std::string_view kind,
                                      const std::optional<std::string>& alertId);

// Whether another record of the workspace would clash with `document`: a
// service of the same name, or a postmortem of the same alert. Always false
// for the other kinds. `id` is the record being saved (empty when new).
bool opsRecordClashes(db::Tx& tx, std::string_view workspaceId, std::string_view kind,
                      std::string_view id, const json::value& document);

// Inserts a new record with a fresh id and revision 1.
OpsRecord insertOpsRecord(db::Tx& tx, std::string_view workspaceId, std::string_view kind,
                          json::value document, Time now);

// Replaces the document of the record when its stored revision is still
// `revision`; returns the new revision, or nothing when the record is gone,
// of another kind or workspace, or was changed in between.
std::optional<std::int64_t> updateOpsRecord(db::Tx& tx, std::string_view workspaceId,
                                            std::string_view kind, std::string_view id,
                                            std::int64_t revision, const json::value& document,
                                            Time now);

}  // namespace ravenly
