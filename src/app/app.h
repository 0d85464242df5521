#pragma once
// The one central object of the process: it validates the configuration,
// builds every subsystem with what it needs (pool, clock, configuration,
// audit trail …), registers their routes in the order the API promises, and
// runs the background loops. It lives for the whole process.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "core/context.h"
#include "db/pool.h"
#include "http/server.h"

namespace ravenly {

class ServerMetrics;

class App {
 public:
  // Validates the configuration, builds the subsystems and registers the
  // routes. Without a pool only the configuration is checked (and nothing
  // can be served). Throws std::runtime_error whose text is the reason
  // ("RAVENLY_COMPONENT must be all, api or worker").
  static std::unique_ptr<App> New(db::Pool* pool, Config config,
                                  const Clock& clock = SystemClock::instance());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& config() const { return config_; }
  Component component() const { return component_; }

  // What the HTTP server serves: security headers, recovery, routing.
  std::shared_ptr<http::Service> service() const;
  // Server settings that follow from the configuration and the pool: the
  // work pool sized for the database, the connection caps, the headers of
  // the server's own answers.
  http::ServerOptions serverOptions() const;
  // The server's own metrics, served on RAVENLY_METRICS_ADDR when set.
  ServerMetrics& metrics() const;

  // Background loops; each returns when `ctx` ends (at once where the
  // component or mode does not run it).
  void RunWorker(const Context& ctx);
  void RunPeering(const Context& ctx);
  // One worker cycle on the caller's thread (tests).
  void runWorkerCycle(const Context& ctx);

 private:
  struct Parts;
  App(Config config, Component component, const Clock& clock);
  void build(db::Pool& pool);
  void registerRoutes();
  void validateCloudMode(db::Pool& pool) const;

  Config config_;
  Component component_;
  const Clock& clock_;
  std::unique_ptr<Parts> parts_;
};

// Decodes RAVENLY_INTEGRATION_SECRET_KEY (trimmed): padded Base64, unpadded
// Base64, then hex; the first that yields exactly 32 bytes wins. Nothing for
// a value none of them accepts; empty for an empty value.
std::optional<std::string> decodeIntegrationKey(std::string_view text);

}  // namespace ravenly
