/*
 * Sends FCM wake-up messages for claimed deliveries and schedules the next attempt for each. The
 * send URL is fixed at construction from the service account's project. A pass claims a batch and,
 * for each job, reads the device's push token, obtains an access token, posts the message, then
 * stores the outcome with the delay that retryDelaySeconds gives. Errors while sending become the
 * job's recorded failure, while errors in storing the outcome leave the pass.
 */
#include "app/senders/fcm_sender.h"

#include <algorithm>
#include <optional>

#include "app/alerts/timeline_entry.h"
#include "app/delivery/delivery.h"
#include "app/senders/push_store.h"
#include "db/error.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr int kBatch = 20;
constexpr std::size_t kMaxAnswerBytes = 8192;
constexpr std::string_view kAccepted = "FCM accepted wake-up; device receipt pending";

// Keys in alphabetical order at every level.
json::object messageBody(const PushJob& job, const std::string& pushToken,
                         const std::string& serverURL) {
  json::object android{{"priority", job.priority == 0 ? "high" : "normal"}, {"ttl", "86400s"}};
  // FCM accepts only string values in a data message, hence the revision converted to text.
  json::object data{{"alert_id", job.alertId},
                    {"delivery_id", job.id},
                    {"device_id", job.deviceId},
                    {"revision", std::to_string(job.revision)},
                    {"server_url", serverURL}};
  json::object message;
  message["android"] = std::move(android);
  message["data"] = std::move(data);
  message["token"] = pushToken;
  return json::object{{"message", std::move(message)}};
}

}  // namespace

FCMSender::FCMSender(db::Pool& pool, const Config& config,
                     std::unique_ptr<ServiceAccountTokens> tokens, http::Client& client,
                     ServerMetrics* metrics)
    : pool_(pool),
      serverURL_(config.publicURL),
      tokens_(std::move(tokens)),
      client_(client),
      metrics_(metrics) {
  std::string base =
      config.notifications.fcmURL.empty() ? std::string(kFCMURL) : config.notifications.fcmURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Reads the member, not the constructor's parameter, which has already been moved from; the
  // token source must therefore not be null.
  sendURL_ = base + "/v1/projects/" + http::escapePathSegment(tokens_->account().projectId) +
             "/messages:send";
}

std::int64_t FCMSender::retryDelaySeconds(bool failed, std::int64_t attempts) {
  if (!failed) return 60;
  // The clamp keeps the shift within bounds for any count. Attempts 1 gives 15 × 2 = 30 seconds, 5
  // gives 480, and 6 or more gives 960, cut to 900.
  std::int64_t exponent = std::clamp<std::int64_t>(attempts, 0, 6);
  return std::min<std::int64_t>(15 * (std::int64_t(1) << exponent), 900);
}

void FCMSender::tickFCM(const Context& ctx) {
  db::Autocommit db(pool_, ctx);
  std::vector<PushJob> jobs = PushStore::claim(db, PushProvider::FCM, kBatch);
  for (const PushJob& job : jobs) {
    std::optional<std::string> pushToken;
    try {
      pushToken = PushStore::fcmToken(db, job.id);
    } catch (const db::Error&) {
      // Nothing is written: the lease runs out and a later pass tries again.
    }
    // Reached both when the read failed and when the store returned no token; the job is skipped
    // without an outcome or a timeline row.
    if (!pushToken) continue;

    std::optional<std::string> error;
    try {
      // Asked for inside the try for each message, so a failure to get an access token is recorded
      // on this delivery and the loop goes on.
      std::string accessToken = tokens_->token(ctx);
      http::ClientResponse response = client_.send(
          ctx,
          http::ClientRequest{.method = "POST",
                              .url = sendURL_,
                              .headers = {{"Authorization", "Bearer " + accessToken},
                                          {"Content-Type", "application/json"}},
                              .body = json::serialize(messageBody(job, *pushToken, serverURL_)),
                              .maxBodyBytes = kMaxAnswerBytes});
      if (response.status < 200 || response.status > 299) {
        error = "FCM HTTP " + std::to_string(response.status);
      }
    } catch (const http::TransportError& e) {
      error = e.what();
    } catch (const std::runtime_error& e) {
      error = e.what();  // no access token
    }

    bool failed = error.has_value();
    db::Tx tx(pool_, ctx);
    // A success also carries a delay, 60 seconds, because acceptance by FCM does not show that the
    // device woke up.
    PushStore::writeOutcome(tx, job.id,
                            failed ? delivery_status::kFailed : delivery_status::kDispatched,
                            failed ? *error : "", retryDelaySeconds(failed, job.attempts), false);
    // A repeated wake-up of the same delivery is not history worth keeping;
    // the first one and every failure are.
    if (failed || job.attempts == 1) {
      PushStore::timelineRow(tx, job,
                             failed ? timeline_kind::kDeliveryFailed : timeline_kind::kDispatched,
                             "fcm", job.revision, failed ? *error : std::string(kAccepted));
    }
    tx.commit();
    // Counts every accepted message, including repeats that add no timeline row, and only once the
    // outcome is committed.
    if (!failed && metrics_) metrics_->deliveryHandedOver(DeliveryChannel::FCM);
  }
}

}  // namespace ravenly
