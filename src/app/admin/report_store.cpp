#include "app/admin/report_store.h"

#include "app/alerts/alert_keys.h"

namespace ravenly {
namespace {

// The incidents of the period with what every grouping needs, and no more:
// the rows are sorted per group, so the documents themselves stay behind.
// The first acknowledgement is `first_acked_at`, or `acked_at` for documents
// written before the first one was kept apart (a JSON null in either is
// "never"); the responsible person is the assignee, or else whoever
// acknowledged. Durations are clamped at 0 (clocks of sources and sites
// disagree); an unmeasured one stays null, which greatest() alone would turn
// into 0. The document's keys are parameters 4 to 10 (documentKeys).
constexpr std::string_view kPeriodIncidents = R"sql(
WITH period AS (
  SELECT a.created_at, a.state,
         a.data ->> $4::text AS service,
         coalesce(nullif(a.data ->> $5::text, ''), a.data ->> $6::text) AS responsible,
         CASE WHEN a.data ? $7::text THEN (a.data ->> $7::text)::timestamptz
              ELSE (a.data ->> $8::text)::timestamptz END AS first_ack,
         CASE WHEN a.state = 'resolved' THEN (a.data ->> $9::text)::timestamptz END
           AS resolved_at,
         (a.data ->> $10::text)::timestamptz AS starts_at
    FROM alerts a
   WHERE a.workspace_id = $1
     AND a.created_at >= $2::timestamptz - make_interval(days => $3::int)
),
measured AS (
  SELECT p.state, p.service, p.responsible, p.first_ack,
         CASE WHEN p.first_ack IS NOT NULL THEN
           greatest(0, extract(epoch FROM p.first_ack - p.created_at))::float8
         END AS ack_seconds,
         CASE WHEN p.resolved_at IS NOT NULL AND p.starts_at IS NOT NULL THEN
           greatest(0, extract(epoch FROM p.resolved_at - p.starts_at))::float8
         END AS resolve_seconds
    FROM period p
))sql";

// The aggregates every grouping shares; `groups` names each incident's
// group key and label.
constexpr std::string_view kAggregates = R"sql(
SELECT g.label AS name,
       count(*) AS incidents,
       count(*) FILTER (WHERE g.first_ack IS NOT NULL) AS acknowledged,
       count(*) FILTER (WHERE g.state = 'resolved') AS resolved,
       percentile_cont(0.5) WITHIN GROUP (ORDER BY g.ack_seconds) AS median_ack_seconds,
       percentile_cont(0.95) WITHIN GROUP (ORDER BY g.ack_seconds) AS p95_ack_seconds,
       percentile_cont(0.5) WITHIN GROUP (ORDER BY g.resolve_seconds) AS median_resolve_seconds,
       percentile_cont(0.95) WITHIN GROUP (ORDER BY g.resolve_seconds) AS p95_resolve_seconds
  FROM groups g
 GROUP BY g.key, g.label
 ORDER BY count(*) DESC, g.label, g.key)sql";

constexpr std::string_view kByService = R"sql(,
groups AS (
  SELECT m.*, coalesce(nullif(m.service, ''), 'Без сервиса') AS key,
         coalesce(nullif(m.service, ''), 'Без сервиса') AS label
    FROM measured m
))sql";

// An unknown responsible id or a nameless user falls into the one
// unassigned row.
constexpr std::string_view kByResponder = R"sql(,
groups AS (
  SELECT m.*, u.id AS key, coalesce(u.name, 'Не назначен') AS label
    FROM measured m
    LEFT JOIN users u
      ON u.workspace_id = $1
     AND u.id = m.responsible
     AND u.name <> ''
))sql";

// The team of the service record with the incident's service name; of
// several records with that name the oldest id decides. The services are
// looked up once, not per incident.
constexpr std::string_view kByTeam = R"sql(,
services AS (
  SELECT DISTINCT ON (s.data ->> 'name') s.data ->> 'name' AS name, s.data ->> 'team_id' AS team_id
    FROM operations_records s
   WHERE s.workspace_id = $1 AND s.kind = 'services'
   ORDER BY s.data ->> 'name', s.id
),
groups AS (
  SELECT m.*, t.id AS key, coalesce(t.data ->> 'name', 'Без команды') AS label
    FROM measured m
    LEFT JOIN services svc ON svc.name = m.service
    LEFT JOIN operations_records t
      ON t.workspace_id = $1 AND t.kind = 'teams' AND t.id = svc.team_id
     AND t.data ->> 'name' <> ''
))sql";

}  // namespace

std::vector<ReportRow> ReportStore::report(db::Executor& db, std::string_view workspaceId, Time now,
                                           int days, ReportGroup group) {
  std::string sql(kPeriodIncidents);
  switch (group) {
    case ReportGroup::Service:
      sql += kByService;
      break;
    case ReportGroup::Responder:
      sql += kByResponder;
      break;
    case ReportGroup::Team:
      sql += kByTeam;
      break;
  }
  sql += kAggregates;
  using namespace alert_key;
  return db
      .exec(sql, workspaceId, now, days, kService, kAssigneeId, kAckedBy, kFirstAckedAt, kAckedAt,
            kResolvedAt, kStartsAt)
      .all<ReportRow>();
}

}  // namespace ravenly
