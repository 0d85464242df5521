/*
 * Moves rows of the deliveries table through hand-over and receipt with single SQL statements, so
 * a row and its timeline entry change together. A claim pushes next_attempt forward, and the row
 * comes due again until received_at is set or it is superseded. Receipts need an order: lock the
 * row, mark it received, then mark it displayed, all in one transaction. No state is kept in
 * memory; the batched checks take lists of ids and answer with the subset that qualifies.
 */
#include "app/delivery/channel_store.h"

#include "app/alerts/alert_store.h"
#include "app/alerts/timeline_entry.h"
#include "app/delivery/delivery.h"
#include "db/text_array.h"

namespace ravenly {
namespace {

constexpr std::string_view kHandOverDetail = "Payload handed to connection; receipt pending";
constexpr std::string_view kReceiptActor = "device";
constexpr std::string_view kReceiptDetail = "Client receipt";

// The subquery matches the partial index deliveries_current_pending (device,
// priority, creation over unreceived, unsuperseded rows). UPDATE … RETURNING
// promises no order, so the claimed rows are put back in queue order.
constexpr std::string_view kClaim = R"sql(
WITH picked AS (
  SELECT id FROM deliveries
   WHERE device_id = $1 AND workspace_id = $2
     AND received_at IS NULL AND NOT superseded AND next_attempt <= now()
   ORDER BY priority, created_at, revision
   LIMIT $3
   FOR UPDATE SKIP LOCKED),
claimed AS (
  UPDATE deliveries d
     SET status = $4, attempts = d.attempts + 1, next_attempt = now() + interval '15 seconds'
    FROM picked
   WHERE d.id = picked.id
  RETURNING d.payload, d.alert_id, d.revision, d.attempts, d.priority, d.created_at),
first_hand_over AS (
  )sql" RAVENLY_TIMELINE_INSERT R"sql(
  SELECT $2, alert_id, $5, $6, $1, revision, $7 FROM claimed WHERE attempts = 1)
SELECT payload, alert_id, revision, attempts FROM claimed
 ORDER BY priority, created_at, revision)sql";

constexpr std::string_view kMarkSeen =
    "UPDATE devices SET last_seen = now() WHERE id = $1 AND workspace_id = $2";

// The same conditions as authenticating one session, for a whole list.
constexpr std::string_view kLiveSessions = R"sql(
SELECT s.token_hash
  FROM sessions s
  JOIN users u ON u.id = s.user_id
  LEFT JOIN devices d ON d.id = s.device_id
 WHERE s.token_hash = ANY($1::text[])
   AND s.expires_at > now()
   AND NOT u.disabled
   AND (s.device_id IS NULL OR d.revoked = false))sql";

// One probe of deliveries_current_pending per device.
constexpr std::string_view kDueDevices = R"sql(
SELECT c.id
  FROM unnest($1::text[]) AS c(id)
 WHERE EXISTS (SELECT 1 FROM deliveries d
                WHERE d.device_id = c.id AND d.received_at IS NULL AND NOT d.superseded
                  AND d.next_attempt <= now()))sql";

// Matches by id alone, with no workspace condition, because one list may span the devices of
// several workspaces.
constexpr std::string_view kMarkAllSeen = R"sql(
UPDATE devices SET last_seen = now()
 WHERE id = ANY($1::text[]))sql";

// A superseded payload already says so; the columns are the truth either way.
constexpr std::string_view kFind = R"sql(
SELECT payload || jsonb_build_object('superseded', superseded,
                                     'audible', audible AND NOT superseded)
  FROM deliveries
 WHERE id = $1 AND workspace_id = $2 AND device_id = $3)sql";

// The timestamps come back as booleans, so the caller can tell which receipts are already stamped.
// The parameter order is id, device, workspace, unlike kFind, which takes the workspace second.
constexpr std::string_view kLockForReceipt = R"sql(
SELECT alert_id, revision, received_at IS NOT NULL AS received,
       displayed_at IS NOT NULL AS displayed
  FROM deliveries
 WHERE id = $1 AND device_id = $2 AND workspace_id = $3
   FOR UPDATE)sql";

// Each receipt stamps its column once and writes its timeline entry in the
// same statement. "received" also clears a push provider's last error.
constexpr std::string_view kMarkReceived = R"sql(
WITH stamped AS (
  UPDATE deliveries SET received_at = now(), status = $2, last_error = ''
   WHERE id = $1 AND received_at IS NULL
  RETURNING workspace_id, alert_id, device_id, revision)
)sql" RAVENLY_TIMELINE_INSERT R"sql(
SELECT workspace_id, alert_id, $2, $3, device_id, revision, $4 FROM stamped)sql";

