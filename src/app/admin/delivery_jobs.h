#pragma once
// The most recent delivery rows of a workspace, as the diagnostics page
// lists them.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

struct DeliveryJob {
  std::string id;
  std::string alert_id;
  std::string device_id;
  std::string status;
  std::int64_t attempts = 0;
  std::string error;  // the row's last_error
  std::optional<Time> received_at;
  std::optional<Time> displayed_at;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(DeliveryJob, (),
                      (id, alert_id, device_id, status, attempts, error, received_at, displayed_at,
                       created_at))

inline constexpr int kDeliveryJobsLimit = 100;

class DeliveryJobs {
 public:
  // The newest kDeliveryJobsLimit rows, newest first.
  static std::vector<DeliveryJob> newest(db::Executor& db, std::string_view workspaceId);
};

}  // namespace ravenly
