/*
 * Computes a workspace's operational figures with four SQL statements and packs them into one
 * WorkspaceMetrics. The first three aggregate incidents, deliveries and critical incidents into
 * one row apiece, which passes through a private struct; the last lists the busiest sources. The
 * arithmetic is done in the database, so no incident is loaded here. The statements run one after
 * another on the caller's executor, and the figures are sure to agree with each other only when
 * that executor holds a single snapshot.
 */
#include "app/admin/metrics_store.h"

#include "app/alerts/alert_keys.h"

namespace ravenly {
namespace {

// Counts, events and acknowledgement speed. The first acknowledgement is
// `first_acked_at`, or `acked_at` for documents from before the first one
// was kept apart (a JSON null in either means never). Not clamped: a
// negative value shows a clock problem instead of hiding it. The
// document's keys: count, first_acked_at, acked_at.
constexpr std::string_view kIncidentFigures = R"sql(
WITH a AS (
  SELECT a.state, a.severity, a.created_at,
         coalesce((a.data ->> $2::text)::bigint, 0) AS events,
         CASE WHEN a.data ? $3::text THEN (a.data ->> $3::text)::timestamptz
              ELSE (a.data ->> $4::text)::timestamptz END AS first_ack
    FROM alerts a
   WHERE a.workspace_id = $1
)
SELECT count(*) FILTER (WHERE state <> 'resolved') AS active,
       count(*) FILTER (WHERE state = 'firing') AS unacked,
       count(*) FILTER (WHERE state = 'firing' AND severity = 'critical') AS critical,
       count(*) FILTER (WHERE state = 'resolved') AS resolved,
       coalesce(sum(events), 0)::bigint AS total_events,
       coalesce(sum(events - 1), 0)::bigint AS suppressed_repeats,
       percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM first_ack - created_at)::float8)
         AS median_ack_seconds,
       percentile_cont(0.95) WITHIN GROUP (ORDER BY extract(epoch FROM first_ack - created_at)::float8)
         AS p95_ack_seconds
  FROM a)sql";

// Critical incidents against their policy time: acknowledged in time and
// actually received on some device in time; never acknowledged and past
// it; and how long the first dispatch took. The document's keys:
// first_acked_at, acked_at, ack_policy_seconds.
constexpr std::string_view kCriticalFigures = R"sql(
WITH c AS (
  SELECT a.id, a.created_at,
         CASE WHEN a.data ? $4::text THEN (a.data ->> $4::text)::timestamptz
              ELSE (a.data ->> $5::text)::timestamptz END AS first_ack,
         a.created_at + make_interval(secs => CASE
           WHEN coalesce((a.data ->> $6::text)::bigint, 0) <> 0
           THEN (a.data ->> $6::text)::bigint
           ELSE $3 END) AS due
    FROM alerts a
   WHERE a.workspace_id = $1 AND a.severity = 'critical'
),
judged AS (
  SELECT c.*,
         EXISTS (SELECT 1 FROM deliveries d
                  WHERE d.workspace_id = $1 AND d.alert_id = c.id
                    AND d.received_at <= c.due) AS received_in_time,
         (SELECT min(t.created_at) FROM timeline t
           WHERE t.workspace_id = $1 AND t.alert_id = c.id
             AND t.kind = 'dispatched') AS first_dispatch
    FROM c
)
SELECT count(*) AS critical_total,
       count(*) FILTER (WHERE first_ack <= due AND received_in_time) AS critical_within_policy,
       count(*) FILTER (WHERE first_ack IS NULL AND due < $2) AS critical_overdue,
       percentile_cont(0.95) WITHIN GROUP (
         ORDER BY extract(epoch FROM first_dispatch - created_at)::float8) AS p95_dispatch_seconds
  FROM judged)sql";

// Receipt time runs from the creation of the delivery row, not of the incident. percentile_cont
// skips nulls, so deliveries without a receipt do not count as slow ones. Superseded rows stay out
// of the pending and failed counts but still feed the percentiles. A row with an error and no
// receipt is counted as both pending and failed.
constexpr std::string_view kDeliveryFigures = R"sql(
SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM received_at - created_at)::float8)
         AS median_receipt_seconds,
       percentile_cont(0.95) WITHIN GROUP (ORDER BY extract(epoch FROM received_at - created_at)::float8)
         AS p95_receipt_seconds,
       count(*) FILTER (WHERE received_at IS NULL AND NOT superseded) AS pending_deliveries,
       count(*) FILTER (WHERE last_error <> '' AND NOT superseded) AS failed_deliveries
  FROM deliveries
 WHERE workspace_id = $1)sql";

