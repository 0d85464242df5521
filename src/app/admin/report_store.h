#pragma once
// The incident report: how many incidents a workspace had over a period and
// how fast it reacted, per service, responder or team, in one aggregate query.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

struct ReportRow {
  std::string name;
  std::int64_t incidents = 0;
  std::int64_t acknowledged = 0;
  std::int64_t resolved = 0;
  // Seconds; empty when the group has no measured value.
  std::optional<double> median_ack_seconds;
  std::optional<double> p95_ack_seconds;
  std::optional<double> median_resolve_seconds;
  std::optional<double> p95_resolve_seconds;
};
BOOST_DESCRIBE_STRUCT(ReportRow, (),
                      (name, incidents, acknowledged, resolved, median_ack_seconds, p95_ack_seconds,
                       median_resolve_seconds, p95_resolve_seconds))

enum class ReportGroup { Service, Responder, Team };

class ReportStore {
 public:
  // Incidents of the workspace accepted at or after `now` minus `days`
  // days, grouped; most incidents first, then by label.
  static std::vector<ReportRow> report(db::Executor& db, std::string_view workspaceId, Time now,
                                       int days, ReportGroup group);
};

}  // namespace ravenly
