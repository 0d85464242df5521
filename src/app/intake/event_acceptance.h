#pragma once
// Acceptance of one event for a source: in one transaction under the
// source's advisory lock, a replayed event id answers the alert it led to;
// otherwise the event opens, updates, reopens or resolves the alert of its
// problem (or is recorded as stale), which is routed and paged through the
// alert change pattern, and the transaction commits.
#include <string>

#include "app/alerts/alert.h"
#include "app/alerts/alert_changes.h"
#include "app/intake/event_formats.h"
#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

// The source an event arrives through; acceptance uses its id, workspace and
// name (the actor of its timeline entries).
struct AcceptingSource {
  std::string id;
  std::string workspaceId;
  std::string name;
};

struct Acceptance {
  Alert alert;                // as stored after this event (or as found)
  bool deduplicated = false;  // the event id had been accepted before; nothing changed
  // The event may not open an alert and none was open: nothing was stored,
  // and `alert` is empty.
  bool skipped = false;
};

class EventAcceptance {
 public:
  EventAcceptance(db::Pool& pool, AlertChanges& changes) : pool_(pool), changes_(changes) {}

  // Accepts `event`, normalised when it was received, and commits before
  // returning, so the result is durable. Throws ApiError 400 for a routing
  // refusal (a missing linked record), db::Error otherwise; nothing of the
  // event is stored then.
  Acceptance accept(const Context& ctx, const AcceptingSource& source,
                    const NormalizedEvent& event);

 private:
  db::Pool& pool_;
  AlertChanges& changes_;
};

}  // namespace ravenly
