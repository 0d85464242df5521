/*
 * Wires the push and phone senders to two HTTP clients that differ in how they treat redirects.
 * The constructor loads the credentials and passes the clients to the senders. A provider without
 * credentials leaves its sender unconfigured rather than failing the start.
 */
#include "app/senders/notifications.h"

#include <chrono>

namespace ravenly {
namespace {

constexpr auto kProviderCallLimit = std::chrono::seconds(15);

// A null result is how FCM being off is represented; providers() and fcmEnabled() test for it.
std::unique_ptr<FCMSender> loadFCM(db::Pool& pool, const Config& config, const Clock& clock,
                                   http::Client& client, ServerMetrics* metrics) {
  if (config.fcmCredentials.empty()) return nullptr;
  auto tokens = std::make_unique<ServiceAccountTokens>(loadServiceAccount(config.fcmCredentials),
                                                       std::string(kFCMScope), client, clock);
  return std::make_unique<FCMSender>(pool, config, std::move(tokens), client, metrics);
}

}  // namespace

// With redirects off, a 302 reaches PhoneChannel::send as a plain status and is stored as failed.
http::ClientOptions notificationClientOptions() {
  return http::ClientOptions{.timeout = kProviderCallLimit,
                             .followRedirects = false,
                             .environmentProxy = true,
                             .http2 = true};
}

http::ClientOptions fcmClientOptions() {
  return http::ClientOptions{.timeout = kProviderCallLimit,
                             .followRedirects = true,
                             .environmentProxy = true,
                             .http2 = true};
}

// Members initialise in the header's declaration order: the clients before the senders that take
// them, and apns_ and phone_ before channels_, which uses both.
Notifications::Notifications(db::Pool& pool, const Config& config, const Clock& clock,
                             AuditLog& audit, ServerMetrics* metrics)
    : notificationClient_(notificationClientOptions()),
      fcmClient_(fcmClientOptions()),
      fcm_(loadFCM(pool, config, clock, fcmClient_, metrics)),
      apns_(pool, clock, config.notifications, APNsSender::loadKey(config.notifications),
            notificationClient_, metrics),
      phone_(pool, config.notifications, notificationClient_, metrics),
      channels_(pool, phone_, apns_.configured(), audit) {}

// Loaded keys are discarded; only the exceptions matter.
void Notifications::check(const Config& config) {
  if (!config.fcmCredentials.empty()) loadServiceAccount(config.fcmCredentials);
  APNsSender::loadKey(config.notifications);
}

}  // namespace ravenly
