/*
 * Registers handlers on a router the caller passes in, and each answers from the dependencies held
 * by this object. The handlers capture `this`, so the object must outlive every request the router
 * serves. A failed check throws ApiError before any answer is written, and the only state that
 * changes between requests is one atomic flag.
 */
#include "app/api/system_routes.h"

#include <chrono>

#include "app/api/frame.h"

namespace ravenly {
namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(2);
constexpr std::string_view kCountUsers = "SELECT count(*) FROM users";

}  // namespace

// console_ reads deps_ after the move into it, which works because deps_ is declared first in the
// class.
SystemRoutes::SystemRoutes(Dependencies deps)
    : deps_(std::move(deps)), console_(deps_.config.webDir) {}

// workerAlive is asked only in a pure worker process; for any other component a stalled loop does
// not fail the checks.
void SystemRoutes::checkWorker() const {
  if (deps_.component == Component::Worker && !deps_.workerAlive()) {
    throw ApiError(503, "worker not progressing");
  }
}

void SystemRoutes::registerChecks(http::Router& router) {
  router.add("GET /healthz", handle([this](http::Request&, http::Response& res) {
               checkWorker();
               respond(res, 200,
                       json::object{{"component", componentName(deps_.component)},
                                    {"status", "ok"},
                                    {"version", deps_.config.version}});
             }),
             {.run = http::Execution::Inline});
  router.add("GET /readyz", handle([this](http::Request& req, http::Response& res) {
               // Any ping failure, the two-second timeout included, becomes the same 503;
               // checkWorker stays outside the try so that its own message survives.
               try {
                 deps_.pool.ping(req.ctx.withTimeout(kReadyDeadline));
               } catch (const std::exception&) {
                 throw ApiError(503, "database unavailable");
               }
               checkWorker();
               respond(res, 200, json::object{{"status", "ready"}});
             }));
}

void SystemRoutes::registerStatus(http::Router& router) {
  router.add("GET /v1/status", handle([this](http::Request& req, http::Response& res) {
               const Config& config = deps_.config;
               bool setupRequired = false;
               // With 0 users the flag stays false and the next request counts again; with 3 it
               // turns true and later requests skip the query. Concurrent requests may both count,
               // harmlessly, since only true is ever stored.
               if (!config.cloud && !hasAccounts_.load()) {
                 std::int64_t users = deps_.pool.exec(req.ctx, kCountUsers).int64(0, 0);
                 if (users > 0) hasAccounts_.store(true);
                 setupRequired = users == 0;
               }
               json::object out;
               out["cloud_enabled"] = config.cloud;
               out["signup_enabled"] = config.cloudSignup;
               out["setup_required"] = setupRequired;
               out["version"] = config.version;
               out["oidc_enabled"] = false;
               out["fcm_enabled"] = deps_.fcmEnabled;
               out["min_android_version"] = 1;
               out["server_url"] = config.publicURL;
               out["peering"] = deps_.peeringSummary(req.ctx);
               respond(res, 200, out);
             }));
}

void SystemRoutes::registerConsole(http::Router& router) {
  router.add("/",
             [this](http::Request& req, http::Response& res) {
               // Tested before the method, so a POST to an unknown /v1/ path gets 404, not 405.
               if (req.path.starts_with("/v1/")) {
                 res.write(404, "text/plain; charset=utf-8", "404 page not found\n");
                 return;
               }
               if (req.method != "GET" && req.method != "HEAD") {
                 res.status = 405;
                 return;
               }
               console_.serve(req, res);
             },
             {.run = http::Execution::Inline});
}

}  // namespace ravenly
