#include "app/intake/intake_store.h"

#include <algorithm>
#include <boost/describe.hpp>
#include <string>

#include "db/locks.h"

namespace ravenly {
namespace {

constexpr std::string_view kLockSource = "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))";
// The lock timeout is set for the transaction first: the FROM list is read
// before the lock in the select list is taken.
constexpr std::string_view kLockSourceWaiting = R"sql(
SELECT pg_advisory_xact_lock(hashtextextended($1, $2))
  FROM (SELECT set_config('lock_timeout', $3, true)) waiting)sql";

// Both reads in one round trip. The replay is looked up only for a
// non-empty event id; a record whose alert is gone finds nothing. The
// current alert is the newest of the lifecycle chain (newest created_at,
// then the greatest id), resolved ones included, and its row stays locked
// so that actions and timers on it wait for this event.
constexpr std::string_view kLookup = R"sql(
SELECT (SELECT a.data FROM events e JOIN alerts a ON a.id = e.alert_id
         WHERE $3 <> '' AND e.source_id = $2 AND e.event_id = $3) AS replayed,
       cur.data AS current
  FROM (SELECT 1) one
  LEFT JOIN LATERAL (
    SELECT data FROM alerts
     WHERE workspace_id = $1 AND source_id = $2 AND fingerprint = $4
     ORDER BY created_at DESC, id DESC LIMIT 1 FOR UPDATE) cur ON true)sql";

// One round trip for both writes. A record left without its alert
// (retention deleted the alert) is taken over by the new one; a live
// record cannot conflict here, since the lookup under the same source lock
// would have found it.
constexpr std::string_view kRecordEvent = R"sql(
WITH recorded AS (
  INSERT INTO events (source_id, event_id, alert_id)
  SELECT $1, $2, $3 WHERE $2 <> ''
  ON CONFLICT (source_id, event_id) DO UPDATE SET alert_id = EXCLUDED.alert_id
   WHERE events.alert_id IS NULL)
UPDATE sources SET last_seen = now() WHERE id = $1 AND $4)sql";

constexpr std::string_view kEraseOnResolve = R"sql(
SELECT coalesce(settings -> 'erase_description_on_resolve' = 'true'::jsonb, false)
  FROM workspaces WHERE id = $1)sql";

// The documents of both alerts, null where there is none.
struct LookupRow {
  std::optional<boost::json::value> replayed;
  std::optional<boost::json::value> current;
};
BOOST_DESCRIBE_STRUCT(LookupRow, (), (replayed, current))

}  // namespace

void IntakeStore::lockSource(db::Tx& tx, std::string_view sourceId,
                             std::optional<std::chrono::milliseconds> wait) {
  if (!wait) {
    tx.exec(kLockSource, sourceId, static_cast<long long>(db::kSourceLockSeed));
    return;
  }
  // lock_timeout 0 would mean "wait for ever".
  const long long ms = std::max<long long>(1, wait->count());
  tx.exec(kLockSourceWaiting, sourceId, static_cast<long long>(db::kSourceLockSeed),
          std::to_string(ms) + "ms");
}

EventLookup IntakeStore::lookup(db::Tx& tx, std::string_view workspaceId, std::string_view sourceId,
                                std::string_view eventId, std::string_view fingerprint) {
  const auto row = tx.exec(kLookup, workspaceId, sourceId, eventId, fingerprint).one<LookupRow>();
  EventLookup out;
  if (row.replayed) out.replayed = decodeAlert(*row.replayed);
  if (row.current) out.current = decodeAlert(*row.current);
  return out;
}

void IntakeStore::recordEvent(db::Tx& tx, std::string_view sourceId, std::string_view eventId,
                              std::string_view alertId, bool seen) {
  tx.exec(kRecordEvent, sourceId, eventId, alertId, seen);
}

bool IntakeStore::eraseDescriptionOnResolve(db::Tx& tx, std::string_view workspaceId) {
  auto rows = tx.exec(kEraseOnResolve, workspaceId);
  return !rows.empty() && rows.boolean(0, 0);
}

}  // namespace ravenly
