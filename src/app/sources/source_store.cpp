#include "app/sources/source_store.h"

#include <algorithm>

namespace ravenly {
namespace {

constexpr std::size_t kTokenHintChars = 8;

// The credential blob itself stays in the database: the list only needs to
// know whether there is one.
constexpr std::string_view kListSources = R"sql(
SELECT id, workspace_id, name, kind, token_hint, revoked, last_seen,
       connector, octet_length(connector_secret) > 0
  FROM sources WHERE workspace_id = $1 ORDER BY created_at, id)sql";

constexpr std::string_view kInsertSource = R"sql(
INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint)
VALUES ($1, $2, $3, $4, $5, $6))sql";

constexpr std::string_view kRotateSource = R"sql(
UPDATE sources SET token_hash = $3, token_hint = $4, revoked = false
 WHERE id = $1 AND workspace_id = $2
RETURNING kind)sql";

constexpr std::string_view kRevokeSource =
    "UPDATE sources SET revoked = true WHERE id = $1 AND workspace_id = $2";

constexpr std::string_view kFindByToken = R"sql(
SELECT id, workspace_id, name, kind FROM sources WHERE token_hash = $1 AND NOT revoked)sql";

constexpr std::string_view kFindLive = R"sql(
SELECT id, workspace_id, name, kind FROM sources
 WHERE id = $1 AND workspace_id = $2 AND NOT revoked)sql";

std::optional<Source> liveSource(const db::Result& rows) {
  if (rows.empty()) return std::nullopt;
  return Source{.id = rows.text(0, 0),
                .workspace_id = rows.text(0, 1),
                .name = rows.text(0, 2),
                .kind = rows.text(0, 3)};
}

}  // namespace

std::string tokenHint(std::string_view token) {
  return std::string(token.substr(token.size() - std::min(token.size(), kTokenHintChars)));
}

std::vector<Source> SourceStore::list(db::Executor& db, std::string_view workspaceId,
                                      std::string_view defaultAlertmanagerURL) {
  auto rows = db.exec(kListSources, workspaceId);
  std::vector<Source> out;
  out.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) {
    Source source{.id = rows.text(i, 0),
                  .workspace_id = rows.text(i, 1),
                  .name = rows.text(i, 2),
                  .kind = rows.text(i, 3),
                  .token_hint = rows.text(i, 4),
                  .revoked = rows.boolean(i, 5),
                  .last_seen = rows.optTime(i, 6)};
    if (source.kind == "alertmanager" && !source.revoked) {
      source.alertmanager = publicAlertmanagerConnectorData(defaultAlertmanagerURL, rows.json(i, 7),
                                                            rows.boolean(i, 8));
    }
    out.push_back(std::move(source));
  }
  return out;
}

void SourceStore::insert(db::Executor& db, const Source& source, std::string_view tokenHash) {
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
