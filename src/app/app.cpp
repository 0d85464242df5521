#include "app/app.h"

#include <algorithm>
#include <boost/describe.hpp>

#include "app/admin/audit_routes.h"
#include "app/admin/diagnostics_routes.h"
#include "app/admin/metrics_routes.h"
#include "app/admin/report_routes.h"
#include "app/admin/workspace_routes.h"
#include "app/alerts/alert_changes.h"
#include "app/api/frame.h"
#include "app/api/openapi_route.h"
#include "app/api/service.h"
#include "app/api/system_routes.h"
#include "app/audit/audit_log.h"
#include "app/cloud/cloud_routes.h"
#include "app/connectors/alertmanager_connectors.h"
#include "app/connectors/connector_address.h"
#include "app/connectors/connector_routes.h"
#include "app/connectors/connector_url.h"
#include "app/connectors/silence_checks.h"
#include "app/connectors/source_silence_routes.h"
#include "app/delivery/delivery_queue.h"
#include "app/delivery/device_channel.h"
#include "app/delivery/device_channel_routes.h"
#include "app/delivery/device_routes.h"
#include "app/identity/identity.h"
#include "app/identity/invitation_routes.h"
#include "app/identity/member_routes.h"
#include "app/identity/sign_in_routes.h"
#include "app/incidents/comment_routes.h"
#include "app/incidents/incident_routes.h"
#include "app/intake/intake_routes.h"
#include "app/observability/server_metrics.h"
#include "app/operations/operations_routes.h"
#include "app/operations/schedule_preview_routes.h"
#include "app/peering/forwarding.h"
#include "app/peering/join.h"
#include "app/peering/peer_auth.h"
#include "app/peering/peer_client.h"
#include "app/peering/peer_protocol_routes.h"
#include "app/peering/peer_view.h"
#include "app/peering/peering_admin_routes.h"
#include "app/peering/peering_loop.h"
#include "app/routing/incident_router.h"
#include "app/routing/rule_routes.h"
#include "app/senders/notifications.h"
#include "app/sources/source_routes.h"
#include "app/worker/alert_timers.h"
#include "app/worker/retention.h"
#include "app/worker/worker.h"
#include "core/encoding.h"
#include "core/text.h"

namespace ravenly {
namespace {

// One query: hosted registrations, the peering identity, and workspaces that
// were not created by hosted sign-up.
constexpr std::string_view kCloudModeCounts = R"sql(
SELECT (SELECT count(*) FROM cloud_accounts) AS accounts,
       (SELECT count(*) FROM peer_self) AS self_rows,
       (SELECT count(*) FROM workspaces w
         WHERE NOT EXISTS (SELECT 1 FROM cloud_accounts c WHERE c.workspace_id = w.id))
         AS self_hosted)sql";

struct CloudModeCounts {
  std::int64_t accounts = 0;
  std::int64_t selfRows = 0;    // this site's peering identity
  std::int64_t selfHosted = 0;  // workspaces not made by hosted sign-up
};
BOOST_DESCRIBE_STRUCT(CloudModeCounts, (), (accounts, selfRows, selfHosted))

}  // namespace

