#pragma once
// What the replication tasks (pull, hello, election, snapshot copy) share:
// the process's pool, configuration, clock, peer view and peer client. All
// of them outlive every task.
#include "app/alerts/alert_changes.h"
#include "app/peering/peer_client.h"
#include "app/peering/peer_view.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

struct PeeringDeps {
  db::Pool& pool;
  const Config& config;
  const Clock& clock;
  PeerViewCache& peers;
  PeerClient& client;
  // Alerts merged as duplicates while changes are applied change through it.
  AlertChanges& changes;
};

}  // namespace ravenly
