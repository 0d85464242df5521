#pragma once
// The two steps through which every change of an alert is stored, inside the
// caller's transaction: saveAlert writes the document (the caller has already
// added one to its revision) and timeline appends the history entry.
#include <cstdint>
#include <string>
#include <string_view>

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
  std::string workspace_id;
  std::string source_id;
  std::string fingerprint;
  std::string state;
  std::string severity;
  std::int64_t revision = 0;
  std::string data;
  Time created_at{};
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

}  // namespace ravenly
