#pragma once
// POST /v1/alerts/{id}/source-silence/preview, POST and DELETE
// /v1/alerts/{id}/source-silence: a responder silences an incident at its
// source's Alertmanager. Creation is two-step: the preview says how many
// Alertmanager alerts the silence would cover, and the creation must state
// that count, so nobody silences more than they saw. These routes wait on
// the Alertmanager (each call bounded) and run on the network work pool,
// with no transaction or row lock open while they wait: what was checked
// before the call is checked again when its outcome is recorded.
#include <utility>

#include "app/alerts/alert_changes.h"
#include "app/api/frame.h"
#include "app/connectors/alertmanager_connectors.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

class SourceSilenceRoutes {
 public:
  SourceSilenceRoutes(db::Pool& pool, const Clock& clock, AlertChanges& changes,
                      const AlertmanagerConnectors& connectors)
      : pool_(pool), clock_(clock), changes_(changes), connectors_(connectors) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void previewSourceSilence(http::Request& req, http::Response& res, const Caller& caller);
  void createSourceSilence(http::Request& req, http::Response& res, const Caller& caller);
  void cancelSourceSilence(http::Request& req, http::Response& res, const Caller& caller);
  // The path's alert of the caller's workspace (404 when there is none) and
  // its source's connector, read with no transaction left open.
  std::pair<Alert, AlertmanagerRuntimeConnector> readForSilence(const http::Request& req,
                                                                const Caller& caller);

  db::Pool& pool_;
  const Clock& clock_;
  AlertChanges& changes_;
  const AlertmanagerConnectors& connectors_;
};

}  // namespace ravenly
