#pragma once
// The routes every installation answers whatever else it serves: health and
// readiness checks, the public status that the console and the mobile app
// read before signing in, and the web console's static files.
#include <atomic>
#include <functional>
#include <memory>

#include "core/config.h"
#include "core/context.h"
#include "core/json.h"
#include "db/pool.h"
#include "http/router.h"
#include "http/static_files.h"

namespace ravenly {

class SystemRoutes {
 public:
  struct Dependencies {
    const Config& config;
    Component component;
    db::Pool& pool;
    // True when the worker loop completed a cycle within the last 90 seconds.
    std::function<bool()> workerAlive;
    // The public peering summary of the status answer.
    std::function<json::value(const Context&)> peeringSummary;
    bool fcmEnabled = false;
  };

  explicit SystemRoutes(Dependencies deps);

  // GET /healthz and GET /readyz.
  void registerChecks(http::Router& router);
  // GET /v1/status.
  void registerStatus(http::Router& router);
  // The catch-all "/": the web console's files; a plain 404 under /v1/.
  void registerConsole(http::Router& router);

 private:
  void checkWorker() const;

  Dependencies deps_;
  http::StaticFiles console_;
  // Once the installation has an account it can never need set-up again
  // (no operation deletes users), so the count is not asked again.
  std::atomic<bool> hasAccounts_{false};
};

}  // namespace ravenly
