/*
 * Handles the administrator's requests to turn peering on or off, change its settings and members,
 * and replace this site's key. A handler that changes something writes to the database, marks the
 * shared peer view stale once the write is permanent, and answers; all but the disabling one
 * answer with the peering status. Enabling, disabling, removal and rotation group their statements
 * in a transaction, while the two single-statement updates run on their own. A refusal is thrown
 * as ApiError before anything has changed for good.
 */
#include "app/peering/peering_admin_routes.h"

#include <boost/describe.hpp>
#include <optional>

#include "app/peering/peer_auth.h"
#include "app/peering/peer_site.h"
#include "app/peering/peering_status.h"
#include "app/peering/site_keys.h"
#include "core/ids.h"
#include "db/advisory_lock.h"
#include "db/locks.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr const char* kMsgAlreadyEnabled = "Пиринг уже включён";
constexpr const char* kMsgConfirmSite = "Для подтверждения укажите ID этой площадки";
constexpr const char* kMsgFailoverRange = "Время переключения: от 5 до 300 секунд";
constexpr const char* kMsgRemoveSelf =
    "Эту площадку нельзя удалить из её собственной консоли. Удалите её с другой площадки или "
    "отключите пиринг";

constexpr std::string_view kPeeringOn = "SELECT EXISTS(SELECT 1 FROM peer_self)";
// peer_self goes first: from then on the trigger journals the rows below,
// so they are the first entries of the journal.
constexpr std::string_view kInsertSelf =
    "INSERT INTO peer_self(site_id,state,eligible,leader_site,leader_since,key) "
    "VALUES($1,'active',true,$1,now(),$2)";
// A cluster formed now never has a shared key: every site has its own.
constexpr std::string_view kInsertCluster = "INSERT INTO peer_cluster(cluster_id) VALUES($1)";
// seq_block is 0 for the founding site. $5 is the key's verifier; the key itself goes into
// peer_self.
constexpr std::string_view kInsertFirstSite =
    "INSERT INTO peer_sites(site_id,name,url,priority,seq_block,key_hash) "
    "VALUES($1,$2,$3,$4,0,$5)";

// peer_self first, so the trigger journals none of the deletions after it.
constexpr std::string_view kDisable =
    "DELETE FROM peer_self; DELETE FROM peer_sites; DELETE FROM peer_cluster; "
    "DELETE FROM peer_links; DELETE FROM peer_join_tokens; DELETE FROM peer_changes; "
    "DELETE FROM peer_versions; DELETE FROM peer_resync_seen";

// Has no WHERE: zero affected rows means there is no peer_cluster row, which the handler reports
// as peering off.
constexpr std::string_view kUpdateFailover = "UPDATE peer_cluster SET failover_seconds=$1";
// Leaves seq_block and the verifiers alone; the id only selects the row, so a site cannot be
// renamed this way.
constexpr std::string_view kUpdateSite =
    "UPDATE peer_sites SET name=$1,url=$2,priority=$3 WHERE site_id=$4";
constexpr std::string_view kDeleteSite = "DELETE FROM peer_sites WHERE site_id=$1";
constexpr std::string_view kDeleteLink = "DELETE FROM peer_links WHERE site_id=$1";
// The key before stays this site's fallback until the peering loop clears it
// (site_keys); RETURNING gives it, as previous_key now holds it.
constexpr std::string_view kRotateOwnKey =
    "UPDATE peer_self SET previous_key=key,key=$1,key_rotated_at=now() "
    "RETURNING site_id,previous_key";

struct RotatedKey {
  std::string siteId;
  std::string previousKey;
};
BOOST_DESCRIBE_STRUCT(RotatedKey, (), (siteId, previousKey))

struct DisableRequest {
  std::string confirm;
};
BOOST_DESCRIBE_STRUCT(DisableRequest, (), (confirm))

struct SettingsRequest {
  // The default lies below the accepted 5 to 300, so a value left at 0 is refused, not stored.
  int failover_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(SettingsRequest, (), (failover_seconds))

}  // namespace

void PeeringAdminRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add(
      "GET /v1/peering", Access::Admin,
      [this](http::Request& req, http::Response& res, const Caller&) { respondStatus(req, res); });
  routes.add("POST /v1/peering/enable", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               enablePeering(req, res, caller);
             });
  routes.add("POST /v1/peering/disable", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               disablePeering(req, res, caller);
             });
  routes.add("PATCH /v1/peering/settings", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               updatePeeringSettings(req, res, caller);
             });
  routes.add("PATCH /v1/peering/sites/{site}", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               updatePeerSite(req, res, caller);
             });
  routes.add("DELETE /v1/peering/sites/{site}", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               removePeerSite(req, res, caller);
             });
}

void PeeringAdminRoutes::registerRotateKey(ApiRoutes& routes) {
  routes.add("POST /v1/peering/rotate-key", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               rotatePeerKey(req, res, caller);
             });
}

// peeringStatus is given the cached view, so a handler that changed something must call invalidate
// first, or the answer could show the state from before the change.
void PeeringAdminRoutes::respondStatus(http::Request& req, http::Response& res) {
  respondJSON(res, 200, peeringStatus(peers_, pool_, config_, req.ctx));
}

