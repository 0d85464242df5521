#pragma once
// The process configuration, read once from the environment.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravenly {

// What a process runs: everything, only the HTTP API, or only the
// background work (with its health checks).
enum class Component { All, Api, Worker };

// "all", "api" or "worker", exactly; nothing for any other text.
std::optional<Component> parseComponent(std::string_view text);
std::string_view componentName(Component component);

struct NotificationConfig {
  std::string apnsPrivateKey;  // PEM
  std::string apnsKeyId;
  std::string apnsTeamId;
  std::string apnsTopic;
  bool apnsSandbox = false;
  std::string twilioSID;
  std::string twilioToken;
  std::string twilioFrom;
  std::string phoneAllowlist;
  // Provider base URLs. Defaults are the providers' documented hosts; an
  // `http://` URL is for local stand-ins only.
  std::string apnsURL;    // RAVENLY_APNS_URL; empty: production or sandbox per apnsSandbox
  std::string fcmURL;     // RAVENLY_FCM_URL
  std::string twilioURL;  // RAVENLY_TWILIO_URL
};

inline constexpr std::string_view kAPNsProductionURL = "https://api.push.apple.com";
inline constexpr std::string_view kAPNsSandboxURL = "https://api.sandbox.push.apple.com";
inline constexpr std::string_view kFCMURL = "https://fcm.googleapis.com";
inline constexpr std::string_view kTwilioURL = "https://api.twilio.com";

struct Config {
  NotificationConfig notifications;
  std::string databaseURL;
  std::string listen;
  std::string publicURL;
  std::string bootstrapToken;
  std::string webDir;
  std::string version;
  std::string component;
  std::string fcmCredentials;
  std::string oidcIssuer;
  std::string alertmanagerURL;
  std::string integrationSecretKey;
  bool peerAllowHTTP = false;
  bool cloud = false;
  bool cloudSignup = false;
  std::int64_t cloudMaxWorkspaces = 0;
  // Open connections the HTTP server accepts overall and per client address
  // (an IPv6 client counts by its /64); beyond them it refuses at once.
  std::int64_t maxConnections = 20000;
  std::int64_t maxConnectionsPerClient = 4096;
  // Address of the Prometheus exposition listener (RAVENLY_METRICS_ADDR);
  // empty: off.
  std::string metricsAddr;
  // Proxies whose X-Forwarded-For is believed for the client address
  // (RAVENLY_TRUSTED_PROXIES: addresses or CIDR ranges, comma-separated);
  // empty: forwarding headers are ignored.
  std::string trustedProxies;
  // The largest intake body in bytes (RAVENLY_INTAKE_MAX_BODY): a
  // notification of one outage's thousands of alerts must fit.
  std::int64_t intakeMaxBody = 4 << 20;
};

// PUBLIC_URL without trailing "/": the origin browsers call from and the base
// of links and intake URLs built with a path after it.
std::string_view publicBase(const Config& config);

inline constexpr std::string_view kDefaultDatabaseURL =
    "postgres://ravenly:ravenly@127.0.0.1:55432/ravenly?sslmode=disable";
inline constexpr std::string_view kVersion = RAVENLY_VERSION;

// Thrown when a variable cannot be parsed; `what()` is the exact log message.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Getenv = std::function<std::string(std::string_view)>;

// The real environment: unset and empty are the same.
std::string processEnv(std::string_view name);

// Reads every variable; only the integer settings can fail here ("<NAME>
// must be a positive integer"). The other checks belong to App::New.
Config loadConfig(const Getenv& env = processEnv);

}  // namespace ravenly
