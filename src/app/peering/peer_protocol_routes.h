#pragma once
// The site-to-site endpoints: POST /v1/peering/hello (liveness and state),
// GET /v1/peering/changes (the journal feed, a long poll) and GET
// /v1/peering/snapshot (one page of one replicated table with its row
// versions). Every request proves membership with the cluster key.
#include "app/api/frame.h"
#include "app/peering/peer_auth.h"
#include "app/peering/peer_view.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

class PeerProtocolRoutes {
 public:
  PeerProtocolRoutes(db::Pool& pool, const Config& config, const Clock& clock, PeerAuth& auth)
      : pool_(pool), config_(config), clock_(clock), auth_(auth) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void peerHello(http::Request& req, http::Response& res);
  void peerChanges(http::Request& req, http::Response& res);
  void peerSnapshot(http::Request& req, http::Response& res);

  db::Pool& pool_;
  const Config& config_;
  const Clock& clock_;
  PeerAuth& auth_;
};

}  // namespace ravenly
