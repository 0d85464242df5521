#pragma once
// Wakes devices in mode "apns" through Apple's HTTP/2 provider API with
// token-based authentication: each pass claims a few unreceived deliveries,
// sends one push per delivery carrying only identifiers, and records Apple's
// answer. A firing, audible delivery goes out as a visible, sounding,
// time-sensitive alert; everything else as a silent background wake-up.
#include <mutex>
#include <optional>
#include <string>

#include "app/observability/server_metrics.h"
#include "app/senders/jwt.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/context.h"
#include "db/pool.h"
#include "http/client.h"

namespace ravenly {

class APNsSender {
 public:
  // The signing key of the configuration: nothing when APNS_PRIVATE_KEY is
  // empty (APNs off). Throws std::runtime_error with the start-up message
  // for a bad key or missing team, key id or topic.
  static std::optional<PrivateKey> loadKey(const NotificationConfig& config);

  // The base URL pushes go to: RAVENLY_APNS_URL, or Apple's production or
  // sandbox host per APNS_SANDBOX.
  static std::string baseURL(const NotificationConfig& config);

  // `client` is the notification client (HTTP/2, redirects not followed),
  // shared with the phone channel. Without a key every pass does nothing.
  // `metrics`, when given, counts the pushes APNs accepted.
  APNsSender(db::Pool& pool, const Clock& clock, const NotificationConfig& config,
             std::optional<PrivateKey> key, http::Client& client, ServerMetrics* metrics = nullptr);

  bool configured() const { return key_.has_value(); }

  // The provider token: made afresh when none is cached or the cached one
  // is 30 minutes old. Throws std::runtime_error when signing fails (the
  // cache is then left as it was).
  std::string providerToken();

  // One sending pass under the worker cycle's context: at most 10 pushes,
  // one after another. Throws on a database or provider-token failure (the
  // rows claimed and not yet sent wait for their lease to run out).
  void tickAPNs(const Context& ctx);

 private:
  db::Pool& pool_;
  const Clock& clock_;
  std::string keyId_;
  std::string teamId_;
  std::string topic_;
  std::string baseURL_;
  std::optional<PrivateKey> key_;
  http::Client& client_;
  ServerMetrics* metrics_;

  std::mutex tokenMutex_;  // guards token_ and tokenAt_
  std::string token_;
  Time tokenAt_{};
};

}  // namespace ravenly
