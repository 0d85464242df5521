#include "app/peering/site_keys.h"

#include <boost/describe.hpp>
#include <optional>

#include "app/peering/capture.h"
#include "app/peering/peer_auth.h"
#include "core/log.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kExpirePreviousKey =
    "UPDATE peer_self SET previous_key='' "
    "WHERE previous_key<>'' AND key_rotated_at<now()-make_interval(secs=>$1)";

constexpr std::string_view kOwnKeys = "SELECT site_id,key,previous_key FROM peer_self";

struct OwnKeys {
  std::string siteId;
  std::string key;
  std::string previousKey;
};
BOOST_DESCRIBE_STRUCT(OwnKeys, (), (siteId, key, previousKey))

constexpr std::string_view kPublishVerifiers =
    "UPDATE peer_sites SET key_hash=$2,previous_key_hash=$3 "
    "WHERE site_id=$1 AND (key_hash<>$2 OR previous_key_hash<>$3)";

constexpr std::string_view kForgetClusterKey =
    "UPDATE peer_cluster SET key='',previous_key='' WHERE key<>'' OR previous_key<>''";

constexpr std::string_view kAdoptVerifier =
    "UPDATE peer_sites SET key_hash=$2 WHERE site_id=$1 AND key_hash=''";

}  // namespace

bool publishVerifiers(db::Executor& db, std::string_view siteId, std::string_view key,
                      std::string_view previousKey) {
  return db.exec(kPublishVerifiers, siteId, peerKeyVerifier(key),
                 previousKey.empty() ? std::string() : peerKeyVerifier(previousKey))
             .affected() > 0;
}

void keepSiteKeys(PeeringDeps& deps, const Context& ctx) {
  db::Autocommit db(deps.pool, ctx);
  auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(kPreviousKeyLifetime);
  db.exec(kExpirePreviousKey, static_cast<long long>(lifetime.count()));
  std::optional<OwnKeys> own = db.exec(kOwnKeys).optionalOne<OwnKeys>();
  if (!own || own->key.empty()) return;
  // Also puts back verifiers that a replicated edit of this row carried from
  // a site that had not seen the latest rotation yet.
  if (publishVerifiers(db, own->siteId, own->key, own->previousKey)) {
    deps.peers.invalidate();
  }

  PeerView view = deps.peers.current(ctx);
  if (view.clusterKey.empty() && view.previousClusterKey.empty()) return;
  if (!view.everyVerifierKnown()) return;
  db::Tx tx(deps.pool, ctx);
  // The keys never leave this site, and this is no change for the members:
  // the row keeps its version register and no journal entry is written.
  captureAsCopyFrom(tx, view.siteId);
  tx.exec(kForgetClusterKey);
  tx.commit();
  deps.peers.invalidate();
  log::info("peering cluster key dropped: every member has a key of its own",
            {{"site", view.siteId}});
}

void adoptVerifier(PeeringDeps& deps, const Context& ctx, std::string_view siteId,
                   std::string_view verifier) {
  db::Tx tx(deps.pool, ctx);
  // As a copy of the member's own row: version 0 leaves its register as it
  // is, so the member's next real change still applies, and nothing is
  // journalled.
  captureAsCopyFrom(tx, siteId);
  bool adopted = tx.exec(kAdoptVerifier, siteId, verifier).affected() > 0;
  tx.commit();
  if (!adopted) return;
  deps.peers.invalidate();
  log::info("peering verifier taken from hello", {{"site", siteId}});
}

}  // namespace ravenly
