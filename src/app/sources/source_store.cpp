/*
 * Holds the SQL for sources and turns its rows into Source values. A source is written with a
 * token digest and hint, and later looked up by that digest or by id and workspace; both lookups
 * share liveSource and pass over revoked rows, while the list includes them. The functions keep no
 * state and check no access rights: they run on the executor they are given, so transactions and
 * permissions are the caller's business.
 */
#include "app/sources/source_store.h"

#include <algorithm>
#include <boost/describe.hpp>

namespace ravenly {
namespace {

constexpr std::size_t kTokenHintChars = 8;

// The credential blob itself stays in the database: the list only needs to
// know whether there is one.
constexpr std::string_view kListSources = R"sql(
SELECT id, workspace_id, name, kind, token_hint, revoked, last_seen,
       connector, octet_length(connector_secret) > 0 AS has_credentials
  FROM sources WHERE workspace_id = $1 ORDER BY created_at, id)sql";

constexpr std::string_view kInsertSource = R"sql(
INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint)
VALUES ($1, $2, $3, $4, $5, $6))sql";

// `RETURNING` lets one statement report both whether the id exists in this workspace and the kind
// the caller needs for the URL.
constexpr std::string_view kRotateSource = R"sql(
UPDATE sources SET token_hash = $3, token_hint = $4, revoked = false
 WHERE id = $1 AND workspace_id = $2
RETURNING kind)sql";

// Only sets the flag: the row and its token digest stay, and the lookups below skip it by `NOT
// revoked`. A later rotation clears the flag again.
constexpr std::string_view kRevokeSource =
    "UPDATE sources SET revoked = true WHERE id = $1 AND workspace_id = $2";

// Not bound to a workspace, unlike the other selects: the workspace is a result here, read from
// the matching row.
constexpr std::string_view kFindByToken = R"sql(
SELECT id, workspace_id, name, kind FROM sources WHERE token_hash = $1 AND NOT revoked)sql";

constexpr std::string_view kFindLive = R"sql(
SELECT id, workspace_id, name, kind FROM sources
 WHERE id = $1 AND workspace_id = $2 AND NOT revoked)sql";

// The columns a live source is found by: who it is, not its token or
// connector.
struct LiveSourceRow {
  std::string id;
  std::string workspaceId;
  std::string name;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(LiveSourceRow, (), (id, workspaceId, name, kind))

struct ListedSourceRow {
  std::string id;
  std::string workspaceId;
  std::string name;
  std::string kind;
  std::string tokenHint;
  bool revoked = false;
  std::optional<Time> lastSeen;
  boost::json::value connector;  // null where the source has none
  bool hasCredentials = false;
};
BOOST_DESCRIBE_STRUCT(ListedSourceRow, (),
                      (id, workspaceId, name, kind, tokenHint, revoked, lastSeen, connector,
                       hasCredentials))

std::optional<Source> liveSource(const db::Result& rows) {
  auto row = rows.optionalOne<LiveSourceRow>();
  if (!row) return std::nullopt;
  // The hint, last_seen and connector keep their defaults, so this Source is not fit for the list.
  // `revoked` stays false, which holds because both queries filter on it.
  return Source{.id = std::move(row->id),
                .workspace_id = std::move(row->workspaceId),
                .name = std::move(row->name),
                .kind = std::move(row->kind)};
}

}  // namespace

std::string tokenHint(std::string_view token) {
  // A 20-character token is cut at 12 and gives its last 8; one of 5 is cut at 0 and comes back
  // whole. Without the min, 5 - 8 would wrap around as unsigned and substr would throw.
  return std::string(token.substr(token.size() - std::min(token.size(), kTokenHintChars)));
}

std::vector<Source> SourceStore::list(db::Executor& db, std::string_view workspaceId,
                                      std::string_view defaultAlertmanagerURL) {
  auto rows = db.exec(kListSources, workspaceId).all<ListedSourceRow>();
  std::vector<Source> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    Source source{.id = std::move(row.id),
                  .workspace_id = std::move(row.workspaceId),
                  .name = std::move(row.name),
                  .kind = std::move(row.kind),
                  .token_hint = std::move(row.tokenHint),
                  .revoked = row.revoked,
                  .last_seen = row.lastSeen};
    if (source.kind == "alertmanager" && !source.revoked) {
      source.alertmanager = publicAlertmanagerConnectorData(defaultAlertmanagerURL, row.connector,
                                                            row.hasCredentials);
    }
    out.push_back(std::move(source));
  }
  return out;
}

void SourceStore::insert(db::Executor& db, const Source& source, std::string_view tokenHash) {
  // The arguments follow $1 to $6 of kInsertSource, digest before hint. Both are strings, so a
  // swap would compile and store the hint as the digest.
  db.exec(kInsertSource, source.id, source.workspace_id, source.name, source.kind, tokenHash,
          source.token_hint);
}

std::optional<std::string> SourceStore::rotate(db::Executor& db, std::string_view id,
                                               std::string_view workspaceId,
                                               std::string_view tokenHash, std::string_view hint) {
  auto rows = db.exec(kRotateSource, id, workspaceId, tokenHash, hint);
  if (rows.empty()) return std::nullopt;
  return rows.text(0, 0);
}

bool SourceStore::revoke(db::Executor& db, std::string_view id, std::string_view workspaceId) {
  return db.exec(kRevokeSource, id, workspaceId).affected() > 0;
}

std::optional<Source> SourceStore::findByToken(db::Executor& db, std::string_view tokenHash) {
  return liveSource(db.exec(kFindByToken, tokenHash));
}

std::optional<Source> SourceStore::findLive(db::Executor& db, std::string_view id,
                                            std::string_view workspaceId) {
  return liveSource(db.exec(kFindLive, id, workspaceId));
}

}  // namespace ravenly
