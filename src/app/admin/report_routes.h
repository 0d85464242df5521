#pragma once
// GET /v1/reports: incidents and reaction times of a period, by service,
// responder or team, as JSON or as a CSV download.
#include <optional>
#include <string_view>

#include "app/api/frame.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

class ReportRoutes {
 public:
  ReportRoutes(db::Pool& pool, const Clock& clock) : pool_(pool), clock_(clock) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void reports(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Clock& clock_;
};

// The `days` parameter: absent or empty gives 30; otherwise a decimal
// integer from 1 to 365 (an optional sign allowed), else nothing.
std::optional<int> parseReportDays(std::optional<std::string_view> text);

}  // namespace ravenly
