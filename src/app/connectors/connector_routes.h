#pragma once
// GET/PUT /v1/sources/{id}/alertmanager and POST
// /v1/sources/{id}/alertmanager/test: an Alertmanager source's connector as
// the console shows it (never its credentials), its configuration by an
// administrator, and a test call to the Alertmanager.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "app/connectors/alertmanager_connectors.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

class ConnectorRoutes {
 public:
  ConnectorRoutes(db::Pool& pool, const Config& config, const Clock& clock, AuditLog& audit,
                  const AlertmanagerConnectors& connectors)
      : pool_(pool), config_(config), clock_(clock), audit_(audit), connectors_(connectors) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void getAlertmanagerConnector(http::Request& req, http::Response& res, const Caller& caller);
  void putAlertmanagerConnector(http::Request& req, http::Response& res, const Caller& caller);
  void testAlertmanagerConnector(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Config& config_;
  const Clock& clock_;
  AuditLog& audit_;
  const AlertmanagerConnectors& connectors_;
};

}  // namespace ravenly
