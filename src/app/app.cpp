#include "app/app.h"

#include <algorithm>

#include "app/alerts/alert_changes.h"
#include "app/api/frame.h"
#include "app/api/service.h"
#include "app/api/system_routes.h"
#include "app/audit/audit_log.h"
#include "app/delivery/delivery_queue.h"
#include "app/delivery/device_routes.h"
#include "app/identity/identity.h"
#include "app/identity/invitation_routes.h"
#include "app/identity/member_routes.h"
#include "app/identity/sign_in_routes.h"
#include "app/operations/operations_routes.h"
#include "app/operations/schedule_preview_routes.h"
#include "app/peering/peer_view.h"
#include "app/routing/incident_router.h"
#include "app/routing/rule_routes.h"
#include "app/sources/source_routes.h"
#include "app/worker/worker.h"
#include "core/encoding.h"
#include "core/text.h"

namespace ravenly {
namespace {

// One query: hosted registrations, the peering identity, and workspaces that
// were not created by hosted sign-up.
constexpr std::string_view kCloudModeCounts = R"sql(
SELECT (SELECT count(*) FROM cloud_accounts),
       (SELECT count(*) FROM peer_self),
       (SELECT count(*) FROM workspaces w
         WHERE NOT EXISTS (SELECT 1 FROM cloud_accounts c WHERE c.workspace_id = w.id)))sql";

}  // namespace

// Every subsystem, in construction order (each may use those above it).
struct App::Parts {
  Parts(db::Pool& pool, const Config& config, Component component, const Clock& clock)
      : pool(pool),
        audit(pool),
        identity(pool, config, clock),
        routes(api->router(), identity),
        peerView(pool, clock),
        worker(component, clock),
        system(
            {.config = config,
             .component = component,
             .pool = pool,
             .workerAlive = [this] { return worker.alive(); },
             .peeringSummary = [this](const Context& ctx) { return peerView.publicSummary(ctx); },
             .fcmEnabled = false}),
        signIn(pool, config, identity),
        members(pool, identity, audit),
        invitations(pool, identity, audit),
        devices(pool, config, audit, PushProviders{}),
        deliveries(clock),
        router(clock),
        changes(pool, router, &deliveries, clock),
        sources(pool, config, audit),
        rules(pool, clock, audit),
        operations(pool, clock),
        oncallPreview(pool, clock) {}

  db::Pool& pool;
  std::shared_ptr<ApiService> api = std::make_shared<ApiService>();
  AuditLog audit;
  Identity identity;
  ApiRoutes routes;
  PeerViewCache peerView;
  Worker worker;
  SystemRoutes system;
  SignInRoutes signIn;
  MemberRoutes members;
  InvitationRoutes invitations;
  // The APNs and FCM senders fill in the providers they loaded keys for.
  DeviceRoutes devices;
  // The Pager of every alert change; the phone channel plugs in as its
  // PhonePager.
  DeliveryQueue deliveries;
  // Every change of an alert goes through `changes`, which routes with `router`.
  IncidentRouter router;
  AlertChanges changes;
  SourceRoutes sources;
  RuleRoutes rules;
  OperationsRoutes operations;
  SchedulePreviewRoutes oncallPreview;
};

std::optional<std::string> decodeIntegrationKey(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::string();
  for (auto decoded : {base64Decode(text, true), base64Decode(text, false), hexDecode(text)}) {
    if (decoded && decoded->size() == 32) return decoded;
  }
  return std::nullopt;
}

App::App(Config config, Component component, const Clock& clock)
    : config_(std::move(config)), component_(component), clock_(clock) {}

App::~App() = default;

