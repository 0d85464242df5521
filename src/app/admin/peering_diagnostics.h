#pragma once
// The `peering` member of the diagnostics report: {"enabled": false} while
// peering is off; otherwise this site's role, the members and the state of
// the links to the other members.
#include <boost/json/value.hpp>

#include "app/peering/peer_view.h"
#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

// Throws on a database error (the report then fails).
boost::json::value peeringDiagnostics(PeerViewCache& peers, db::Pool& pool, const Context& ctx);

}  // namespace ravenly
