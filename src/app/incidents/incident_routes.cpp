/*
 * Serves the alert list, the detail of one alert and the actions on it, each confined to the
 * caller's workspace. The two reads go through IncidentStore on an autocommit executor. An action
 * runs in one transaction: AlertChanges is given performAction as the edit, and a refusal leaves
 * as an ApiError before anything is committed.
 */
#include "app/incidents/incident_routes.h"

#include "app/alerts/alert.h"
#include "app/audit/audit_log.h"
#include "app/incidents/alert_list_query.h"
#include "app/incidents/incident_action.h"
#include "app/incidents/incident_store.h"
#include "db/transaction.h"

namespace ravenly {

void IncidentRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/alerts", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               alerts(req, res, caller);
             });
  routes.add("GET /v1/alerts/{id}", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               alertDetail(req, res, caller);
             });
  routes.add("POST /v1/alerts/{id}/actions", Access::NotViewer,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               action(req, res, caller);
             });
}

void IncidentRoutes::alerts(http::Request& req, http::Response& res, const Caller& caller) {
  AlertListQuery query = alertListQuery(req.query("state"), req.query("limit"), req.query("q"));
  db::Autocommit db(pool_, req.ctx);
  respondJSON(res, 200, IncidentStore::list(db, caller.workspaceId, query));
}

void IncidentRoutes::alertDetail(http::Request& req, http::Response& res, const Caller& caller) {
  std::string_view alertId = req.param("id");
  db::Autocommit db(pool_, req.ctx);
  auto detail = IncidentStore::detail(db, caller.workspaceId, alertId, config_.alertmanagerURL);
  if (!detail) throw ApiError(404, kMsgNotFound);
  // Stays behind the 404 check: timeline() does not test the id itself, while detail() has already
  // turned away one that is not storable text.
  auto entries = IncidentStore::timeline(db, caller.workspaceId, alertId, kDetailTimelineEntries);
  // The key is in every answer, as null when the alert has no Alertmanager source in the
  // workspace.
  json::value connector = nullptr;
  if (detail->connector) connector = json::encode(*detail->connector);
  respondJSON(res, 200,
              json::object{{"alert", std::move(detail->document)},
                           {"timeline", json::encode(entries)},
                           {"source_connector", std::move(connector)}});
}

void IncidentRoutes::action(http::Request& req, http::Response& res, const Caller& caller) {
  ActionRequest in;
  decode(req, in);
  std::string_view alertId = req.param("id");

  // The audit row belongs to the change: both commit, or neither.
  db::Tx tx(pool_, req.ctx);
  ChangeResult result = changes_.change(tx, caller.workspaceId, alertId, in.revision,
                                        [&](AlertEdit& e) { performAction(e, in, caller); });
  // A repeated ack writes nothing, so it leaves no audit row and no commit, yet still answers 200
  // with the alert. Past this check performAction has accepted the action, so the name is a known
  // one, such as "alert.ack".
  if (result.written) {
    AuditLog::record(tx, caller.workspaceId, caller.userId, "alert." + in.action, alertId);
    tx.commit();
  }
  respondJSON(res, 200, encodeAlert(result.alert));
}

}  // namespace ravenly
