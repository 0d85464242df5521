/*
 * Declares the class that serves a workspace's source endpoints, working on a pool, configuration
 * and audit log that it borrows.
 */
#pragma once
// GET/POST /v1/sources, POST /v1/sources/{id}/rotate, DELETE /v1/sources/{id}.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

class SourceRoutes {
 public:
  SourceRoutes(db::Pool& pool, const Config& config, AuditLog& audit)
      : pool_(pool), config_(config), audit_(audit) {}

  // The handlers capture `this`, so the object must outlive the routes.
  void registerRoutes(ApiRoutes& routes);

 private:
  void createSource(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Config& config_;
  AuditLog& audit_;
};

}  // namespace ravenly
