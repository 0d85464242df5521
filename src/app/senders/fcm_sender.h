#pragma once
// Wakes devices in mode "fcm" through Firebase Cloud Messaging (HTTP v1):
// each pass claims unreceived deliveries and sends one Android data message
// per delivery, carrying only identifiers and the server's public URL. The
// wake-up is repeated every 60 seconds until the device's "received"
// receipt; failures back off exponentially up to 15 minutes.
#include <memory>
#include <string>

#include "app/observability/server_metrics.h"
#include "app/senders/service_account.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/context.h"
#include "db/pool.h"
#include "http/client.h"

namespace ravenly {

class FCMSender {
 public:
  // `tokens` is the service account's token source (its project is the
  // messages' project); `client` sends the messages. `metrics`, when given,
  // counts the messages FCM accepted.
  FCMSender(db::Pool& pool, const Config& config, std::unique_ptr<ServiceAccountTokens> tokens,
            http::Client& client, ServerMetrics* metrics = nullptr);

  // One sending pass under the worker cycle's context: at most 20 messages,
  // one after another. A failure of one message is recorded on its delivery
  // and the pass goes on; a database failure ends the pass (thrown).
  void tickFCM(const Context& ctx);

  // Delay before the next message of a delivery: 60 seconds after a
  // success; after a failure 15 × 2^min(attempts, 6) seconds, at most 900.
  static std::int64_t retryDelaySeconds(bool failed, std::int64_t attempts);

 private:
  db::Pool& pool_;
  std::string serverURL_;
  std::string sendURL_;
  std::unique_ptr<ServiceAccountTokens> tokens_;
  http::Client& client_;
  ServerMetrics* metrics_;
};

}  // namespace ravenly
