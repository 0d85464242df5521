#pragma once
// The one central object of the process: configuration, the database pool,
// the router and every shared cache. Endpoints and loops are its methods or
// take it by reference; it lives for the whole process.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/rate_limiter.h"
#include "core/config.h"
#include "core/context.h"
#include "db/pool.h"
#include "http/router.h"

namespace ravenly {

struct peerView;

class App {
 public:
  // Validates the configuration, builds the clients and registers the routes.
  // `pool` may be null (no hosted-mode guard then). Throws std::runtime_error
  // whose text is the reason ("RAVENLY_COMPONENT must be all, api or worker").
  static std::unique_ptr<App> New(db::Pool* pool, Config config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The top-level HTTP handler: security headers, panic recovery, routing.
  void Handler(http::Request& req, http::Response& res);
  // Background loops; each returns when `ctx` ends (at once where the
  // component or mode does not run it).
  void RunWorker(const Context& ctx);
  void RunPeering(const Context& ctx);

  // True when the worker loop completed a cycle within the last 90 seconds.
  bool workerAlive() const;
  bool fcmEnabled() const { return false; }

  db::Pool* DB = nullptr;
  Config config;
  http::Router mux;
  RateLimiter limiter;
  // End of the last worker cycle in Unix nanoseconds; 0 before the first.
  std::atomic<std::int64_t> workerCycle{0};
  // Cached peering view and the mutex that serialises its reload.
  std::atomic<std::shared_ptr<const peerView>> peerCache;
  std::mutex peerLoad;
  // The 32 decoded bytes of RAVENLY_INTEGRATION_SECRET_KEY; empty when unset.
  std::string integrationKey;

 private:
  App() = default;
  void routes();
  void validateCloudMode();
};

// Decodes RAVENLY_INTEGRATION_SECRET_KEY (trimmed): padded Base64, unpadded
// Base64, then hex; the first that yields exactly 32 bytes wins. Nothing for
// a value none of them accepts; empty for an empty value.
std::optional<std::string> decodeIntegrationKey(std::string_view text);

}  // namespace ravenly
