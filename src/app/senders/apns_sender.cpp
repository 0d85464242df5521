/*
 * Sends claimed APNs deliveries as pushes and records how each one ended. A pass claims a batch,
 * takes one provider token for all of it, then handles the jobs in turn: it re-reads the job's
 * target, decodes the stored delivery to choose a visible or a background push, posts it, and
 * writes the outcome and a timeline row in one transaction. The signing key switches the sender
 * on; without it a pass ends before touching the database. The cached token and its creation time
 * are the only state that changes after construction.
 */
#include "app/senders/apns_sender.h"

#include <chrono>
#include <stdexcept>

#include "app/alerts/alert.h"
#include "app/alerts/timeline_entry.h"
#include "app/delivery/delivery.h"
#include "app/senders/push_store.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr int kBatch = 10;
// Apple refuses provider tokens older than an hour, so a cached one has to be replaced well before
// that. A pass takes its token once, so the margin must also cover sending the whole batch.
constexpr auto kTokenLifetime = std::chrono::seconds(1800);
constexpr std::int64_t kExpirationSeconds = 3600;
// Passed on after successes and failures alike; unlike the FCM sender, there is no growing delay
// here.
constexpr std::int64_t kRetrySeconds = 60;
constexpr std::size_t kMaxAnswerBytes = 4096;

constexpr std::string_view kAlertTitle = "Ravenly";
constexpr std::string_view kAlertBody = "Есть инцидент, требующий внимания. Откройте приложение.";
constexpr std::string_view kAccepted = "APNs accepted; device receipt pending";
constexpr std::string_view kConnectionFailed = "APNs connection failed";

// A missing or non-string state counts as not firing, so such a delivery goes out as a silent
// background push.
bool firingAndAudible(const Delivery& delivery) {
  if (!delivery.audible || !delivery.alert.is_object()) return false;
  const json::value* state = delivery.alert.get_object().if_contains("state");
  return state && state->is_string() && state->get_string() == wireName(AlertState::Firing);
}

// Keys in alphabetical order at every level, as the app's decoder and the
// tests expect byte for byte.
json::object pushBody(const PushJob& job, bool visible) {
  // The JSON object keeps insertion order, so the two visible blocks cannot be merged:
  // "content-available" has to land between "category" and "interruption-level".
  json::object aps;
  if (visible) {
    aps["alert"] = json::object{{"body", kAlertBody}, {"title", kAlertTitle}};
    aps["category"] = "INCIDENT";
  }
  aps["content-available"] = 1;
  if (visible) {
    aps["interruption-level"] = "time-sensitive";
    aps["sound"] = "default";
  }
  json::object body;
  body["alert_id"] = job.alertId;
  body["aps"] = std::move(aps);
  body["delivery_id"] = job.id;
  body["device_id"] = job.deviceId;
  return body;
}

}  // namespace

std::optional<PrivateKey> APNsSender::loadKey(const NotificationConfig& config) {
  if (config.apnsPrivateKey.empty()) return std::nullopt;
  PrivateKey key = parseAPNsKey(config.apnsPrivateKey);
  // These three are demanded only once a key is present, and after it has parsed, so a malformed
  // key is reported first.
  if (config.apnsTeamId.empty() || config.apnsKeyId.empty() || config.apnsTopic.empty()) {
    throw std::runtime_error("APNs team, key id and topic required");
  }
  return key;
}

