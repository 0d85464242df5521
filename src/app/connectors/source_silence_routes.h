#pragma once
// POST /v1/alerts/{id}/source-silence/preview, POST and DELETE
// /v1/alerts/{id}/source-silence: a responder silences an incident at its
// source's Alertmanager. Creation is two-step: the preview says how many
// Alertmanager alerts the silence would cover, and the creation must state
// that count, so nobody silences more than they saw. These routes wait on
// the Alertmanager (each call bounded) and run on the network work pool.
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

  db::Pool& pool_;
  const Clock& clock_;
  AlertChanges& changes_;
  const AlertmanagerConnectors& connectors_;
};

}  // namespace ravenly
