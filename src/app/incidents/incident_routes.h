/*
 * Ties the alert endpoints to the pool, the configuration and the alert change pattern.
 */
#pragma once
// GET /v1/alerts, GET /v1/alerts/{id} and POST /v1/alerts/{id}/actions.
#include "app/alerts/alert_changes.h"
#include "app/api/frame.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

class IncidentRoutes {
 public:
  IncidentRoutes(db::Pool& pool, const Config& config, AlertChanges& changes)
      : pool_(pool), config_(config), changes_(changes) {}

  // The handlers capture `this`, so the object must stay in place for as long as `routes` may call
  // them.
  void registerRoutes(ApiRoutes& routes);

 private:
  void alerts(http::Request& req, http::Response& res, const Caller& caller);
  void alertDetail(http::Request& req, http::Response& res, const Caller& caller);
  void action(http::Request& req, http::Response& res, const Caller& caller);

  // Borrowed, not owned: all three must outlive this object.
  db::Pool& pool_;
  const Config& config_;
  AlertChanges& changes_;
};

}  // namespace ravenly
