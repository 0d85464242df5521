#include "app/delivery/delivery_store.h"

#include "app/delivery/delivery_signal.h"
#include "db/text_array.h"

namespace ravenly {
namespace {

// The alert's earlier deliveries are read once per device that has any (the
// unique index on alert, device, revision serves the scan). A device is kept
// when its user is a recipient ($3, the user ids) or it already
// had a delivery of the alert, superseded and received ones included. A
// reminder's `payload.reminder` is the only reminder mark; anything but JSON
// true counts as no reminder.
constexpr std::string_view kTargets = R"sql(
WITH involved AS (
  SELECT device_id,
         bool_or(NOT superseded AND received_at IS NULL AND audible
                 AND ((payload -> 'reminder') IS DISTINCT FROM 'true'::jsonb
                      OR $4::boolean)) AS carry
    FROM deliveries
   WHERE alert_id = $2 AND workspace_id = $1
   GROUP BY device_id)
SELECT d.id AS device_id, d.user_id, COALESCE(i.carry, false) AS audible_carry
  FROM devices d
  JOIN users u ON u.id = d.user_id
  LEFT JOIN involved i ON i.device_id = d.id
 WHERE d.workspace_id = $1 AND NOT d.revoked AND NOT u.disabled
   AND (i.device_id IS NOT NULL
        OR d.user_id = ANY($3::text[])))sql";

// The sub-statements share one snapshot: the supersede never sees the rows
// inserted beside it, so the new deliveries stay live. A row of the same
// revision is neither superseded nor inserted again (DO NOTHING): a repeated
// enqueue of one revision (a retry, or a replicated row from another site)
// must not leave the device without a live delivery of it. The superseded
// payload says `audible` false so a late reader never sounds it; the
// `audible` column keeps its value.
constexpr std::string_view kSupersedeAndInsert = R"sql(
WITH incoming AS (
  SELECT * FROM jsonb_to_recordset($5::jsonb)
    AS r(id text, device_id text, payload jsonb, audible boolean, next_attempt timestamptz)),
superseded AS (
  UPDATE deliveries
     SET superseded = true, status = 'superseded',
         payload = payload || '{"superseded":true,"audible":false}'::jsonb
   WHERE alert_id = $2 AND workspace_id = $1
     AND device_id IN (SELECT device_id FROM incoming)
     AND revision <> $3 AND received_at IS NULL AND NOT superseded)
INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, payload,
                        audible, next_attempt)
SELECT id, $1, $2, device_id, $3, $4, payload, audible, next_attempt FROM incoming
ON CONFLICT DO NOTHING)sql";

constexpr std::string_view kSupersedeUnreceived = R"sql(
UPDATE deliveries
   SET superseded = true, status = 'superseded',
       payload = payload || '{"superseded":true,"audible":false}'::jsonb
 WHERE alert_id = $1 AND received_at IS NULL AND NOT superseded)sql";

// One notification per payload; identical ones within a transaction are
// delivered once.
constexpr std::string_view kNotify = R"sql(
SELECT pg_notify($1, p) FROM unnest($2::text[]) AS p)sql";

}  // namespace

std::vector<DeliveryTarget> DeliveryStore::targets(db::Tx& tx, std::string_view workspaceId,
                                                   std::string_view alertId,
                                                   const std::vector<std::string>& recipientUserIds,
                                                   bool remindersRepeat) {
  return tx.exec(kTargets, workspaceId, alertId, db::textArray(recipientUserIds), remindersRepeat)
      .all<DeliveryTarget>();
}

void DeliveryStore::supersedeAndInsert(db::Tx& tx, std::string_view workspaceId,
                                       std::string_view alertId, std::int64_t revision,
                                       int priority, std::vector<NewDelivery> rows) {
  if (rows.empty()) return;
  json::array incoming;
  incoming.reserve(rows.size());
  for (auto& row : rows) {
    incoming.emplace_back(json::object{{"id", row.id},
                                       {"device_id", row.deviceId},
                                       {"payload", std::move(row.payload)},
                                       {"audible", row.audible},
                                       {"next_attempt", formatTime(row.nextAttempt)}});
  }
  tx.exec(kSupersedeAndInsert, workspaceId, alertId, static_cast<long long>(revision), priority,
          json::value(std::move(incoming)));
}

void DeliveryStore::supersedeUnreceived(db::Executor& db, std::string_view alertId) {
  db.exec(kSupersedeUnreceived, alertId);
}

void DeliveryStore::notifyDue(db::Tx& tx, std::string_view origin,
                              const std::vector<std::string>& deviceIds) {
  std::vector<std::string> payloads = wakePayloads(origin, deviceIds);
  if (payloads.empty()) return;
  tx.exec(kNotify, kDeliveryChannel, db::textArray(payloads));
}

}  // namespace ravenly
