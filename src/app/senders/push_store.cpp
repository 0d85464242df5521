#include "app/senders/push_store.h"

#include <algorithm>
#include <tuple>

#include "app/alerts/alert_store.h"

namespace ravenly {
namespace {

// The picked rows are locked with SKIP LOCKED, so parallel senders (other
// processes, other sites) take disjoint batches; the lease keeps them apart
// afterwards, while the push is in flight without any lock held.
constexpr std::string_view kClaimAPNs = R"sql(
WITH picked AS (
  SELECT d.id FROM deliveries d
    JOIN devices v ON v.id = d.device_id
    JOIN users u ON u.id = v.user_id
   WHERE v.mode = 'apns' AND v.push_token <> '' AND NOT v.revoked AND NOT u.disabled
     AND d.received_at IS NULL AND NOT d.superseded AND d.apns_accepted_at IS NULL
     AND d.attempts < 5 AND d.next_attempt <= now()
     AND (d.lease_until IS NULL OR d.lease_until < now())
   ORDER BY d.priority, d.created_at
   LIMIT $1
   FOR UPDATE OF d SKIP LOCKED)
UPDATE deliveries d
   SET lease_until = now() + interval '45 seconds', attempts = d.attempts + 1
  FROM picked
 WHERE d.id = picked.id
RETURNING d.id, d.workspace_id, d.alert_id, d.device_id, d.revision, d.priority, d.attempts,
          d.created_at)sql";

// FCM keeps waking the device until its receipt: no cap on attempts, and an
// accepted message does not end the sending.
constexpr std::string_view kClaimFCM = R"sql(
WITH picked AS (
  SELECT d.id FROM deliveries d
    JOIN devices v ON v.id = d.device_id
    JOIN users u ON u.id = v.user_id
   WHERE v.mode = 'fcm' AND v.push_token <> '' AND NOT v.revoked AND NOT u.disabled
     AND d.received_at IS NULL AND NOT d.superseded AND d.next_attempt <= now()
     AND (d.lease_until IS NULL OR d.lease_until < now())
   ORDER BY d.priority, d.created_at
   LIMIT $1
   FOR UPDATE OF d SKIP LOCKED)
UPDATE deliveries d
   SET lease_until = now() + interval '45 seconds', attempts = d.attempts + 1
  FROM picked
 WHERE d.id = picked.id
RETURNING d.id, d.workspace_id, d.alert_id, d.device_id, d.revision, d.priority, d.attempts,
          d.created_at)sql";

// Checked again right before the push: a receipt over the WebSocket, a
// newer revision, a revoked device or a disabled user since the claim means
// no push at all. The token is read afresh, as the device may have sent a
// new one.
constexpr std::string_view kAPNsTarget = R"sql(
SELECT v.push_token, d.payload FROM deliveries d
  JOIN devices v ON v.id = d.device_id
  JOIN users u ON u.id = v.user_id
 WHERE d.id = $1 AND NOT v.revoked AND NOT u.disabled AND v.push_token <> ''
   AND NOT d.superseded AND d.received_at IS NULL)sql";

constexpr std::string_view kFCMToken = R"sql(
SELECT v.push_token FROM deliveries d
  JOIN devices v ON v.id = d.device_id
 WHERE d.id = $1 AND NOT v.revoked AND v.push_token <> '' AND NOT d.superseded)sql";

// A receipt that arrived during the push keeps its status ("received" or
// "displayed").
constexpr std::string_view kWriteOutcome = R"sql(
UPDATE deliveries
   SET status = CASE WHEN received_at IS NULL THEN $2 ELSE status END,
       last_error = $3,
       apns_accepted_at = CASE WHEN $5::boolean THEN now() ELSE apns_accepted_at END,
       lease_until = NULL,
       next_attempt = now() + make_interval(secs => $4::bigint)
 WHERE id = $1 AND NOT superseded)sql";

}  // namespace

std::vector<PushJob> PushStore::claim(db::Executor& db, PushProvider provider, int limit) {
  auto jobs =
      db.exec(provider == PushProvider::APNs ? kClaimAPNs : kClaimFCM, limit).all<PushJob>();
  // UPDATE ... RETURNING does not keep the picking order.
  std::stable_sort(jobs.begin(), jobs.end(), [](const PushJob& a, const PushJob& b) {
    return std::tie(a.priority, a.createdAt) < std::tie(b.priority, b.createdAt);
  });
  return jobs;
}

std::optional<PushTarget> PushStore::apnsTarget(db::Executor& db, std::string_view deliveryId) {
  return db.exec(kAPNsTarget, deliveryId).optionalOne<PushTarget>();
}

std::optional<std::string> PushStore::fcmToken(db::Executor& db, std::string_view deliveryId) {
  auto rows = db.exec(kFCMToken, deliveryId);
  if (rows.empty()) return std::nullopt;
  return rows.text(0, 0);
}

void PushStore::writeOutcome(db::Executor& db, std::string_view deliveryId, std::string_view status,
                             std::string_view lastError, std::int64_t retryAfterSeconds,
                             bool apnsAccepted) {
  db.exec(kWriteOutcome, deliveryId, status, lastError, retryAfterSeconds, apnsAccepted);
}

void PushStore::timelineRow(db::Executor& db, const PushJob& job, std::string_view kind,
                            std::string_view actor, std::optional<std::int64_t> revision,
                            std::string_view detail) {
  recordTimeline(db, TimelineEntry{.workspaceId = job.workspaceId,
                                   .alertId = job.alertId,
                                   .kind = std::string(kind),
                                   .actor = std::string(actor),
                                   .deviceId = job.deviceId,
                                   .revision = revision,
                                   .detail = std::string(detail)});
}

}  // namespace ravenly
