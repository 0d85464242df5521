#pragma once
// Everything that reaches responders outside the device channel, built once
// per process: the outbound clients of the providers, the APNs and FCM
// senders with their credentials, the phone channel and its settings
// routes. The worker's outbound step runs the three senders' passes.
#include <memory>

#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "app/delivery/device_routes.h"
#include "app/senders/apns_sender.h"
#include "app/senders/channel_routes.h"
#include "app/senders/fcm_sender.h"
#include "app/senders/phone_channel.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/pool.h"
#include "http/client.h"

namespace ravenly {

// The notification client (APNs and Twilio): 15 seconds per call, HTTP/2
// over TLS, redirects returned as answers, the environment's proxies.
http::ClientOptions notificationClientOptions();
// The FCM clients (token exchange and messages): 15 seconds per call,
// redirects followed, the environment's proxies.
http::ClientOptions fcmClientOptions();

class Notifications {
 public:
  // Loads the FCM credentials (when FCM_CREDENTIALS is set), then the APNs
  // key (when APNS_PRIVATE_KEY is set). Throws std::runtime_error with the
  // start-up message of the first that fails. `metrics`, when given, counts
  // what the providers accepted.
  Notifications(db::Pool& pool, const Config& config, const Clock& clock, AuditLog& audit,
                ServerMetrics* metrics = nullptr);
  // The same checks, for a configuration that will serve nothing.
  static void check(const Config& config);

  // The providers devices may ask to be woken by.
  PushProviders providers() const { return {.apns = apns_.configured(), .fcm = fcm_ != nullptr}; }
  bool fcmEnabled() const { return fcm_ != nullptr; }
  // Scheduling of SMS and voice notifications, for the delivery queue.
  PhonePager& phonePager() { return phone_; }

  APNsSender& apns() { return apns_; }
  PhoneChannel& phone() { return phone_; }
  // Nothing when FCM is not configured.
  FCMSender* fcm() { return fcm_.get(); }

  // GET and POST /v1/channels.
  void registerRoutes(ApiRoutes& routes) { channels_.registerRoutes(routes); }

 private:
  http::Client notificationClient_;
  http::Client fcmClient_;
  std::unique_ptr<FCMSender> fcm_;
  APNsSender apns_;
  PhoneChannel phone_;
  ChannelRoutes channels_;
};

}  // namespace ravenly
