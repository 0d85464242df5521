#pragma once
// POST /v1/events and POST /v1/integrations/{kind}/{token}: monitoring tools
// post events with their source token; POST /v1/sources/{id}/test sends a
// test alert through a source for a signed-in member.
#include <string_view>

#include "app/alerts/alert_changes.h"
#include "app/api/frame.h"
#include "app/intake/event_acceptance.h"
#include "app/observability/server_metrics.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

inline constexpr const char* kMsgInvalidSourceToken = "Invalid source token";
inline constexpr const char* kMsgKindMismatch = "Source type does not match endpoint";

class IntakeRoutes {
 public:
  // `metrics`, when given, counts accepted and refused events by kind.
  IntakeRoutes(db::Pool& pool, AlertChanges& changes, const Clock& clock,
               ServerMetrics* metrics = nullptr)
      : pool_(pool), clock_(clock), acceptance_(pool, changes, clock), metrics_(metrics) {}

  // POST /v1/sources/{id}/test, registered with the other source routes.
  void registerSourceTest(ApiRoutes& routes);
  // The two intake endpoints.
  void registerIntake(ApiRoutes& routes);

 private:
  // Authenticates the source by `token`, reads the body in the format of
  // `kind`, and accepts every event in order, each in its own transaction.
  void ingest(http::Request& req, http::Response& res, std::string_view kind,
              std::string_view token);
  void testSource(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Clock& clock_;
  EventAcceptance acceptance_;
  ServerMetrics* metrics_;
};

}  // namespace ravenly