std::string APNsSender::baseURL(const NotificationConfig& config) {
  std::string url = config.apnsURL;
  if (url.empty()) url = config.apnsSandbox ? kAPNsSandboxURL : kAPNsProductionURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

APNsSender::APNsSender(db::Pool& pool, const Clock& clock, const NotificationConfig& config,
                       std::optional<PrivateKey> key, http::Client& client, ServerMetrics* metrics)
    : pool_(pool),
      clock_(clock),
      keyId_(config.apnsKeyId),
      teamId_(config.apnsTeamId),
      topic_(config.apnsTopic),
      baseURL_(baseURL(config)),
      key_(std::move(key)),
      client_(client),
      metrics_(metrics) {}

std::string APNsSender::providerToken() {
  if (!key_) throw std::runtime_error("APNs is not configured");
  // Held while signing too, so concurrent callers wait for the new token and reuse it instead of
  // each signing their own.
  std::lock_guard lock(tokenMutex_);
  Time now = clock_.now();
  // A token made at 12:00:00 is still returned at 12:29:59 and replaced at 12:30:00.
  if (!token_.empty() && now - tokenAt_ < kTokenLifetime) return token_;
  json::object header{{"alg", "ES256"}, {"kid", keyId_}};
  json::object claims{{"iat", unixSeconds(now)}, {"iss", teamId_}};
  std::string token = signJWT(JWTAlgorithm::ES256, *key_, header, claims);
  token_ = std::move(token);
  tokenAt_ = now;
  return token_;
}

void APNsSender::tickAPNs(const Context& ctx) {
  if (!key_) return;
  db::Autocommit db(pool_, ctx);
  std::vector<PushJob> jobs = PushStore::claim(db, PushProvider::APNs, kBatch);
  // Returning here keeps an idle pass from signing a token nobody would use.
  if (jobs.empty()) return;
  std::string token = providerToken();

  for (const PushJob& job : jobs) {
    auto target = PushStore::apnsTarget(db, job.id);
    if (!target) continue;  // received, superseded or revoked since the claim: no push
    Delivery delivery;
    if (!json::decodeInto(target->payload, delivery)) {
      throw std::runtime_error("delivery " + job.id + " holds an unreadable payload");
    }
    bool visible = firingAndAudible(delivery);

    // The collapse id is the alert's id, so a later push about the same alert replaces the earlier
    // notification on the device. Push type, priority and body all follow `visible` and must stay
    // in step: APNs accepts only the lower priority, 5, for background pushes.
    http::ClientRequest request{
        .method = "POST",
        .url = baseURL_ + "/3/device/" + http::escapePathSegment(target->pushToken),
        .headers = {{"authorization", "bearer " + token},
                    {"apns-topic", topic_},
                    {"apns-collapse-id", job.alertId},
                    {"apns-expiration",
                     std::to_string(unixSeconds(clock_.now()) + kExpirationSeconds)},
                    {"apns-push-type", visible ? "alert" : "background"},
                    {"apns-priority", visible ? "10" : "5"},
                    {"content-type", "application/json"}},
        .body = json::serialize(pushBody(job, visible)),
        .maxBodyBytes = kMaxAnswerBytes};

    bool accepted = false;
    std::string text;
    try {
      // The answer's body is not interpreted: Apple's reasons are not told
      // apart, every non-200 answer counts as a failure.
      http::ClientResponse response = client_.send(ctx, request);
      accepted = response.status == 200;
      text = accepted ? std::string(kAccepted) : "APNs HTTP " + std::to_string(response.status);
    } catch (const http::TransportError&) {
      text = std::string(kConnectionFailed);
    }

    // Opened only after Apple has answered, so this transaction does not stay open during the
    // network call. The outcome and its timeline row are committed together or not at all.
    db::Tx tx(pool_, ctx);
    PushStore::writeOutcome(tx, job.id,
                            accepted ? delivery_status::kApnsAccepted : delivery_status::kFailed,
                            accepted ? "" : text, kRetrySeconds, accepted);
    PushStore::timelineRow(tx, job,
                           accepted ? timeline_kind::kDispatched : timeline_kind::kDeliveryFailed,
                           "apns", std::nullopt, text);
    tx.commit();
    // Counted after the commit, so a push whose outcome could not be stored is not counted.
    if (accepted && metrics_) metrics_->deliveryHandedOver(DeliveryChannel::APNs);
  }
}

}  // namespace ravenly
