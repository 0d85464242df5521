#pragma once
// GET /v1/diagnostics: the version, the newest delivery jobs and the state of
// peering, for administrators looking into a delivery problem.
#include "app/api/frame.h"
#include "app/peering/peer_view.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

class DiagnosticsRoutes {
 public:
  DiagnosticsRoutes(db::Pool& pool, const Config& config, PeerViewCache& peers, bool fcmEnabled)
      : pool_(pool), config_(config), peers_(peers), fcmEnabled_(fcmEnabled) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  db::Pool& pool_;
  const Config& config_;
  PeerViewCache& peers_;
  bool fcmEnabled_;
};

}  // namespace ravenly
