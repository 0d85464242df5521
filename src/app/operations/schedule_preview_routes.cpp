#include "app/operations/schedule_preview_routes.h"

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/operations/directory_store.h"
#include "app/operations/ops_record.h"
#include "app/operations/validate_ops.h"
#include "app/schedules/on_call.h"
#include "app/schedules/schedule.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::int64_t kMinPreviewDays = 1;
constexpr std::int64_t kMaxPreviewDays = 31;
constexpr std::int64_t kDefaultPreviewDays = 7;

struct PreviewRequest {
  json::value schedule;  // checked as the document of a schedule record
  Time start = kUnsetTime;
  std::int64_t days = 0;
};
BOOST_DESCRIBE_STRUCT(PreviewRequest, (), (schedule, start, days))

struct SchedulePreview {
  std::string now_user_id;
  std::vector<CoverageSegment> coverage;
};
BOOST_DESCRIBE_STRUCT(SchedulePreview, (), (now_user_id, coverage))

}  // namespace

void SchedulePreviewRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("POST /v1/oncall/preview", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               previewSchedule(req, res, caller);
             });
}

void SchedulePreviewRoutes::previewSchedule(http::Request& req, http::Response& res,
                                            const Caller& caller) {
  PreviewRequest in;
  decode(req, in);

  // The checks of a save read the workspace (members, the owning team); a
  // read-only transaction that is rolled back guarantees the preview leaves
  // nothing behind. No lock: nothing is written, so nothing needs ordering.
  json::value document;
  {
    db::Tx tx(pool_, req.ctx, "BEGIN READ ONLY");
    StoreOpsDirectory directory(tx, caller.workspaceId);
    document = validateOps(ops_kind::kSchedules, {}, in.schedule, directory);
    tx.rollback();
  }
  OnCallSchedule schedule;
  decodeOpsRecord(ops_kind::kSchedules, document, schedule);

  Time now = clock_.now();
  Time start = in.start == kUnsetTime ? now : in.start;
  std::int64_t days = in.days;
  if (days < kMinPreviewDays || days > kMaxPreviewDays) days = kDefaultPreviewDays;
  Time end = start + std::chrono::hours(24 * days);

  respond(res, 200,
          SchedulePreview{.now_user_id = onCallAt(now, schedule),
                          .coverage = scheduleCoverage(start, end, schedule)});
}

}  // namespace ravenly
