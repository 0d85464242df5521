/*
 * Reads the latest deliveries of one workspace with a single query, capped at kDeliveryJobsLimit.
 */
#include "app/admin/delivery_jobs.h"

namespace ravenly {
namespace {

// The id breaks ties, so rows created at the same instant keep a stable order.
constexpr std::string_view kNewestDeliveries = R"sql(
SELECT id, alert_id, device_id, status, attempts, last_error AS error, received_at,
       displayed_at, created_at
  FROM deliveries
 WHERE workspace_id = $1
 ORDER BY created_at DESC, id DESC
 LIMIT $2)sql";

}  // namespace

std::vector<DeliveryJob> DeliveryJobs::newest(db::Executor& db, std::string_view workspaceId) {
  return db.exec(kNewestDeliveries, workspaceId, kDeliveryJobsLimit).all<DeliveryJob>();
}

}  // namespace ravenly
