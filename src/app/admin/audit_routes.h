#pragma once
// GET /v1/audit: the newest entries of the workspace's audit trail.
#include "app/api/frame.h"
#include "db/pool.h"

namespace ravenly {

class AuditRoutes {
 public:
  explicit AuditRoutes(db::Pool& pool) : pool_(pool) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  db::Pool& pool_;
};

}  // namespace ravenly
