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
SELECT count(*) FILTER (WHERE state <> 'resolved'),
       count(*) FILTER (WHERE state = 'firing'),
       count(*) FILTER (WHERE state = 'firing' AND severity = 'critical'),
       count(*) FILTER (WHERE state = 'resolved'),
       coalesce(sum(events), 0)::bigint,
       coalesce(sum(events - 1), 0)::bigint,
       percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM first_ack - created_at)::float8),
       percentile_cont(0.95) WITHIN GROUP (ORDER BY extract(epoch FROM first_ack - created_at)::float8)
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
SELECT count(*),
       count(*) FILTER (WHERE first_ack <= due AND received_in_time),
       count(*) FILTER (WHERE first_ack IS NULL AND due < $2),
       percentile_cont(0.95) WITHIN GROUP (
         ORDER BY extract(epoch FROM first_dispatch - created_at)::float8)
  FROM judged)sql";

constexpr std::string_view kDeliveryFigures = R"sql(
SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM received_at - created_at)::float8),
       percentile_cont(0.95) WITHIN GROUP (ORDER BY extract(epoch FROM received_at - created_at)::float8),
       count(*) FILTER (WHERE received_at IS NULL AND NOT superseded),
       count(*) FILTER (WHERE last_error <> '' AND NOT superseded)
  FROM deliveries
 WHERE workspace_id = $1)sql";

// Sources by events received; sources without incidents last. $2: the
// document's count key.
constexpr std::string_view kTopSources = R"sql(
SELECT s.name, count(a.id),
       coalesce(sum((a.data ->> $2::text)::bigint), 0)::bigint,
       coalesce(sum((a.data ->> $2::text)::bigint - 1), 0)::bigint
  FROM sources s
  LEFT JOIN alerts a ON a.workspace_id = s.workspace_id AND a.source_id = s.id
 WHERE s.workspace_id = $1
 GROUP BY s.id, s.name, s.created_at
 ORDER BY count(a.id) = 0, 3 DESC, s.created_at, s.id
 LIMIT 10)sql";

std::optional<double> optNumber(const db::Result& rows, int row, int col) {
  if (rows.isNull(row, col)) return std::nullopt;
  return rows.number(row, col);
}

}  // namespace

WorkspaceMetrics MetricsStore::read(db::Executor& db, std::string_view workspaceId, Time now) {
  WorkspaceMetrics m;
  auto incidents = db.exec(kIncidentFigures, workspaceId, alert_key::kCount,
                           alert_key::kFirstAckedAt, alert_key::kAckedAt);
  m.active = incidents.int64(0, 0);
  m.unacked = incidents.int64(0, 1);
  m.critical = incidents.int64(0, 2);
  m.resolved = incidents.int64(0, 3);
  m.total_events = incidents.int64(0, 4);
  m.suppressed_repeats = incidents.int64(0, 5);
  m.median_ack_seconds = optNumber(incidents, 0, 6);
  m.p95_ack_seconds = optNumber(incidents, 0, 7);

  auto deliveries = db.exec(kDeliveryFigures, workspaceId);
  m.median_receipt_seconds = optNumber(deliveries, 0, 0);
  m.p95_receipt_seconds = optNumber(deliveries, 0, 1);
  m.pending_deliveries = deliveries.int64(0, 2);
  m.failed_deliveries = deliveries.int64(0, 3);

  auto critical =
      db.exec(kCriticalFigures, workspaceId, now, kDefaultAckPolicySeconds,
              alert_key::kFirstAckedAt, alert_key::kAckedAt, alert_key::kAckPolicySeconds);
  m.critical_total = critical.int64(0, 0);
  m.critical_within_policy = critical.int64(0, 1);
  m.critical_overdue = critical.int64(0, 2);
  m.p95_dispatch_seconds = optNumber(critical, 0, 3);

  auto sources = db.exec(kTopSources, workspaceId, alert_key::kCount);
  for (int i = 0; i < sources.rows(); ++i) {
    m.top_sources.push_back(TopSource{.name = sources.text(i, 0),
                                      .instances = sources.int64(i, 1),
                                      .events = sources.int64(i, 2),
                                      .suppressed = sources.int64(i, 3)});
  }
  return m;
}

}  // namespace ravenly
