#include "app/worker/retention.h"

#include <array>
#include <boost/describe.hpp>
#include <string_view>

#include "app/alerts/alert_keys.h"
#include "app/alerts/alert_store.h"
#include "core/json.h"
#include "db/text_array.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

// Every batch statement of a phase with one table takes $1 = the batch
// size and the last key of the batch before ($2, and $3 for two-column
// keys), deletes the next rows that qualify in key order, and answers how
// many it found and the last key among them. Walking the primary key in
// order, a pass reads each row once however many batches it takes.

constexpr std::string_view kExpiredInvites = R"sql(
WITH batch AS (
  SELECT id FROM invites
   WHERE id > $2 AND expires_at < now() - interval '30 days'
   ORDER BY id LIMIT $1
   FOR UPDATE SKIP LOCKED),
gone AS (DELETE FROM invites i USING batch b WHERE i.id = b.id)
SELECT (SELECT count(*) FROM batch) AS found, (SELECT max(id) FROM batch) AS key_a,
       '' AS key_b)sql";

// Each audit row ages by its own workspace's period; a workspace without
// one keeps its trail.
constexpr std::string_view kExpiredAudit = R"sql(
WITH batch AS (
  SELECT au.id FROM audit au
    JOIN workspaces w ON w.id = au.workspace_id
   WHERE au.id > $2::bigint
     AND au.created_at < now() - make_interval(days => (w.settings ->> 'audit_retention_days')::int)
   ORDER BY au.id LIMIT $1),
gone AS (DELETE FROM audit a USING batch b WHERE a.id = b.id)
SELECT (SELECT count(*) FROM batch) AS found, (SELECT max(id)::text FROM batch) AS key_a,
       '' AS key_b)sql";

constexpr std::string_view kExpiredSessions = R"sql(
WITH batch AS (
  SELECT token_hash FROM sessions
   WHERE token_hash > $2 AND expires_at < now()
   ORDER BY token_hash LIMIT $1
   FOR UPDATE SKIP LOCKED),
gone AS (DELETE FROM sessions s USING batch b WHERE s.token_hash = b.token_hash)
SELECT (SELECT count(*) FROM batch) AS found, (SELECT max(token_hash) FROM batch) AS key_a,
       '' AS key_b)sql";

constexpr std::string_view kExpiredPairingCodes = R"sql(
WITH batch AS (
  SELECT token_hash FROM pairing_codes
   WHERE token_hash > $2 AND expires_at < now()
   ORDER BY token_hash LIMIT $1
   FOR UPDATE SKIP LOCKED),
gone AS (DELETE FROM pairing_codes p USING batch b WHERE p.token_hash = b.token_hash)
SELECT (SELECT count(*) FROM batch) AS found, (SELECT max(token_hash) FROM batch) AS key_a,
       '' AS key_b)sql";

constexpr std::string_view kExpiredSignInStates = R"sql(
WITH batch AS (
  SELECT state_hash FROM oidc_states
   WHERE state_hash > $2 AND expires_at < now()
   ORDER BY state_hash LIMIT $1
   FOR UPDATE SKIP LOCKED),
gone AS (DELETE FROM oidc_states o USING batch b WHERE o.state_hash = b.state_hash)
SELECT (SELECT count(*) FROM batch) AS found, (SELECT max(state_hash) FROM batch) AS key_a,
       '' AS key_b)sql";

// Deduplication records of incidents that were deleted long ago.
constexpr std::string_view kOrphanedEvents = R"sql(
WITH batch AS (
  SELECT source_id, event_id FROM events
   WHERE (source_id, event_id) > ($2, $3)
     AND alert_id IS NULL AND created_at < now() - interval '180 days'
   ORDER BY source_id, event_id LIMIT $1
   FOR UPDATE SKIP LOCKED),
gone AS (DELETE FROM events e USING batch b
          WHERE e.source_id = b.source_id AND e.event_id = b.event_id),
last AS (SELECT source_id, event_id FROM batch ORDER BY source_id DESC, event_id DESC LIMIT 1)
SELECT (SELECT count(*) FROM batch) AS found, (SELECT source_id FROM last) AS key_a,
       (SELECT event_id FROM last) AS key_b)sql";

// The next resolved incidents of one workspace ($4) after the key
// ($2 updated_at, $3 id), oldest first, and which of its periods each has
// outlived, and whether its description ($5 is that key) is gone. The
// redundant `updated_at >=` lets the scan start inside the
// (workspace_id, state, updated_at) index instead of at its beginning.
constexpr std::string_view kResolvedIncidents = R"sql(
SELECT a.id, a.updated_at::text AS updated_at,
       coalesce(a.updated_at < now() - make_interval(
                  days => (w.settings ->> 'body_retention_days')::int), false) AS past_body,
       coalesce(a.updated_at < now() - make_interval(
                  days => (w.settings ->> 'metadata_retention_days')::int), false) AS past_metadata,
       coalesce(a.data ->> $5::text, '') = '' AS blank
  FROM alerts a
  JOIN workspaces w ON w.id = a.workspace_id
 WHERE a.workspace_id = $4 AND a.state = 'resolved'
   AND a.updated_at >= $2::timestamptz
   AND (a.updated_at, a.id) > ($2::timestamptz, $3)
 ORDER BY a.updated_at, a.id
 LIMIT $1)sql";