// Every subsystem, in construction order (each may use those above it).
struct App::Parts {
  Parts(db::Pool& pool, const Config& config, Component component, const Clock& clock)
      : pool(pool),
        audit(pool),
        identity(pool, config, clock),
        routes(api->router(), identity),
        peerView(pool, clock),
        peerClient(config, peerView),
        peerAuth(peerView, identity),
        forwarding(pool, config, clock, peerView, peerClient, peerAuth),
        peering(pool, config, clock, peerView, peerClient, changes),
        // The worker's steps belong to the subsystems below; it calls them
        // only once it runs.
        worker(component, clock,
               WorkerSteps{
                   .leads = [this](const Context& ctx) { return peerView.leads(ctx); },
                   .timers = [this](const Context& ctx) { timers.tickEscalations(ctx); },
                   .silences =
                       [this](const Context& ctx) { silenceChecks.tickAlertmanagerSilences(ctx); },
                   .retention = [this](const Context& ctx) { return retention.run(ctx); },
                   .apns = [this](const Context& ctx) { notifications.apns().tickAPNs(ctx); },
                   .phone = [this](const Context& ctx) { notifications.phone().tickPhone(ctx); },
                   .fcm =
                       [this](const Context& ctx) {
                         if (FCMSender* fcm = notifications.fcm()) fcm->tickFCM(ctx);
                       },
                   .completed =
                       [this](std::chrono::nanoseconds duration, Time end) {
                         serverMetrics.workerCycleCompleted(duration, end);
                       }}),
        notifications(pool, config, clock, audit, &serverMetrics),
        system(
            {.config = config,
             .component = component,
             .pool = pool,
             .workerAlive = [this] { return worker.alive(); },
             .peeringSummary = [this](const Context& ctx) { return peerView.publicSummary(ctx); },
             .fcmEnabled = notifications.fcmEnabled()}),
        signIn(pool, config, identity),
        members(pool, identity, audit),
        invitations(pool, identity, audit),
        devices(pool, config, audit, notifications.providers()),
        channel(pool, ChannelOptions{.listenURL = config.databaseURL, .metrics = &serverMetrics},
                clock),
        deliveries(clock, &notifications.phonePager(), &channel),
        router(clock),
        changes(pool, router, &deliveries, clock),
        alertmanagerClient(alertmanagerClientOptions(config.cloud)),
        // New has checked the key; the connectors keep its decoded bytes.
        connectors(config.alertmanagerURL,
                   decodeIntegrationKey(config.integrationSecretKey).value_or(""),
                   alertmanagerClient, config.cloud),
        connectorRoutes(pool, config, clock, audit, connectors),
        silenceRoutes(pool, clock, changes, connectors),
        silenceChecks(pool, clock, changes, connectors),
        sources(pool, config, audit),
        intake(pool, changes, clock,
               IntakeOptions{.maxBody = static_cast<std::size_t>(config.intakeMaxBody),
                             .metrics = &serverMetrics,
                             .mayLogUnknownToken =
                                 [this](const http::Request& req) {
                                   return identity.allowRate(req, "intake-refusal-log", 1);
                                 }}),
        incidents(pool, config, changes),
        rules(pool, clock, audit),
        channelRoutes(pool, channel),
        operations(pool, clock),
        oncallPreview(pool, clock),
        comments(pool, changes, clock),
        timers(pool, changes),
        retention(pool, clock),
        workspace(pool, clock, audit),
        cloud(pool, config, identity),
        metrics(pool, clock),
        reports(pool, clock),
        auditView(pool),
        diagnostics(pool, config, peerView, notifications.fcmEnabled()),
        peeringAdmin(pool, config, audit, peerView),
        joining(pool, config, clock, audit, identity, peerView, peerClient),
        peerProtocol(pool, config, clock, peerAuth) {}

