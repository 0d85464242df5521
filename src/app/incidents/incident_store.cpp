#include "app/incidents/incident_store.h"

#include "app/alerts/alert_keys.h"
#include "core/text.h"

namespace ravenly {
namespace {

// The text filter is a substring match in either field. `%` and `_` in the
// text stay wildcards, but the backslash is an ordinary character: with the
// default escape a text ending in one would be an invalid pattern. $4 and
// $5 are the document's keys of the two fields.
constexpr std::string_view kListOpen = R"sql(
SELECT data FROM alerts
 WHERE workspace_id = $1 AND state <> 'resolved'
   AND ($2 = '' OR data ->> $4::text ILIKE '%' || $2 || '%' ESCAPE ''
                OR data ->> $5::text ILIKE '%' || $2 || '%' ESCAPE '')
 ORDER BY CASE severity WHEN 'critical' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END,
          created_at DESC, id DESC
 LIMIT $3)sql";

constexpr std::string_view kListResolved = R"sql(
SELECT data FROM alerts
 WHERE workspace_id = $1 AND state = 'resolved'
   AND ($2 = '' OR data ->> $4::text ILIKE '%' || $2 || '%' ESCAPE ''
                OR data ->> $5::text ILIKE '%' || $2 || '%' ESCAPE '')
 ORDER BY CASE severity WHEN 'critical' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END,
          updated_at DESC, id DESC
 LIMIT $3)sql";

// The source is looked up in the alert's own workspace only; a source of
// another kind, or none, gives no connector view.
constexpr std::string_view kDetail = R"sql(
SELECT a.data AS document, s.kind AS source_kind, s.connector,
       coalesce(octet_length(s.connector_secret) > 0, false) AS has_connector_secret
  FROM alerts a
  LEFT JOIN sources s ON s.id = a.source_id AND s.workspace_id = a.workspace_id
 WHERE a.id = $1 AND a.workspace_id = $2)sql";

constexpr std::string_view kTimeline = R"sql(
SELECT id, kind, actor, coalesce(device_id, '') AS device_id, coalesce(revision, 0) AS revision,
       detail, created_at, coalesce(site, '') AS site
  FROM timeline
 WHERE workspace_id = $1 AND alert_id = $2
 ORDER BY created_at DESC, id DESC
 LIMIT $3)sql";

constexpr std::string_view kExists = "SELECT 1 FROM alerts WHERE id = $1 AND workspace_id = $2";

constexpr std::string_view kAssignable = R"sql(
SELECT 1 FROM users
 WHERE id = $1 AND workspace_id = $2 AND NOT disabled AND role IN ('admin', 'responder'))sql";

struct DetailRow {
  json::value document;
  std::optional<std::string> sourceKind;  // none without a source in the workspace
  json::value connector;
  bool hasConnectorSecret = false;
};
BOOST_DESCRIBE_STRUCT(DetailRow, (), (document, sourceKind, connector, hasConnectorSecret))

}  // namespace

json::array IncidentStore::list(db::Executor& db, std::string_view workspaceId,
                                const AlertListQuery& query) {
  // No title or service can contain such text, and PostgreSQL could not
  // even compare it.
  if (!isStorableText(query.text)) return {};
  auto rows = db.exec(query.resolved ? kListResolved : kListOpen, workspaceId, query.text,
                      query.limit, alert_key::kTitle, alert_key::kService);
  json::array out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.json(i, 0));
  return out;
}

std::optional<AlertDetailRow> IncidentStore::detail(db::Executor& db, std::string_view workspaceId,
                                                    std::string_view alertId,
                                                    std::string_view defaultAlertmanagerURL) {
  if (!isStorableText(alertId)) return std::nullopt;
  auto row = db.exec(kDetail, alertId, workspaceId).optionalOne<DetailRow>();
  if (!row) return std::nullopt;
  AlertDetailRow out{.document = std::move(row->document), .connector = std::nullopt};
  if (row->sourceKind == "alertmanager") {
    out.connector = publicAlertmanagerConnectorData(defaultAlertmanagerURL, row->connector,
                                                    row->hasConnectorSecret);
  }
  return out;
}

std::vector<TimelineItem> IncidentStore::timeline(db::Executor& db, std::string_view workspaceId,
                                                  std::string_view alertId, int limit) {
  return db.exec(kTimeline, workspaceId, alertId, limit).all<TimelineItem>();
}

bool IncidentStore::exists(db::Executor& db, std::string_view workspaceId,
                           std::string_view alertId) {
  if (!isStorableText(alertId)) return false;
  return !db.exec(kExists, alertId, workspaceId).empty();
}

bool IncidentStore::assignable(db::Executor& db, std::string_view workspaceId,
                               std::string_view userId) {
  if (!isStorableText(userId)) return false;
  return !db.exec(kAssignable, userId, workspaceId).empty();
}

}  // namespace ravenly
