#pragma once
// Who manages this site and who leads the cluster.
//
// The manager lease makes sure that of several processes sharing one site
// database only one runs the peering work; the election lets every site
// decide on its own, from what its hellos and pulls have told it, which
// site is the leader. The hello task is where that knowledge comes from.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/peering/peering_deps.h"
#include "core/context.h"

namespace ravenly {

inline constexpr auto kHelloInterval = std::chrono::seconds(2);
inline constexpr auto kHelloLimit = std::chrono::seconds(3);

// Takes or keeps this site's manager lease for `managerId` for 10 seconds.
// True when this process holds it; a database error counts as not held.
bool renewManagerLease(db::Pool& pool, const Context& ctx, std::string_view managerId);

// Gives the lease up at once, so another process of this site may take it on
// its next tick. Errors are logged, never thrown.
void releaseManagerLease(db::Pool& pool, const Context& ctx, std::string_view managerId);

struct PeerCandidate {
  std::string siteId;
  int priority = 0;
};

// The best candidate: lowest priority, then smallest site id (byte order);
// '' for none.
std::string chooseLeader(std::vector<PeerCandidate> candidates);

// Decides this site's eligibility and the leader from the stored link state
// and stores both. During the first fail-over period after the loop started
// (`uptime`), it neither promotes this site nor replaces a known leader.
// Throws on a database error.
void electLeader(PeeringDeps& deps, const Context& ctx, std::chrono::nanoseconds uptime);

// One hello exchange with `siteId`, its outcome written to peer_links.
void peerHello(PeeringDeps& deps, const Context& ctx, std::string_view siteId);

// The hello task of one remote site: an exchange every 2 seconds until `ctx`
// is cancelled.
void peerHelloLoop(PeeringDeps& deps, const Context& ctx, std::string siteId);

}  // namespace ravenly