  db::Pool& pool;
  std::shared_ptr<ApiService> api = std::make_shared<ApiService>();
  // The server's own metrics for Prometheus; `api` reports every request.
  ServerMetrics serverMetrics{kVersion};
  AuditLog audit;
  Identity identity;
  ApiRoutes routes;
  PeerViewCache peerView;
  // Every outgoing site-to-site request, joining and forwarding included.
  PeerClient peerClient;
  PeerAuth peerAuth;
  // Writes that reach a follower go to the leader (installed on `api` unless
  // hosted or "worker").
  Forwarding forwarding;
  // The peering loop of this process (RunPeering); stopped before the
  // peer client and view it uses are destroyed.
  PeeringLoop peering;
  Worker worker;
  // Push and phone senders with their clients and credentials (FCM loaded
  // first, then APNs); the worker's outbound step runs their passes.
  Notifications notifications;
  SystemRoutes system;
  SignInRoutes signIn;
  MemberRoutes members;
  InvitationRoutes invitations;
  // Devices may ask only for the push providers `notifications` loaded.
  DeviceRoutes devices;
  // Connected device sockets; woken by the queue once its deliveries commit.
  DeviceChannel channel;
  // The Pager of every alert change; the phone channel plugs in as its
  // PhonePager.
  DeliveryQueue deliveries;
  // Every change of an alert goes through `changes`, which routes with `router`.
  IncidentRouter router;
  AlertChanges changes;
  // Alertmanager connectors: the one client for every connector, the
  // integration key, the connector and source-silence endpoints and the
  // worker's silence checks.
  http::Client alertmanagerClient;
  AlertmanagerConnectors connectors;
  ConnectorRoutes connectorRoutes;
  SourceSilenceRoutes silenceRoutes;
  SilenceChecks silenceChecks;
  SourceRoutes sources;
  IntakeRoutes intake;
  IncidentRoutes incidents;
  RuleRoutes rules;
  DeviceChannelRoutes channelRoutes;
  OperationsRoutes operations;
  SchedulePreviewRoutes oncallPreview;
  CommentRoutes comments;
  AlertTimers timers;
  Retention retention;
  WorkspaceRoutes workspace;
  CloudRoutes cloud;
  MetricsRoutes metrics;
  ReportRoutes reports;
  AuditRoutes auditView;
  DiagnosticsRoutes diagnostics;
  // Peering administration, joining and the site-to-site endpoints
  // (self-hosted only).
  PeeringAdminRoutes peeringAdmin;
  JoinRoutes joining;
  PeerProtocolRoutes peerProtocol;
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
  if (config.component.empty()) config.component = "all";
  auto component = parseComponent(config.component);
  if (!component) throw std::runtime_error("RAVENLY_COMPONENT must be all, api or worker");
  if (config.cloudMaxWorkspaces == 0) config.cloudMaxWorkspaces = 100;
  if (config.cloudMaxWorkspaces < 0) throw std::runtime_error("cloud capacity must be positive");

  std::unique_ptr<App> app(new App(std::move(config), *component, clock));
  auto key = decodeIntegrationKey(app->config_.integrationSecretKey);
  if (!key) {
    throw std::runtime_error(
        "RAVENLY_INTEGRATION_SECRET_KEY must encode exactly 32 bytes (base64 or hex)");
  }
  // The default Alertmanager URL, from now on in its normalised form; the
  // Alertmanager client is built with the subsystems (it cannot fail).
  std::string& defaultAlertmanager = app->config_.alertmanagerURL;
  // Each hosted workspace configures its own connector: a default would let
  // every tenant's responders list alerts in, and silence, the operator's
  // own Alertmanager.
  if (app->config_.cloud && !trimSpace(defaultAlertmanager).empty()) {
    throw std::runtime_error("RAVENLY_ALERTMANAGER_URL is not allowed in hosted mode");
  }
  if (trimSpace(defaultAlertmanager).empty()) {
    defaultAlertmanager.clear();
  } else {
    try {
      defaultAlertmanager = normalizeAlertmanagerURL(defaultAlertmanager, app->config_.cloud);
    } catch (const ConnectorURLError& e) {
      throw std::runtime_error(std::string("RAVENLY_ALERTMANAGER_URL: ") + e.what());
    }
  }

  if (pool) app->validateCloudMode(*pool);

  // Outbound clients (peers, Alertmanager, notifications) and the FCM and
  // APNs credentials are loaded here by their subsystems; their failures end
  // New with the subsystem's own message. With a pool, build() loads the
  // push credentials in the same order while making the senders.
  if (!pool) Notifications::check(app->config_);

  if (pool) app->build(*pool);
  return app;
}

void App::validateCloudMode(db::Pool& pool) const {
  if (config_.cloudSignup && !config_.cloud) {
    throw std::runtime_error("cloud signup requires RAVENLY_CLOUD=true");
  }
  const auto [accounts, selfRows, selfHosted] =
      pool.exec(Context().withTimeout(std::chrono::seconds(30)), kCloudModeCounts)
          .one<CloudModeCounts>();
  if (!config_.cloud && accounts > 0) {
    throw std::runtime_error("cloud database requires RAVENLY_CLOUD=true on every API and worker");
  }
  if (config_.cloud && (selfRows > 0 || selfHosted > 0 || !config_.oidcIssuer.empty())) {
    throw std::runtime_error(
        "cloud requires a separate database without self-hosted workspaces, peering or "
        "installation-wide OIDC");
  }
}

