#include "app/connectors/connector_store.h"

#include <boost/describe.hpp>

#include "core/text.h"
#include "db/text_array.h"

namespace ravenly {
namespace {

constexpr std::string_view kFindConnector = R"sql(
SELECT kind, connector, connector_secret AS secret FROM sources
 WHERE id = $1 AND workspace_id = $2 AND NOT revoked)sql";

// The PUT decides on the old blob and replaces it: the row stays locked so
// that two PUTs cannot interleave.
constexpr std::string_view kFindConnectorForUpdate = R"sql(
SELECT kind, connector, connector_secret AS secret FROM sources
 WHERE id = $1 AND workspace_id = $2 AND NOT revoked
 FOR UPDATE)sql";

constexpr std::string_view kSaveConnector = R"sql(
UPDATE sources SET connector = $3, connector_secret = $4
 WHERE id = $1 AND workspace_id = $2)sql";

constexpr std::string_view kSaveConnectorOnly = R"sql(
UPDATE sources SET connector = $3 WHERE id = $1 AND workspace_id = $2)sql";

// The first byte of a blob is its format; an empty blob has none.
constexpr std::string_view kLockSourceBoundSecrets = R"sql(
SELECT id AS source_id, connector, connector_secret AS secret FROM sources
 WHERE substring(connector_secret FROM 1 FOR 1) = '\x01'::bytea
 ORDER BY id
 FOR UPDATE)sql";

constexpr std::string_view kSaveSecret = R"sql(
UPDATE sources SET connector_secret = $2 WHERE id = $1)sql";

constexpr std::string_view kFindAlert = R"sql(
SELECT data FROM alerts WHERE id = $1 AND workspace_id = $2)sql";

// The partial index alerts_source_silence_candidates serves the two
// containment tests. An alert that is no longer snoozed is checked whatever
// its check time says: its silence has to go at once. The check time is
// compared with the server's clock, which wrote it. An alert another check
// holds (its row locked, or its lease running) is passed over. The lease is
// taken only where none runs: a claim that raced another one past the row
// lock finds the other's lease committed and gets nothing.
constexpr std::string_view kClaimNextCheck = R"sql(
WITH candidate AS (
  SELECT a.id, a.workspace_id, a.data FROM alerts a
   WHERE (a.data @> '{"source_silence":{"state":"active"}}'::jsonb
          OR a.data @> '{"source_silence":{"state":"cancel_pending"}}'::jsonb)
     AND (a.state <> 'snoozed'
          OR a.data -> 'source_silence' ->> 'check_after' IS NULL
          OR (a.data -> 'source_silence' ->> 'check_after')::timestamptz <= $1::timestamptz)
     AND NOT (a.id = ANY ($2::text[]))
     AND NOT EXISTS (SELECT 1 FROM silence_check_leases l
                      WHERE l.alert_id = a.id AND l.lease_until > $1::timestamptz)
   ORDER BY a.updated_at, a.id
   LIMIT 1
   FOR UPDATE OF a SKIP LOCKED),
leased AS (
  INSERT INTO silence_check_leases (alert_id, lease_until)
  SELECT id, $3::timestamptz FROM candidate
  ON CONFLICT (alert_id) DO UPDATE SET lease_until = EXCLUDED.lease_until
   WHERE silence_check_leases.lease_until <= $1::timestamptz
  RETURNING alert_id)
SELECT c.workspace_id, c.data FROM candidate c JOIN leased l ON l.alert_id = c.id)sql";

constexpr std::string_view kReleaseCheck = "DELETE FROM silence_check_leases WHERE alert_id = $1";

// A bytea column, read unescaped.
struct Bytes {
  std::string value;
};
void readField(const db::Result& rows, int row, int col, Bytes& out) {
  out.value = rows.bytes(row, col);
}

struct ConnectorColumns {
  std::string kind;
  boost::json::value connector;
  Bytes secret;
};
BOOST_DESCRIBE_STRUCT(ConnectorColumns, (), (kind, connector, secret))

struct SourceBoundSecretRow {
  std::string sourceId;
  boost::json::value connector;
  Bytes secret;
};
BOOST_DESCRIBE_STRUCT(SourceBoundSecretRow, (), (sourceId, connector, secret))

struct CandidateRow {
  std::string workspaceId;
  boost::json::value data;
};
BOOST_DESCRIBE_STRUCT(CandidateRow, (), (workspaceId, data))

}  // namespace

std::optional<ConnectorRow> ConnectorStore::find(db::Executor& db, std::string_view sourceId,
                                                 std::string_view workspaceId, bool forUpdate) {
  // Such an id names no source, and PostgreSQL could not even take it.
  if (!isStorableText(sourceId)) return std::nullopt;
  auto row = db.exec(forUpdate ? kFindConnectorForUpdate : kFindConnector, sourceId, workspaceId)
                 .optionalOne<ConnectorColumns>();
  if (!row) return std::nullopt;
  return ConnectorRow{.kind = std::move(row->kind),
                      .connector = std::move(row->connector),
                      .secret = std::move(row->secret.value)};
}

void ConnectorStore::save(db::Executor& db, std::string_view sourceId, std::string_view workspaceId,
                          const json::value& connector, std::string_view secret) {
  db.exec(kSaveConnector, sourceId, workspaceId, connector, db::bytea(secret));
}

std::vector<SourceBoundSecret> ConnectorStore::lockSourceBoundSecrets(db::Tx& tx) {
  auto rows = tx.exec(kLockSourceBoundSecrets).all<SourceBoundSecretRow>();
  std::vector<SourceBoundSecret> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(SourceBoundSecret{.sourceId = std::move(row.sourceId),
                                    .connector = std::move(row.connector),
                                    .secret = std::move(row.secret.value)});
  }
  return out;
}

void ConnectorStore::saveSecret(db::Executor& db, std::string_view sourceId,
                                std::string_view secret) {
  db.exec(kSaveSecret, sourceId, db::bytea(secret));
}

void ConnectorStore::saveConnector(db::Executor& db, std::string_view sourceId,
                                   std::string_view workspaceId, const json::value& connector) {
  db.exec(kSaveConnectorOnly, sourceId, workspaceId, connector);
}

std::optional<Alert> ConnectorStore::findAlert(db::Executor& db, std::string_view workspaceId,
                                               std::string_view alertId) {
  if (!isStorableText(alertId)) return std::nullopt;
  auto rows = db.exec(kFindAlert, alertId, workspaceId);
  if (rows.empty()) return std::nullopt;
  return decodeAlert(rows.json(0, 0));
}

void ConnectorStore::releaseCheck(db::Executor& db, std::string_view alertId) {
  db.exec(kReleaseCheck, alertId);
}

std::optional<SilenceCandidate> ConnectorStore::claimNextCheck(db::Tx& tx, Time now,
                                                               const std::vector<std::string>& skip,
                                                               Time leaseUntil) {
  auto row =
      tx.exec(kClaimNextCheck, now, db::textArray(skip), leaseUntil).optionalOne<CandidateRow>();
  if (!row) return std::nullopt;
  return SilenceCandidate{.workspaceId = std::move(row->workspaceId),
                          .alert = decodeAlert(row->data)};
}

}  // namespace ravenly
