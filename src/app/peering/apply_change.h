#pragma once
// Applying one replicated row change from another site (or one row of a
// snapshot) to this site's database, under the last-writer-wins register
// peer_versions. Generic over every replicated table, with two table rules:
// an incoming alert that collides with another open alert of the same
// fingerprint is merged (the one created first survives, on every site), and
// an incoming delivery for an alert merged away here arrives superseded.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert_changes.h"
#include "app/peering/journal.h"
#include "app/peering/tables.h"
#include "core/clock.h"
#include "core/json.h"
#include "db/transaction.h"

namespace ravenly {

struct ApplyOutcome {
  bool applied = false;
  // Non-empty: the change was skipped for good (unknown table, malformed
  // row, constraint violation); the caller counts it and goes on.
  std::string conflict;
};

// Applies `change` inside the open transaction `tx`, under a savepoint of its
// own so that a refused change leaves the rest of the page intact. With
// `nolog` the row gets its version register but no journal entry (snapshot
// copies). A change the register already supersedes is neither applied nor a
// conflict. An `op` of "D" deletes; anything else upserts. Database errors
// other than integrity violations are thrown and fail the caller's page.
//
// Without a savepoint (Guard::None) a page costs fewer round trips; a
// constraint violation then throws UnguardedConflict, the transaction is
// unusable, and the caller applies the page again with savepoints.
enum class Guard { Savepoint, None };
struct UnguardedConflict : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A merge of duplicate alerts goes through `changes`, paging nobody.
ApplyOutcome applyChange(db::Tx& tx, bool nolog, const PeerChange& change, AlertChanges& changes,
                         Guard guard = Guard::Savepoint);

// Inserts or updates `row` by its key: only the columns both this site and
// the row have are written, so sites at different schema versions keep
// replicating what they share.
void upsertRow(db::Tx& tx, const PeerTable& table, const json::object& row);

// The table's column names in column order, read once per process.
// Safe for concurrent use.
std::shared_ptr<const std::vector<std::string>> columns(db::Tx& tx, std::string_view table);

// Before an incoming alert row is stored: when another open alert with the
// same workspace, source and fingerprint exists here, decides which of the
// two survives. If the incoming one does, the local one is merged into it as
// a local change of this site and `reapply` restores the incoming change's
// capture settings; otherwise `row` is rewritten to arrive resolved and
// merged into the local alert.
void reconcileAlert(db::Tx& tx, json::object& row, const std::function<void()>& reapply,
                    AlertChanges& changes);

// Resolves the workspace's alert `loserId` as a duplicate of `survivorId`
// through the alert change pattern: the document is closed with
// merged_into as a new revision with a "merged" timeline entry, and its
// unreceived deliveries are superseded. Nobody is paged for it.
void mergeAlertInto(db::Tx& tx, std::string_view workspaceId, std::string_view loserId,
                    std::string_view survivorId, AlertChanges& changes);

// Before an incoming delivery row is stored: when its alert was merged away
// here and the delivery has not been received, it is rewritten to arrive
// superseded and silent.
void supersedeMergedDelivery(db::Tx& tx, json::object& row);

}  // namespace ravenly