void App::build(db::Pool& pool) {
  parts_ = std::make_unique<Parts>(pool, config_, component_, clock_);
  // Credentials sealed before they were bound to their address are bound
  // now, before anything can use them.
  parts_->connectors.resealSourceBound(pool, Context().withTimeout(std::chrono::seconds(30)));
  parts_->api->setObserver(&parts_->serverMetrics);
  if (!config_.cloud && component_ != Component::Worker) {
    parts_->api->setForwarder(&parts_->forwarding);
  }
  parts_->serverMetrics.watchPool(pool);
  parts_->serverMetrics.watchWebSocketDevices([this] { return parts_->channel.connected(); });
  registerRoutes();
}

ServerMetrics& App::metrics() const {
  if (!parts_) throw std::logic_error("App built without a database pool has no metrics");
  return parts_->serverMetrics;
}

void App::registerRoutes() {
  Parts& p = *parts_;
  http::Router& router = p.api->router();
  p.system.registerChecks(router);
  if (component_ == Component::Worker) return;

  p.system.registerStatus(router);
  registerOpenApi(router);
  if (config_.cloud) {
    p.cloud.registerRoutes(p.routes);
  } else {
    p.signIn.registerSetup(p.routes);
  }
  p.signIn.registerSignIn(p.routes);
  p.members.registerOwnPassword(p.routes);
  p.members.registerMembers(p.routes);
  p.invitations.registerRoutes(p.routes);
  p.devices.registerRoutes(p.routes);
  p.sources.registerRoutes(p.routes);
  p.intake.registerSourceTest(p.routes);
  p.connectorRoutes.registerRoutes(p.routes);
  p.intake.registerIntake(p.routes);
  p.incidents.registerRoutes(p.routes);
  p.silenceRoutes.registerRoutes(p.routes);
  p.rules.registerRoutes(p.routes);
  p.channelRoutes.registerRoutes(p.routes);
  p.metrics.registerRoutes(p.routes);
  p.operations.registerRoutes(p.routes);
  p.oncallPreview.registerRoutes(p.routes);
  p.comments.registerRoutes(p.routes);
  p.reports.registerRoutes(p.routes);
  p.notifications.registerRoutes(p.routes);
  p.auditView.registerRoutes(p.routes);
  p.diagnostics.registerRoutes(p.routes);
  p.workspace.registerRoutes(p.routes);
  // The peering routes follow here.
  if (!config_.cloud) {
    p.peeringAdmin.registerRoutes(p.routes);
    p.joining.registerJoinTokens(p.routes);
    p.peeringAdmin.registerRotateKey(p.routes);
    p.joining.registerJoin(p.routes);
    p.peerProtocol.registerRoutes(p.routes);
  }
  p.system.registerConsole(router);
}

std::shared_ptr<http::Service> App::service() const {
  if (!parts_) throw std::logic_error("App built without a database pool serves nothing");
  return parts_->api;
}

http::ServerOptions App::serverOptions() const {
  http::ServerOptions options;
  options.listen = config_.listen;
  if (parts_) {
    // A handler that touches the database mostly waits for a connection
    // beyond the pool's size; a few more threads keep the pool busy while
    // others parse and answer.
    options.databaseThreads = parts_->pool.maxConns() + 4;
  }
  options.maxBodyBytes =
      std::max(options.maxBodyBytes, static_cast<std::size_t>(config_.intakeMaxBody) + 1);
  options.maxConnections = static_cast<std::size_t>(config_.maxConnections);
  options.maxConnectionsPerClient = static_cast<std::size_t>(config_.maxConnectionsPerClient);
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
  if (component_ == Component::Api || config_.cloud || !parts_) return;
  parts_->peering.run(ctx);
}

}  // namespace ravenly