// Sources by events received; sources without incidents last. $2: the
// document's count key.
constexpr std::string_view kTopSources = R"sql(
SELECT s.name, count(a.id) AS instances,
       coalesce(sum((a.data ->> $2::text)::bigint), 0)::bigint AS events,
       coalesce(sum((a.data ->> $2::text)::bigint - 1), 0)::bigint AS suppressed
  FROM sources s
  LEFT JOIN alerts a ON a.workspace_id = s.workspace_id AND a.source_id = s.id
 WHERE s.workspace_id = $1
 GROUP BY s.id, s.name, s.created_at
 ORDER BY count(a.id) = 0, 3 DESC, s.created_at, s.id
 LIMIT 10)sql";

// The rows of the figures above, each column named as the WorkspaceMetrics field it fills.
struct IncidentFigures {
  // Counts every state but resolved, so it is never smaller than unacked.
  std::int64_t active = 0;
  std::int64_t unacked = 0;
  // Firing incidents only, a subset of unacked; criticalTotal below takes critical incidents in
  // whatever state.
  std::int64_t critical = 0;
  std::int64_t resolved = 0;
  std::int64_t totalEvents = 0;
  // The first event of an incident is no repeat: counts of 1 and 5 give 6 events and 0 + 4 = 4
  // repeats.
  std::int64_t suppressedRepeats = 0;
  // Empty while no incident has an acknowledgement time. The percentiles interpolate: waits of 10
  // and 20 seconds give a median of 15 and a p95 of 19.5.
  std::optional<double> medianAckSeconds;
  std::optional<double> p95AckSeconds;
};
BOOST_DESCRIBE_STRUCT(IncidentFigures, (),
                      (active, unacked, critical, resolved, totalEvents, suppressedRepeats,
                       medianAckSeconds, p95AckSeconds))

struct DeliveryFigures {
  std::optional<double> medianReceiptSeconds;
  std::optional<double> p95ReceiptSeconds;
  std::int64_t pendingDeliveries = 0;
  std::int64_t failedDeliveries = 0;
};
BOOST_DESCRIBE_STRUCT(DeliveryFigures, (),
                      (medianReceiptSeconds, p95ReceiptSeconds, pendingDeliveries,
                       failedDeliveries))

struct CriticalFigures {
  std::int64_t criticalTotal = 0;
  // With the default of 300 seconds, an incident created at 12:00:00 is due at 12:05:00. An
  // acknowledgement at 12:04:00 counts here only if some device also received a delivery by
  // 12:05:00.
  std::int64_t criticalWithinPolicy = 0;
  // A late acknowledgement, or a timely one without a timely receipt, is in neither count, so the
  // two need not add up to criticalTotal.
  std::int64_t criticalOverdue = 0;
  // Runs from the incident's creation to its earliest dispatched timeline entry; incidents without
  // such an entry are left out.
  std::optional<double> p95DispatchSeconds;
};
BOOST_DESCRIBE_STRUCT(CriticalFigures, (),
                      (criticalTotal, criticalWithinPolicy, criticalOverdue, p95DispatchSeconds))

}  // namespace

WorkspaceMetrics MetricsStore::read(db::Executor& db, std::string_view workspaceId, Time now) {
  // An aggregate without GROUP BY yields one row even for a workspace with no incidents, with zero
  // counts and null percentiles, so one() fits here and in the next two reads.
  const auto incidents = db.exec(kIncidentFigures, workspaceId, alert_key::kCount,
                                 alert_key::kFirstAckedAt, alert_key::kAckedAt)
                             .one<IncidentFigures>();
  const auto deliveries = db.exec(kDeliveryFigures, workspaceId).one<DeliveryFigures>();
  // The arguments must keep the order of $1 to $6. An incident whose stored policy is missing or 0
  // falls back to the default in $3.
  const auto critical =
      db.exec(kCriticalFigures, workspaceId, now, kDefaultAckPolicySeconds,
              alert_key::kFirstAckedAt, alert_key::kAckedAt, alert_key::kAckPolicySeconds)
          .one<CriticalFigures>();
  return WorkspaceMetrics{
      .active = incidents.active,
      .unacked = incidents.unacked,
      .critical = incidents.critical,
      .resolved = incidents.resolved,
      .total_events = incidents.totalEvents,
      .suppressed_repeats = incidents.suppressedRepeats,
      .median_ack_seconds = incidents.medianAckSeconds,
      .p95_ack_seconds = incidents.p95AckSeconds,
      .median_receipt_seconds = deliveries.medianReceiptSeconds,
      .p95_receipt_seconds = deliveries.p95ReceiptSeconds,
      .pending_deliveries = deliveries.pendingDeliveries,
      .failed_deliveries = deliveries.failedDeliveries,
      .critical_total = critical.criticalTotal,
      .critical_within_policy = critical.criticalWithinPolicy,
      .critical_overdue = critical.criticalOverdue,
      .p95_dispatch_seconds = critical.p95DispatchSeconds,
      .top_sources = db.exec(kTopSources, workspaceId, alert_key::kCount).all<TopSource>()};
}

}  // namespace ravenly
