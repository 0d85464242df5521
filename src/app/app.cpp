#include "app/app.h"

#include <chrono>

#include "app/peering/view.h"
#include "core/encoding.h"
#include "core/text.h"

namespace ravenly {
namespace {

constexpr auto kWorkerStale = std::chrono::seconds(90);

// One query: hosted registrations, the peering identity, and workspaces that
// were not created by hosted sign-up.
constexpr std::string_view kCloudModeCounts = R"sql(
SELECT (SELECT count(*) FROM cloud_accounts),
       (SELECT count(*) FROM peer_self),
       (SELECT count(*) FROM workspaces w
         WHERE NOT EXISTS (SELECT 1 FROM cloud_accounts c WHERE c.workspace_id = w.id)))sql";

}  // namespace

std::optional<std::string> decodeIntegrationKey(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::string();
  for (auto decoded : {base64Decode(text, true), base64Decode(text, false), hexDecode(text)}) {
    if (decoded && decoded->size() == 32) return decoded;
  }
  return std::nullopt;
}

std::unique_ptr<App> App::New(db::Pool* pool, Config config) {
  if (config.Component.empty()) config.Component = "all";
  if (config.Component != "all" && config.Component != "api" && config.Component != "worker") {
    throw std::runtime_error("RAVENLY_COMPONENT must be all, api or worker");
  }
  if (config.CloudMaxWorkspaces == 0) config.CloudMaxWorkspaces = 100;
  if (config.CloudMaxWorkspaces < 0) throw std::runtime_error("cloud capacity must be positive");

  std::unique_ptr<App> app(new App());
  app->DB = pool;
  app->config = std::move(config);

  auto key = decodeIntegrationKey(app->config.IntegrationSecretKey);
  if (!key) {
    throw std::runtime_error(
        "RAVENLY_INTEGRATION_SECRET_KEY must encode exactly 32 bytes (base64 or hex)");
  }
  app->integrationKey = std::move(*key);
  // The default Alertmanager URL is normalised here once connectors exist;
  // a rejected value fails with "RAVENLY_ALERTMANAGER_URL: " and its reason.

  if (pool) app->validateCloudMode();

  // Outbound clients (peers, Alertmanager, notifications) and the FCM and
  // APNs credentials are loaded here by their subsystems; their failures end
  // New with the subsystem's own message.

  app->routes();
  return app;
}

App::~App() = default;

void App::validateCloudMode() {
  if (config.CloudSignup && !config.Cloud) {
    throw std::runtime_error("cloud signup requires RAVENLY_CLOUD=true");
  }
  auto rows = DB->exec(Context().withTimeout(std::chrono::seconds(30)), kCloudModeCounts);
  std::int64_t accounts = rows.int64(0, 0);
  std::int64_t selfRows = rows.int64(0, 1);
  std::int64_t selfHosted = rows.int64(0, 2);
  if (!config.Cloud && accounts > 0) {
    throw std::runtime_error("cloud database requires RAVENLY_CLOUD=true on every API and worker");
  }
  if (config.Cloud && (selfRows > 0 || selfHosted > 0 || !config.OIDCIssuer.empty())) {
    throw std::runtime_error(
        "cloud requires a separate database without self-hosted workspaces, peering or "
        "installation-wide OIDC");
  }
}

bool App::workerAlive() const {
  std::int64_t last = workerCycle.load();
  if (last == 0) return false;
  auto age = std::chrono::nanoseconds(unixNanos(std::chrono::system_clock::now()) - last);
  return age < kWorkerStale;
}

}  // namespace ravenly
