#pragma once
// GET /v1/metrics: the workspace's live operational figures.
#include "app/api/frame.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

class MetricsRoutes {
 public:
  MetricsRoutes(db::Pool& pool, const Clock& clock) : pool_(pool), clock_(clock) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  db::Pool& pool_;
  const Clock& clock_;
};

}  // namespace ravenly
