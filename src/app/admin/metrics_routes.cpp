#include "app/admin/metrics_routes.h"

#include "app/admin/metrics_store.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

// The figures are read from one snapshot, so they agree with each other
// while incidents and deliveries keep changing.
constexpr std::string_view kSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

}  // namespace

void MetricsRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/metrics", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               Time now = clock_.now();
               db::Tx tx(pool_, req.ctx, kSnapshot);
               WorkspaceMetrics metrics = MetricsStore::read(tx, caller.workspaceId, now);
               tx.commit();
               respond(res, 200, metrics);
             });
}

}  // namespace ravenly
