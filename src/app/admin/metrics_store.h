#pragma once
// The live operational figures of a workspace over all time: open and
// critical incidents, events and folded repeats, acknowledgement, receipt
// and dispatch speed, compliance of critical incidents with their
// acknowledgement policy, and the noisiest sources.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

struct TopSource {
  std::string name;
  std::int64_t instances = 0;  // incidents of the source
  std::int64_t events = 0;
  std::int64_t suppressed = 0;
};
BOOST_DESCRIBE_STRUCT(TopSource, (), (name, instances, events, suppressed))

struct WorkspaceMetrics {
  std::int64_t active = 0;
  std::int64_t unacked = 0;
  std::int64_t critical = 0;
  std::int64_t resolved = 0;
  std::int64_t total_events = 0;
  std::int64_t suppressed_repeats = 0;
  std::optional<double> median_ack_seconds;
  std::optional<double> p95_ack_seconds;
  std::optional<double> median_receipt_seconds;
  std::optional<double> p95_receipt_seconds;
  std::int64_t pending_deliveries = 0;
  std::int64_t failed_deliveries = 0;
  std::int64_t critical_total = 0;
  std::int64_t critical_within_policy = 0;
  std::int64_t critical_overdue = 0;
  std::optional<double> p95_dispatch_seconds;
  std::vector<TopSource> top_sources;
};
BOOST_DESCRIBE_STRUCT(WorkspaceMetrics, (),
                      (active, unacked, critical, resolved, total_events, suppressed_repeats,
                       median_ack_seconds, p95_ack_seconds, median_receipt_seconds,
                       p95_receipt_seconds, pending_deliveries, failed_deliveries, critical_total,
                       critical_within_policy, critical_overdue, p95_dispatch_seconds, top_sources))

// An incident without its own acknowledgement policy is judged against this.
inline constexpr std::int64_t kDefaultAckPolicySeconds = 300;

class MetricsStore {
 public:
  // Reads every figure on `db` (one consistent snapshot when `db` is a
  // repeatable-read transaction). `now` decides which unacknowledged
  // critical incidents are overdue.
  static WorkspaceMetrics read(db::Executor& db, std::string_view workspaceId, Time now);
};

}  // namespace ravenly
