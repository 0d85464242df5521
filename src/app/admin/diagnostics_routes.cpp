/*
 * Builds the administrators' diagnostics report from two database reads and a few values fixed at
 * construction. Both reads finish before the response is written, so a failing one cannot leave
 * half a report behind.
 */
#include "app/admin/diagnostics_routes.h"

#include "app/admin/delivery_jobs.h"
#include "app/peering/peering_status.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

// A fixed label; nothing is probed to produce it.
constexpr std::string_view kQueue = "postgresql transactional outbox";

}  // namespace

void DiagnosticsRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/diagnostics", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               db::Autocommit db(pool_, req.ctx);
               // The jobs are limited to the caller's workspace, while the peering part below
               // describes the whole site.
               auto jobs = DeliveryJobs::newest(db, caller.workspaceId);
               json::value peering = peeringDiagnostics(peers_, pool_, req.ctx);
               // "database" is only ever "ok": with the database down the
               // reads above have already failed the request.
               respondJSON(res, 200,
                           json::object{{"version", config_.version},
                                        {"database", "ok"},
                                        {"queue", kQueue},
                                        {"fcm_enabled", fcmEnabled_},
                                        {"peering", std::move(peering)},
                                        {"delivery_jobs", json::encode(jobs)}});
             });
}

}  // namespace ravenly
