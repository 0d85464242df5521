#pragma once
// What administrators and the diagnostics report see of peering: the full
// status object (this site, the members, the links to them, the journal),
// and the shorter summary of the diagnostics report. Neither ever carries the
// cluster key.
#include <boost/json/value.hpp>

#include "app/peering/peer_view.h"
#include "core/config.h"
#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

// The status object of GET /v1/peering, read afresh (the cached view is
// dropped first, so an administrator always sees the state as it is).
// Throws on a database error.
boost::json::value peeringStatus(PeerViewCache& peers, db::Pool& pool, const Config& config,
                                 const Context& ctx);

// The `peering` member of the diagnostics report: {"enabled": false} while
// peering is off; otherwise this site's role, the members and the state of
// the links to the other members. Throws on a database error.
boost::json::value peeringDiagnostics(PeerViewCache& peers, db::Pool& pool, const Context& ctx);

}  // namespace ravenly
