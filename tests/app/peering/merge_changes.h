#pragma once
// The alert change pattern as the replication code uses it: alerts merged
// as duplicates change through it, and are never routed or paged.
#include "app/alerts/alert_changes.h"
#include "app/routing/incident_router.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly::test {

struct MergeChanges {
  explicit MergeChanges(db::Pool& pool, const Clock& clock = SystemClock::instance())
      : router(clock), changes(pool, router, nullptr, clock) {}
  IncidentRouter router;
  AlertChanges changes;
};

}  // namespace ravenly::test
