#include "app/admin/delivery_jobs.h"

namespace ravenly {
namespace {

constexpr std::string_view kNewestDeliveries = R"sql(
SELECT id, alert_id, device_id, status, attempts, last_error, received_at, displayed_at,
       created_at
  FROM deliveries
 WHERE workspace_id = $1
 ORDER BY created_at DESC, id DESC
 LIMIT $2)sql";

}  // namespace

std::vector<DeliveryJob> DeliveryJobs::newest(db::Executor& db, std::string_view workspaceId) {
  auto rows = db.exec(kNewestDeliveries, workspaceId, kDeliveryJobsLimit);
  std::vector<DeliveryJob> out;
  out.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) {
    out.push_back(DeliveryJob{.id = rows.text(i, 0),
                              .alert_id = rows.text(i, 1),
                              .device_id = rows.text(i, 2),
                              .status = rows.text(i, 3),
                              .attempts = rows.int64(i, 4),
                              .error = rows.text(i, 5),
                              .received_at = rows.optTime(i, 6),
                              .displayed_at = rows.optTime(i, 7),
                              .created_at = rows.time(i, 8)});
  }
  return out;
}

}  // namespace ravenly
