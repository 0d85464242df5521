/*
 * Ties the rule endpoints to one object that borrows the pool, clock and audit log it works with.
 */
#pragma once
// GET/POST /v1/rules, POST /v1/rules/preview, DELETE /v1/rules/{id}.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

class RuleRoutes {
 public:
  RuleRoutes(db::Pool& pool, const Clock& clock, AuditLog& audit)
      : pool_(pool), clock_(clock), audit_(audit) {}

  // The handlers capture `this`, so the object must outlive every call made through the routes.
  void registerRoutes(ApiRoutes& routes);

 private:
  void saveRule(http::Request& req, http::Response& res, const Caller& caller);
  void previewRule(http::Request& req, http::Response& res, const Caller& caller);
  void deleteRule(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Clock& clock_;
  AuditLog& audit_;
};

}  // namespace ravenly
