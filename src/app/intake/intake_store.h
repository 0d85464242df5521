#pragma once
// Every statement of event acceptance that is not an alert change itself:
// the per-source lock, the replay and current-alert lookup, the record of
// accepted event ids with the source's last_seen, and the workspace setting
// read on resolve.
#include <chrono>
#include <optional>
#include <string_view>

#include "app/alerts/alert.h"
#include "db/transaction.h"

namespace ravenly {

// What one event finds for its source when it arrives.
struct EventLookup {
  // The alert the event id was already accepted for (a replay), if any.
  std::optional<Alert> replayed;
  // The newest alert of the source with the event's fingerprint, open or
  // resolved, locked (FOR UPDATE) until the transaction ends.
  std::optional<Alert> current;
};

class IntakeStore {
 public:
  // Serialises all events of one source, across processes and sites sharing
  // the database, until `tx` ends. During a storm the events of one source
  // queue here; the wait (and every lock wait after it in `tx`) may last up
  // to `wait` when given, rather than the connection's lock timeout.
  static void lockSource(db::Tx& tx, std::string_view sourceId,
                         std::optional<std::chrono::milliseconds> wait = std::nullopt);

  // REQUIRES: the source lock is held in `tx`. One statement: the alert
  // recorded for (source, event id) when the event id is not empty, and the
  // current alert of (workspace, source, fingerprint).
  static EventLookup lookup(db::Tx& tx, std::string_view workspaceId, std::string_view sourceId,
                            std::string_view eventId, std::string_view fingerprint);

  // Records that `eventId` of the source led to `alertId` (nothing for an
  // empty event id) and, when `seen`, moves the source's last_seen to the
  // database's now. A record whose alert has since been deleted is pointed
  // at the new alert; a live record is left as it is.
  static void recordEvent(db::Tx& tx, std::string_view sourceId, std::string_view eventId,
                          std::string_view alertId, bool seen);

  // The workspace's erase_description_on_resolve setting; missing or not
  // JSON true counts as false.
  static bool eraseDescriptionOnResolve(db::Tx& tx, std::string_view workspaceId);
};

}  // namespace ravenly
