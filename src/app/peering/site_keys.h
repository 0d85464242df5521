#pragma once
// This site's own peer key over its life, as the peering loop keeps it:
// the key before a rotation is dropped 10 minutes after it, the verifiers on
// this site's member row always match its keys (the row replicates, so the
// members learn them by pulling), and the cluster key a cluster shared
// before is forgotten once every member has a verifier.
//
// While a cluster switches from that shared key, a member may have missed
// another's verifier (a site of the earlier version drops the column it
// does not know when it applies the row): the verifier a member states of
// itself in its hello answer is taken, as the journal would have brought
// it, but only where none is known.
#include <chrono>
#include <string_view>

#include "app/peering/peering_deps.h"
#include "core/context.h"
#include "db/transaction.h"

namespace ravenly {

// How long a rotated-out key stays this site's fallback, and its verifier
// on this site's row: long enough for every reachable member to pull the
// new verifier.
inline constexpr auto kPreviousKeyLifetime = std::chrono::minutes(10);

// Writes the verifiers of `key` and `previousKey` ('' for none) on this
// site's member row `siteId` unless they are there already: a local write,
// journalled, so the members learn them by pulling. True when it wrote.
bool publishVerifiers(db::Executor& db, std::string_view siteId, std::string_view key,
                      std::string_view previousKey);

// One pass of the upkeep above on an active site; throws on a database
// error.
void keepSiteKeys(PeeringDeps& deps, const Context& ctx);

// Takes `verifier` as member `siteId`'s when this site knows none for it.
// Not journalled: every member takes it from the member itself.
void adoptVerifier(PeeringDeps& deps, const Context& ctx, std::string_view siteId,
                   std::string_view verifier);

}  // namespace ravenly
