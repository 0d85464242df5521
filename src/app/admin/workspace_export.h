#pragma once
// The complete export of one workspace's data: what its administrators may
// take away, and nothing that could be used to act as someone (no password
// hashes, token digests, connector secrets, sessions, devices or pairing
// codes).
#include <string_view>

#include "core/json.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// Reads every section of the workspace's data in `tx`, each row as the JSON
// the database builds for it. The caller runs `tx` at repeatable read, so
// every section comes from one snapshot. Keys of the document in ascending
// order: alerts, audit, comments, exported_at, notification_contacts,
// operations, phone_notifications, rules, sources, timeline, users,
// version, workspace.
json::object exportWorkspace(db::Tx& tx, std::string_view workspaceId, Time exportedAt,
                             std::string_view version);

}  // namespace ravenly