void PeeringAdminRoutes::enablePeering(http::Request& req, http::Response& res,
                                       const Caller& caller) {
  PeerSiteInput in;
  decode(req, in);
  validSite(in, config_);
  {
    db::Tx tx(pool_, req.ctx);
    // The lock a join takes too: enabling and joining never interleave.
    db::lockForTransaction(tx, db::kPeeringLock);
    // Checked under the lock: of two enabling requests at once, the second waits for the first to
    // commit, then finds its row and gets 409.
    if (tx.exec(kPeeringOn).boolean(0, 0)) throw ApiError(409, kMsgAlreadyEnabled);
    std::string key = newID("pk_");
    tx.exec(kInsertSelf, in.site_id, key);
    tx.exec(kInsertCluster, newID("cl_"));
    tx.exec(kInsertFirstSite, in.site_id, in.name, in.url, in.priority, peerKeyVerifier(key));
    // Written through tx, so the audit entry and the rows commit together or not at all.
    AuditLog::record(tx, caller.workspaceId, caller.userId, "peering.enabled", in.site_id);
    tx.commit();
  }
  // Must follow the commit: a reload that read before it would cache the old rows as fresh for up
  // to a second.
  peers_.invalidate();
  respondStatus(req, res);
}

void PeeringAdminRoutes::disablePeering(http::Request& req, http::Response& res,
                                        const Caller& caller) {
  DisableRequest in;
  decode(req, in);
  PeerView view = peers_.current(req.ctx);
  if (!view.enabled) throw ApiError(409, kMsgPeeringOff);
  // Compared exactly, without trimming or lower-casing: for site "a1", "A1" is refused.
  if (in.confirm != view.siteId) throw ApiError(400, kMsgConfirmSite);
  {
    db::Tx tx(pool_, req.ctx);
    tx.execScript(kDisable);
    AuditLog::record(tx, caller.workspaceId, caller.userId, "peering.disabled", view.siteId);
    tx.commit();
  }
  peers_.invalidate();
  respondJSON(res, 200, json::object{{"ok", true}});
}

void PeeringAdminRoutes::updatePeeringSettings(http::Request& req, http::Response& res,
                                               const Caller& caller) {
  SettingsRequest in;
  decode(req, in);
  if (in.failover_seconds < 5 || in.failover_seconds > 300) {
    throw ApiError(400, kMsgFailoverRange);
  }
  db::Autocommit db(pool_, req.ctx);
  if (db.exec(kUpdateFailover, in.failover_seconds).affected() == 0) {
    throw ApiError(409, kMsgPeeringOff);
  }
  // The update is already permanent here. Marking the view stale before the audit write means this
  // process sees the change even if that write throws.
  peers_.invalidate();
  audit_.recordCommitted(req.ctx, caller, "peering.settings_updated",
                         std::to_string(in.failover_seconds));
  respondStatus(req, res);
}

void PeeringAdminRoutes::updatePeerSite(http::Request& req, http::Response& res,
                                        const Caller& caller) {
  PeerSiteInput in;
  decode(req, in);
  // The path decides which site is edited; a site_id in the body is overwritten. Set before
  // validSite, which normalises and checks it.
  in.site_id = std::string(req.param("site"));
  validSite(in, config_);
  db::Autocommit db(pool_, req.ctx);
  // No row matches for an unknown id and also with peering off, as disabling empties peer_sites;
  // both give 404.
  if (db.exec(kUpdateSite, in.name, in.url, in.priority, in.site_id).affected() == 0) {
    throw ApiError(404, kMsgNotFound);
  }
  peers_.invalidate();
  audit_.recordCommitted(req.ctx, caller, "peering.site_updated", in.site_id);
  respondStatus(req, res);
}

void PeeringAdminRoutes::removePeerSite(http::Request& req, http::Response& res,
                                        const Caller& caller) {
  std::string site(req.param("site"));
  PeerView view = peers_.current(req.ctx);
  if (view.enabled && site == view.siteId) throw ApiError(400, kMsgRemoveSelf);
  {
    db::Tx tx(pool_, req.ctx);
    if (tx.exec(kDeleteSite, site).affected() == 0) throw ApiError(404, kMsgNotFound);
    tx.exec(kDeleteLink, site);
    tx.commit();
  }
  // The peering loop's threads for the removed site stop at a later tick, when syncLinks no longer
  // finds it in the view.
  peers_.invalidate();
  audit_.recordCommitted(req.ctx, caller, "peering.site_removed", site);
  respondStatus(req, res);
}

void PeeringAdminRoutes::rotatePeerKey(http::Request& req, http::Response& res,
                                       const Caller& caller) {
  std::string key = newID("pk_");
  {
    db::Tx tx(pool_, req.ctx);
    // Assignments in an UPDATE read the old row: with key K1 and previous K0, the row becomes K2
    // and K1, K0 is dropped, and RETURNING gives K1. No peer_self row means no result, hence the
    // 409.
    std::optional<RotatedKey> rotated = tx.exec(kRotateOwnKey, key).optionalOne<RotatedKey>();
    if (!rotated) throw ApiError(409, kMsgPeeringOff);
    // Shares the transaction, so the new key cannot be committed if publishing its verifiers
    // throws.
    publishVerifiers(tx, rotated->siteId, key, rotated->previousKey);
    tx.commit();
  }
  peers_.invalidate();
  audit_.recordCommitted(req.ctx, caller, "peering.key_rotated", "");
  respondStatus(req, res);
}

}  // namespace ravenly
