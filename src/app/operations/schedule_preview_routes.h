#pragma once
// POST /v1/oncall/preview: who is on call now and the coverage of the coming
// days for a schedule that has not been saved, checked exactly as a save
// would check it. It lives beside the records because the checks are theirs;
// the evaluation itself is the schedules module's.
#include "app/api/frame.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

class SchedulePreviewRoutes {
 public:
  SchedulePreviewRoutes(db::Pool& pool, const Clock& clock) : pool_(pool), clock_(clock) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void previewSchedule(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Clock& clock_;
};

}  // namespace ravenly
