#include "core/config.h"

#include <charconv>
#include <cstdlib>

namespace ravenly {
namespace {

// Base-10 with an optional sign, the whole text.
bool parseSignedInt(std::string_view text, std::int64_t* out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
  *out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

std::string processEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

Config loadConfig(const Getenv& env) {
  auto get = [&](std::string_view name, std::string_view fallback = {}) {
    std::string value = env(name);
    return value.empty() ? std::string(fallback) : value;
  };
  auto flag = [&](std::string_view name) { return env(name) == "true"; };

  Config c;
  c.notifications.apnsPrivateKey = get("APNS_PRIVATE_KEY");
  c.notifications.apnsKeyId = get("APNS_KEY_ID");
  c.notifications.apnsTeamId = get("APNS_TEAM_ID");
  c.notifications.apnsTopic = get("APNS_TOPIC");
  c.notifications.apnsSandbox = flag("APNS_SANDBOX");
  c.notifications.twilioSID = get("TWILIO_ACCOUNT_SID");
  c.notifications.twilioToken = get("TWILIO_AUTH_TOKEN");
  c.notifications.twilioFrom = get("TWILIO_FROM");
  c.notifications.phoneAllowlist = get("PHONE_APPROVED_NUMBERS");
  c.notifications.apnsURL = get("RAVENLY_APNS_URL");
  c.notifications.fcmURL = get("RAVENLY_FCM_URL", kFCMURL);
  c.notifications.twilioURL = get("RAVENLY_TWILIO_URL", kTwilioURL);
  c.databaseURL = get("DATABASE_URL", kDefaultDatabaseURL);
  c.listen = get("LISTEN_ADDR", ":8080");
  c.publicURL = get("PUBLIC_URL", "http://127.0.0.1:8080");
  c.bootstrapToken = get("BOOTSTRAP_TOKEN");
  c.webDir = get("WEB_DIR", "web/dist");
  c.version = std::string(kVersion);
  c.component = get("RAVENLY_COMPONENT", "all");
  c.fcmCredentials = get("FCM_CREDENTIALS");
  c.oidcIssuer = get("OIDC_ISSUER");
  c.alertmanagerURL = get("RAVENLY_ALERTMANAGER_URL");
  c.integrationSecretKey = get("RAVENLY_INTEGRATION_SECRET_KEY");
  c.peerAllowHTTP = flag("RAVENLY_PEER_ALLOW_HTTP");
  c.cloud = flag("RAVENLY_CLOUD");
  c.cloudSignup = flag("RAVENLY_CLOUD_SIGNUP");
  auto positive = [&](std::string_view name, std::string_view fallback) {
    std::int64_t value = 0;
    if (!parseSignedInt(get(name, fallback), &value) || value <= 0) {
      throw ConfigError(std::string(name) + " must be a positive integer");
    }
    return value;
  };
  c.cloudMaxWorkspaces = positive("RAVENLY_CLOUD_MAX_WORKSPACES", "100");
  c.maxConnections = positive("RAVENLY_MAX_CONNECTIONS", "20000");
  c.maxConnectionsPerClient = positive("RAVENLY_MAX_CONNECTIONS_PER_CLIENT", "4096");
  c.intakeMaxBody = positive("RAVENLY_INTAKE_MAX_BODY", "4194304");
  c.metricsAddr = get("RAVENLY_METRICS_ADDR");
  c.trustedProxies = get("RAVENLY_TRUSTED_PROXIES");
  return c;
}

std::optional<Component> parseComponent(std::string_view text) {
  if (text == "all") return Component::All;
  if (text == "api") return Component::Api;
  if (text == "worker") return Component::Worker;
  return std::nullopt;
}

std::string_view componentName(Component component) {
  switch (component) {
    case Component::All:
      return "all";
    case Component::Api:
      return "api";
    case Component::Worker:
      return "worker";
  }
  return "all";
}

std::string_view publicBase(const Config& config) {
  std::string_view url = config.publicURL;
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace ravenly