std::unique_ptr<App> App::New(db::Pool* pool, Config config, const Clock& clock) {
  if (config.Component.empty()) config.Component = "all";
  auto component = parseComponent(config.Component);
  if (!component) throw std::runtime_error("RAVENLY_COMPONENT must be all, api or worker");
  if (config.CloudMaxWorkspaces == 0) config.CloudMaxWorkspaces = 100;
  if (config.CloudMaxWorkspaces < 0) throw std::runtime_error("cloud capacity must be positive");

  std::unique_ptr<App> app(new App(std::move(config), *component, clock));
  auto key = decodeIntegrationKey(app->config_.IntegrationSecretKey);
  if (!key) {
    throw std::runtime_error(
        "RAVENLY_INTEGRATION_SECRET_KEY must encode exactly 32 bytes (base64 or hex)");
  }
  // The default Alertmanager URL is normalised here once connectors exist;
  // a rejected value fails with "RAVENLY_ALERTMANAGER_URL: " and its reason.

  if (pool) app->validateCloudMode(*pool);

  // Outbound clients (peers, Alertmanager, notifications) and the FCM and
  // APNs credentials are loaded here by their subsystems; their failures end
  // New with the subsystem's own message.

  if (pool) app->build(*pool);
  return app;
}

void App::validateCloudMode(db::Pool& pool) const {
  if (config_.CloudSignup && !config_.Cloud) {
    throw std::runtime_error("cloud signup requires RAVENLY_CLOUD=true");
  }
  auto rows = pool.exec(Context().withTimeout(std::chrono::seconds(30)), kCloudModeCounts);
  std::int64_t accounts = rows.int64(0, 0);
  std::int64_t selfRows = rows.int64(0, 1);
  std::int64_t selfHosted = rows.int64(0, 2);
  if (!config_.Cloud && accounts > 0) {
    throw std::runtime_error("cloud database requires RAVENLY_CLOUD=true on every API and worker");
  }
  if (config_.Cloud && (selfRows > 0 || selfHosted > 0 || !config_.OIDCIssuer.empty())) {
    throw std::runtime_error(
        "cloud requires a separate database without self-hosted workspaces, peering or "
        "installation-wide OIDC");
  }
}

void App::build(db::Pool& pool) {
  parts_ = std::make_unique<Parts>(pool, config_, component_, clock_);
  registerRoutes();
}

void App::registerRoutes() {
  Parts& p = *parts_;
  http::Router& router = p.api->router();
  p.system.registerChecks(router);
  if (component_ == Component::Worker) return;

  p.system.registerStatus(router);
  if (!config_.Cloud) p.signIn.registerSetup(p.routes);
  p.signIn.registerSignIn(p.routes);
  p.members.registerOwnPassword(p.routes);
  p.members.registerMembers(p.routes);
  p.invitations.registerRoutes(p.routes);
  p.devices.registerRoutes(p.routes);
  p.sources.registerRoutes(p.routes);
  // Alerts come here, before the rules.
  p.rules.registerRoutes(p.routes);
  p.operations.registerRoutes(p.routes);
  p.oncallPreview.registerRoutes(p.routes);
  // Comments, reports and the rest of the table follow here.
  p.system.registerConsole(router);
}

std::shared_ptr<http::Service> App::service() const {
  if (!parts_) throw std::logic_error("App built without a database pool serves nothing");
  return parts_->api;
}

http::ServerOptions App::serverOptions() const {
  http::ServerOptions options;
  options.listen = config_.Listen;
  if (parts_) {
    // A handler that touches the database mostly waits for a connection
    // beyond the pool's size; a few more threads keep the pool busy while
    // others parse and answer.
    options.databaseThreads = parts_->pool.maxConns() + 4;
  }
  options.maxConnections = static_cast<std::size_t>(config_.MaxConnections);
  options.maxConnectionsPerClient = static_cast<std::size_t>(config_.MaxConnectionsPerClient);
  options.baseHeaders = ApiService::securityHeaders();
  return options;
}

void App::RunWorker(const Context& ctx) {
  if (parts_) parts_->worker.run(ctx);
}

void App::runWorkerCycle(const Context& ctx) {
  if (parts_) parts_->worker.runCycle(ctx);
}

void App::RunPeering(const Context& ctx) {
  if (component_ == Component::Api || config_.Cloud || !parts_) return;
  // The peering loop (elections, pulls, pruning) runs here once peering
  // exists; until then the task only waits for the stop.
  while (clock_.sleepFor(ctx, std::chrono::hours(1))) {
  }
}

}  // namespace ravenly
