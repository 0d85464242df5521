#pragma once
// Peering administration: GET /v1/peering, POST /v1/peering/enable and
// /disable, PATCH /v1/peering/settings, PATCH and DELETE
// /v1/peering/sites/{site}, POST /v1/peering/rotate-key (this site's own
// peer key). Every change to peer_self, peer_cluster or peer_sites drops the
// cached peer view right after, so this process sees it at once. No key is
// ever shown.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "app/peering/peer_view.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

class PeeringAdminRoutes {
 public:
  PeeringAdminRoutes(db::Pool& pool, const Config& config, AuditLog& audit, PeerViewCache& peers)
      : pool_(pool), config_(config), audit_(audit), peers_(peers) {}

  // Everything but the join-token route, which sits between the member routes
  // and key rotation; registerRotateKey adds the last one.
  void registerRoutes(ApiRoutes& routes);
  void registerRotateKey(ApiRoutes& routes);

 private:
  void enablePeering(http::Request& req, http::Response& res, const Caller& caller);
  void disablePeering(http::Request& req, http::Response& res, const Caller& caller);
  void updatePeeringSettings(http::Request& req, http::Response& res, const Caller& caller);
  void updatePeerSite(http::Request& req, http::Response& res, const Caller& caller);
  void removePeerSite(http::Request& req, http::Response& res, const Caller& caller);
  void rotatePeerKey(http::Request& req, http::Response& res, const Caller& caller);
  void respondStatus(http::Request& req, http::Response& res);

  db::Pool& pool_;
  const Config& config_;
  AuditLog& audit_;
  PeerViewCache& peers_;
};

}  // namespace ravenly