// The statements below act on the incidents of one batch ($1, an array of
// ids) of one workspace ($2), and check state and age again themselves:
// an incident reopened since the batch was read is no longer touched.

// Devices keep a copy of the incident in each delivery's payload; once the
// incident's description is gone (by age, or erased when it resolved), so
// is the copy's. Only payloads that still differ are written. $3 and $4
// are the document's keys of the description and the labels.
constexpr std::string_view kBlankPayloadCopies = R"sql(
UPDATE deliveries d
   SET payload = jsonb_set(jsonb_set(d.payload, ARRAY['alert', $3::text], a.data -> $3::text),
                           ARRAY['alert', $4::text], coalesce(a.data -> $4::text, '{}'::jsonb))
  FROM alerts a
 WHERE a.workspace_id = $2 AND a.id = ANY($1::text[])
   AND a.state = 'resolved' AND a.data ->> $3::text = ''
   AND d.alert_id = a.id
   AND jsonb_typeof(d.payload -> 'alert') = 'object'
   AND (d.payload -> 'alert' -> $3::text IS DISTINCT FROM a.data -> $3::text
        OR d.payload -> 'alert' -> $4::text IS DISTINCT FROM coalesce(a.data -> $4::text, '{}'::jsonb)))sql";

constexpr std::string_view kEraseComments = R"sql(
UPDATE alert_comments c
   SET body = $3
  FROM alerts a
  JOIN workspaces w ON w.id = a.workspace_id
 WHERE a.workspace_id = $2 AND a.id = ANY($1::text[])
   AND a.state = 'resolved'
   AND a.updated_at < now() - make_interval(days => (w.settings ->> 'body_retention_days')::int)
   AND c.workspace_id = a.workspace_id AND c.alert_id = a.id
   AND c.body <> $3)sql";

constexpr std::string_view kClearPostmortems = R"sql(
UPDATE operations_records o
   SET data = o.data || '{"impact": "", "cause": "", "resolution": "", "tasks": []}'::jsonb,
       revision = o.revision + 1,
       updated_at = now()
  FROM alerts a
  JOIN workspaces w ON w.id = a.workspace_id
 WHERE a.workspace_id = $2 AND a.id = ANY($1::text[])
   AND a.state = 'resolved'
   AND a.updated_at < now() - make_interval(days => (w.settings ->> 'body_retention_days')::int)
   AND o.workspace_id = a.workspace_id AND o.kind = 'postmortems'
   AND o.data ->> 'alert_id' = a.id
   AND (coalesce(o.data ->> 'impact', '') <> '' OR coalesce(o.data ->> 'cause', '') <> ''
        OR coalesce(o.data ->> 'resolution', '') <> ''
        OR coalesce(o.data -> 'tasks', '[]'::jsonb) <> '[]'::jsonb))sql";

constexpr std::string_view kDeletePostmortems = R"sql(
DELETE FROM operations_records o
 USING alerts a, workspaces w
 WHERE w.id = a.workspace_id
   AND a.workspace_id = $2 AND a.id = ANY($1::text[])
   AND a.state = 'resolved'
   AND a.updated_at < now() - make_interval(days => (w.settings ->> 'metadata_retention_days')::int)
   AND o.workspace_id = a.workspace_id AND o.kind = 'postmortems'
   AND o.data ->> 'alert_id' = a.id)sql";

// The database cascades to the timeline, deliveries, comments and phone
// notifications, and lets go of event records (their alert_id is nulled).
constexpr std::string_view kWorkspaces = "SELECT id FROM workspaces ORDER BY id";

enum Phase : int {
  kInvites,
  kIncidents,
  kAudit,
  kSessions,
  kPairingCodes,
  kSignInStates,
  kEvents,
  kPhases,
};

struct TablePhase {
  std::string_view sql;
  const char* firstKeyA;  // sorts before every real key
  bool twoColumnKey = false;
};

// Phases that walk one table; kIncidents walks workspaces instead.
constexpr std::array<TablePhase, kPhases> kTablePhases = {{
    {kExpiredInvites, ""},
    {{}, ""},
    {kExpiredAudit, "0"},
    {kExpiredSessions, ""},
    {kExpiredPairingCodes, ""},
    {kExpiredSignInStates, ""},
    {kOrphanedEvents, "", true},
}};

constexpr const char* kFirstUpdate = "-infinity";

