/*
 * Registers the HTTP routes of one process on its mux, according to its configured component. The
 * two probes come first and exist everywhere; a worker stops there, while other components go on
 * to the status answer, the identity and source routes, and a catch-all that serves the web
 * console. Handlers capture the App and read its configuration and database on each request.
 */
#include <chrono>

#include "app/app.h"
#include "app/auth.h"
#include "app/frame.h"
#include "app/peering/view.h"
#include "app/sources.h"
#include "http/static_files.h"

namespace ravenly {
namespace {

// Bounds the ping in the readiness probe, so a stalled database is answered with 503 instead of
// holding the probe open.
constexpr auto kReadyDeadline = std::chrono::seconds(2);
constexpr std::string_view kCountUsers = "SELECT count(*) FROM users";

}  // namespace

void App::routes() {
  auto health = [this](http::Request&, http::Response& res) {
    // Only a worker can fail this probe. It sends no ping, unlike readiness, which reports an
    // unreachable database for every component.
    if (config.Component == "worker" && !workerAlive()) {
      throw apiError(503, "worker not progressing");
    }
    respond(res, 200,
            json::object{
                {"component", config.Component}, {"status", "ok"}, {"version", config.Version}});
  };
  auto ready = [this](http::Request& req, http::Response& res) {
    try {
      DB->ping(req.ctx.withTimeout(kReadyDeadline));
    } catch (const std::exception&) {
      throw apiError(503, "database unavailable");
    }
    if (config.Component == "worker" && !workerAlive()) {
      throw apiError(503, "worker not progressing");
    }
    respond(res, 200, json::object{{"status", "ready"}});
  };
  mux.add("GET /healthz", handle(health));
  mux.add("GET /readyz", handle(ready));
  if (config.Component == "worker") return;

  mux.add("GET /v1/status", handle([this](http::Request& req, http::Response& res) {
            // A failed count fails the whole status answer, whereas the peering part below can
            // fall back to a cached view.
            std::int64_t users = DB->exec(req.ctx, kCountUsers).int64(0, 0);
            json::object out;
            out["cloud_enabled"] = config.Cloud;
            out["signup_enabled"] = config.CloudSignup;
            // With cloud off, zero users gives true and the first user turns it false; with cloud
            // on it is false whatever the count.
            out["setup_required"] = !config.Cloud && users == 0;
            out["version"] = config.Version;
            out["oidc_enabled"] = false;
            out["fcm_enabled"] = fcmEnabled();
            out["min_android_version"] = 1;
            out["server_url"] = config.PublicURL;
            out["peering"] = publicPeering(*this, req.ctx);
            respond(res, 200, out);
          }));
  registerIdentityRoutes(*this);
  registerSourceRoutes(*this);

  // Every request no other route took: the web console's files.
  mux.add("/", [this](http::Request& req, http::Response& res) {
    // Without this test an unknown API path would fall through to the console's file handling.
    if (req.path.starts_with("/v1/")) {
      res.write(404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      return;
    }
    http::serveStatic(config.WebDir, req, res);
  });
}

}  // namespace ravenly