// Matches nothing until received_at is set, so a displayed receipt that comes first changes no row
// and writes no entry.
constexpr std::string_view kMarkDisplayed = R"sql(
WITH stamped AS (
  UPDATE deliveries SET displayed_at = now(), status = $2
   WHERE id = $1 AND received_at IS NOT NULL AND displayed_at IS NULL
  RETURNING workspace_id, alert_id, device_id, revision)
)sql" RAVENLY_TIMELINE_INSERT R"sql(
SELECT workspace_id, alert_id, $2, $3, device_id, revision, $4 FROM stamped)sql";

// Collects column 0 as a set for membership tests; row order is lost and repeated values collapse
// into one.
std::unordered_set<std::string> firstColumn(const db::Result& rows) {
  std::unordered_set<std::string> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int i = 0; i < rows.rows(); ++i) out.insert(rows.text(i, 0));
  return out;
}

}  // namespace

// The row locks last only as long as the statement; after that the moved next_attempt keeps other
// claims off the row. The attempt count is read after the increment: a row at 0 becomes 1 and gets
// its timeline entry, while the next claim makes it 2 and writes none. PostgreSQL runs that insert
// although the final SELECT does not read from it.
std::vector<ClaimedDelivery> ChannelStore::claim(db::Executor& db, std::string_view workspaceId,
                                                 std::string_view deviceId,
                                                 std::string_view channel) {
  return db
      .exec(kClaim, deviceId, workspaceId, kClaimLimit, delivery_status::kDispatched,
            timeline_kind::kDispatched, channel, kHandOverDetail)
      .all<ClaimedDelivery>();
}

void ChannelStore::markSeen(db::Executor& db, std::string_view workspaceId,
                            std::string_view deviceId) {
  db.exec(kMarkSeen, deviceId, workspaceId);
}

// A hash missing from the result no longer authenticates. Sessions without a device pass the
// device condition through the LEFT JOIN.
std::unordered_set<std::string> ChannelStore::liveSessions(
    db::Executor& db, const std::vector<std::string>& tokenHashes) {
  if (tokenHashes.empty()) return {};
  return firstColumn(db.exec(kLiveSessions, db::textArray(tokenHashes)));
}

std::unordered_set<std::string> ChannelStore::dueDevices(
    db::Executor& db, const std::vector<std::string>& deviceIds) {
  // An empty list has an empty answer, so the query is spared.
  if (deviceIds.empty()) return {};
  return firstColumn(db.exec(kDueDevices, db::textArray(deviceIds)));
}

void ChannelStore::markSeen(db::Executor& db, const std::vector<std::string>& deviceIds) {
  if (deviceIds.empty()) return;
  db.exec(kMarkAllSeen, db::textArray(deviceIds));
}

// In the merge the row's values win over the payload's keys: a payload with audible true on a
// superseded row comes back with audible false.
std::optional<json::value> ChannelStore::find(db::Executor& db, std::string_view workspaceId,
                                              std::string_view deviceId, std::string_view id) {
  auto rows = db.exec(kFind, id, workspaceId, deviceId);
  if (rows.empty()) return std::nullopt;
  return rows.json(0, 0);
}

// Needs a transaction because the lock must outlast this call: it holds the row from reading its
// state until the receipt is stamped and committed.
std::optional<ReceiptTarget> ChannelStore::lockForReceipt(db::Tx& tx, std::string_view workspaceId,
                                                          std::string_view deviceId,
                                                          std::string_view id) {
  return tx.exec(kLockForReceipt, id, deviceId, workspaceId).optionalOne<ReceiptTarget>();
}

// Finds the row by id alone, so device and workspace must already have been checked through
// lockForReceipt. The status value also serves as the kind of the timeline entry. A repeat stamps
// no row and therefore adds no entry.
void ChannelStore::markReceived(db::Tx& tx, std::string_view id) {
  tx.exec(kMarkReceived, id, delivery_status::kReceived, kReceiptActor, kReceiptDetail);
}

void ChannelStore::markDisplayed(db::Tx& tx, std::string_view id) {
  tx.exec(kMarkDisplayed, id, delivery_status::kDisplayed, kReceiptActor, kReceiptDetail);
}

}  // namespace ravenly