// What a table phase's batch found, and the last key among it (null when it
// found nothing).
struct BatchRow {
  std::int64_t found = 0;
  std::string keyA;
  std::string keyB;  // '' where the key has one column
};
BOOST_DESCRIBE_STRUCT(BatchRow, (), (found, keyA, keyB))

// A resolved incident and which of its periods it has outlived.
struct ResolvedIncidentRow {
  std::string id;
  std::string updatedAt;  // as text, to resume the walk exactly where it stopped
  bool pastBody = false;
  bool pastMetadata = false;
  bool blank = false;  // its description is already gone
};
BOOST_DESCRIBE_STRUCT(ResolvedIncidentRow, (), (id, updatedAt, pastBody, pastMetadata, blank))

}  // namespace

bool Retention::run(const Context& ctx) {
  Clock::Steady started = clock_.steadyNow();
  int batches = 0;
  while (cursor_.phase < kPhases) {
    if (!timeLeft(ctx, started, batches)) return false;
    bool more = batch(ctx);
    ++batches;
    if (!more) nextPhase();
  }
  cursor_ = Cursor{};
  return true;
}

bool Retention::timeLeft(const Context& ctx, Clock::Steady started, int batches) const {
  if (ctx.done()) return false;
  if (options_.maxBatches > 0 && batches >= options_.maxBatches) return false;
  if (clock_.steadyNow() - started >= options_.budget) return false;
  if (auto deadline = ctx.deadline()) {
    if (*deadline - Context::Clock::now() < options_.deadlineMargin) return false;
  }
  return true;
}

void Retention::nextPhase() {
  int phase = cursor_.phase + 1;
  cursor_ = Cursor{};
  cursor_.phase = phase;
  if (phase < kPhases) cursor_.keyA = kTablePhases[phase].firstKeyA;
}

bool Retention::batch(const Context& ctx) {
  if (cursor_.phase == kIncidents) return incidentBatch(ctx);
  db::Tx tx(pool_, ctx);
  const TablePhase& phase = kTablePhases[cursor_.phase];
  auto row =
      (phase.twoColumnKey ? tx.exec(phase.sql, options_.batchSize, cursor_.keyA, cursor_.keyB)
                          : tx.exec(phase.sql, options_.batchSize, cursor_.keyA))
          .one<BatchRow>();
  tx.commit();
  if (row.found > 0) {
    cursor_.keyA = std::move(row.keyA);
    cursor_.keyB = std::move(row.keyB);
  }
  return row.found >= options_.batchSize;
}

bool Retention::incidentBatch(const Context& ctx) {
  if (cursor_.workspaces.empty() && cursor_.workspace == 0) {
    auto rows = pool_.exec(ctx, kWorkspaces);
    for (int i = 0; i < rows.rows(); ++i) cursor_.workspaces.push_back(rows.text(i, 0));
    cursor_.keyA = kFirstUpdate;
    cursor_.keyB.clear();
  }
  if (cursor_.workspace >= cursor_.workspaces.size()) return false;
  const std::string& workspaceId = cursor_.workspaces[cursor_.workspace];

  db::Tx tx(pool_, ctx);
  const auto rows = tx.exec(kResolvedIncidents, options_.incidentBatchSize, cursor_.keyA,
                            cursor_.keyB, workspaceId, alert_key::kDescription)
                        .all<ResolvedIncidentRow>();
  std::vector<std::string> bodyExpired, descriptionGone, expired;
  for (const auto& row : rows) {
    if (row.pastMetadata) {
      expired.push_back(row.id);
      continue;  // deleted below: nothing to blank first
    }
    if (row.pastBody) bodyExpired.push_back(row.id);
    if (row.pastBody || row.blank) descriptionGone.push_back(row.id);
  }
  if (!bodyExpired.empty()) {
    const std::string ids = db::textArray(bodyExpired);
    blankExpiredBodies(tx, workspaceId, bodyExpired);
    tx.exec(kEraseComments, ids, workspaceId, kErasedCommentBody);
    tx.exec(kClearPostmortems, ids, workspaceId);
  }
  if (!descriptionGone.empty()) {
    tx.exec(kBlankPayloadCopies, db::textArray(descriptionGone), workspaceId,
            alert_key::kDescription, alert_key::kLabels);
  }
  if (!expired.empty()) {
    const std::string ids = db::textArray(expired);
    tx.exec(kDeletePostmortems, ids, workspaceId);
    deleteExpiredAlerts(tx, workspaceId, expired);
  }
  tx.commit();

  if (!rows.empty()) {
    cursor_.keyA = rows.back().updatedAt;
    cursor_.keyB = rows.back().id;
  }
  if (std::ssize(rows) < options_.incidentBatchSize) {
    ++cursor_.workspace;
    cursor_.keyA = kFirstUpdate;
    cursor_.keyB.clear();
  }
  return cursor_.workspace < cursor_.workspaces.size();
}

}  // namespace ravenly
