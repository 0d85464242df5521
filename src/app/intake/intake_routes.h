#pragma once
// POST /v1/events and POST /v1/integrations/{kind}/{token}: monitoring tools
// post events with their source token; POST /v1/sources/{id}/test sends a
// test alert through a source for a signed-in member.
#include <cstddef>
#include <functional>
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

// The largest intake body by default: a notification of thousands of alerts
// from one outage must fit (RAVENLY_INTAKE_MAX_BODY).
inline constexpr std::size_t kDefaultIntakeMaxBody = 4 << 20;

struct IntakeOptions {
  std::size_t maxBody = kDefaultIntakeMaxBody;
  // Counts accepted events and refused requests by kind (and reason).
  ServerMetrics* metrics = nullptr;
  // Whether a refusal that names no source (an unknown token) may be logged
  // for this request's client now; absent: always. Anybody can send those,
  // so they must not be able to flood the log.
  std::function<bool(const http::Request&)> mayLogUnknownToken;
};

class IntakeRoutes {
 public:
  IntakeRoutes(db::Pool& pool, AlertChanges& changes, const Clock& clock,
               IntakeOptions options = {})
      : pool_(pool), clock_(clock), acceptance_(pool, changes), options_(std::move(options)) {}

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
  IntakeOptions options_;
};

}  // namespace ravenly
