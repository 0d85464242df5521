/*
 * Schedules texts and calls when an alert pages, and later sends those that are due. enqueuePhone
 * writes pending rows in the caller's transaction; tickPhone takes them one at a time, checks them
 * again, commits them as "sending" and only then calls the provider. Row status is what
 * coordinates workers, so the order of the commits around the call is what keeps an attempt from
 * being repeated.
 */
#include "app/senders/phone_channel.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/alerts/timeline_entry.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

// Cancelled rows use up a turn too, so a pass handles at most 10 rows, sent or not.
constexpr int kBatch = 10;
constexpr std::size_t kMaxAnswerBytes = 8192;
constexpr std::size_t kMaxProviderIdChars = 128;
// The outcome of a call that was made is written even when the cycle's own
// deadline has just passed: a "sent" must not turn into "uncertain" for the
// lack of one short statement.
constexpr auto kOutcomeWriteLimit = std::chrono::seconds(10);

// These values are stored in the channel column and compared with 'sms' in the SQL of the store,
// so both places must agree.
constexpr std::string_view kSMS = "sms";
constexpr std::string_view kVoice = "voice";
constexpr std::string_view kAccepted =
    "Provider accepted; delivery and human ACK are not confirmed";
constexpr std::string_view kUnknown = "Provider outcome unknown";

// An empty result covers every unusable answer: not JSON, not an object, or no string "sid".
// send() then treats the call as failed, even on a 2xx status.
std::string providerSid(const http::ClientResponse& response) {
  try {
    json::value answer = json::parse(response.body);
    if (!answer.is_object()) return {};
    const json::value* sid = answer.get_object().if_contains("sid");
    if (!sid || !sid->is_string()) return {};
    return clean(std::string_view(sid->get_string()), kMaxProviderIdChars);
  } catch (const std::exception&) {
    return {};  // not JSON, or cut at the answer limit
  }
}

}  // namespace

// The id is a hash of its inputs, so paging again for the same alert, user, channel and count
// finds the existing row instead of adding one. The NUL separators keep "ab" + "c" apart from "a"
// + "bc". A count of 0 adds nothing to the key, while 2 appends "ack-repage-2".
std::string phoneNotificationId(std::string_view alertId, std::string_view userId,
                                std::string_view channel, std::int64_t ackRepageCount) {
  std::string key(alertId);
  key += '\0';
  key += userId;
  key += '\0';
  key += channel;
  if (ackRepageCount > 0) {
    key += '\0';
    key += "ack-repage-" + std::to_string(ackRepageCount);
  }
  return "phone_" + hash(key);
}

// The length counts the "+", hence 9 to 16. It is checked first so that reading phone[0] and
// phone[1] stays within bounds.
bool validPhoneNumber(std::string_view phone) {
  if (phone.size() < 9 || phone.size() > 16 || phone[0] != '+') return false;
  if (phone[1] < '1' || phone[1] > '9') return false;
  return std::all_of(phone.begin() + 1, phone.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trailing slashes are dropped from the base URL because send() appends a path that starts with
// one.
PhoneChannel::PhoneChannel(db::Pool& pool, const NotificationConfig& config, http::Client& client,
                           ServerMetrics* metrics)
    : pool_(pool),
      client_(client),
      metrics_(metrics),
      sid_(config.twilioSID),
      token_(config.twilioToken),
      from_(config.twilioFrom),
      baseURL_(config.twilioURL.empty() ? std::string(kTwilioURL) : config.twilioURL),
      available_(!config.twilioSID.empty() && !config.twilioToken.empty() &&
                 !config.twilioFrom.empty()) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  // Blank entries are skipped: "a, ,b" yields "a" and "b". Without a further comma, substr takes
  // the whole rest and the loop ends.
  std::string_view list = config.phoneAllowlist;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trimSpace(list.substr(0, comma));
    if (!entry.empty()) approved_.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// An empty list approves no number at all.
bool PhoneChannel::approved(std::string_view phone) const {
  if (phone.empty()) return false;
  return std::find(approved_.begin(), approved_.end(), phone) != approved_.end();
}

// Everything here runs in the caller's transaction, so scheduling and cancelling take effect only
// if the caller commits.
void PhoneChannel::enqueuePhone(db::Tx& tx, std::string_view workspaceId, const PageRequest& page,
                                const Alert& alert) {
  if (alert.state != AlertState::Firing) {
    PhoneStore::cancelPending(tx, workspaceId, alert.id);
    return;
  }
  // Texts and calls are for pages that sound, of alerts whose own severity
  // is critical; anything else leaves what is scheduled as it is.
  if (!available_ || !page.sound || alert.severity != "critical") return;

  std::vector<std::string> recipients;
  recipients.reserve(page.recipients.size());
  for (const auto& [user, at] : page.recipients) recipients.push_back(user);
  // Users no longer paged lose their pending notifications; those still paged keep theirs. With no
  // recipients, every pending one of the alert is cancelled.
  PhoneStore::cancelPending(tx, workspaceId, alert.id, &recipients);

  for (const PhoneContact& contact : PhoneStore::pageableContacts(tx, workspaceId, recipients)) {
    if (!approved(contact.phone)) continue;
    // at() finds its key because the query returned only users from `recipients`. A page at
    // 12:00:00 with a delay of 60 is due at 12:01:00.
    Time due = page.recipients.at(contact.userId) + std::chrono::seconds(contact.delaySeconds);
    // A contact with both channels on gets two rows, with separate ids and the same due time.
    for (std::string_view channel : {kSMS, kVoice}) {
      if (!(channel == kSMS ? contact.sms : contact.voice)) continue;
      PhoneNotification n{
          .id = phoneNotificationId(alert.id, contact.userId, channel, alert.ack_repage_count),
          .workspaceId = std::string(workspaceId),
          .alertId = alert.id,
          .userId = contact.userId,
          .phone = contact.phone,
          .channel = std::string(channel)};
      PhoneStore::schedule(tx, n, due);
    }
  }
}

// Stuck rows are settled first, then rows are taken one by one, each in a transaction of its own.
// No transaction is open on a row while the provider is being called.
void PhoneChannel::tickPhone(const Context& ctx) {
  if (!available_) return;
  db::Autocommit db(pool_, ctx);
  PhoneStore::markStuckUncertain(db);
  for (int i = 0; i < kBatch; ++i) {
    std::optional<PhoneNotification> n;
    {
      db::Tx tx(pool_, ctx);
      n = PhoneStore::takeDue(tx);
      if (!n) return;
      // The alert, the user's settings or the approved list may have changed since scheduling, so
      // all are checked again while the row is locked.
      if (!approved(n->phone) || !PhoneStore::stillWanted(tx, *n)) {
        PhoneStore::setStatus(tx, n->id, phone_status::kCancelled);
        tx.commit();
        continue;
      }
      // Committed before the call and never taken again: whatever happens
      // from here on, this notification is attempted once.
      PhoneStore::markSending(tx, n->id);
      tx.commit();
    }
    send(ctx, *n);
  }
}

// Makes the single attempt and records it. An exception other than TransportError leaves the row
// "sending", and a later pass marks it "uncertain".
void PhoneChannel::send(const Context& ctx, const PhoneNotification& n) {
  bool sms = n.channel == kSMS;
  std::vector<std::pair<std::string, std::string>> form{{"From", from_}, {"To", n.phone}};
  if (sms) {
    form.emplace_back("Body", kPhoneMessage);
  } else {
    form.emplace_back("Twiml",
                      "<Response><Say>" + std::string(kPhoneMessage) + "</Say></Response>");
    form.emplace_back("Timeout", "25");
  }
  // Puts the fields in a fixed order by name: Body, From, To for a text; From, Timeout, To, Twiml
  // for a call.
  std::sort(form.begin(), form.end());

  // The starting values are the outcome of a transport error; only an actual answer replaces them.
  std::string_view status = phone_status::kUncertain;
  std::string text(kUnknown);
  std::string sid;
  try {
    http::ClientResponse response = client_.send(
        ctx, http::ClientRequest{.method = "POST",
                                 .url = baseURL_ + "/2010-04-01/Accounts/" +
                                        http::escapePathSegment(sid_) + "/" +
                                        (sms ? "Messages" : "Calls") + ".json",
                                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 .body = http::formEncode(form),
                                 .basicAuth = std::make_pair(sid_, token_),
                                 .maxBodyBytes = kMaxAnswerBytes});
    sid = providerSid(response);
    // Both conditions are needed: a 201 without a usable sid is stored as failed with "Provider
    // HTTP 201".
    if (response.status >= 200 && response.status <= 299 && !sid.empty()) {
      status = phone_status::kSent;
      text = std::string(kAccepted);
    } else {
      status = phone_status::kFailed;
      text = "Provider HTTP " + std::to_string(response.status);
      sid.clear();
    }
  } catch (const http::TransportError&) {
    // The request may or may not have reached the provider: never retried.
  }

  // A new Context replaces `ctx`, whose deadline may be spent. The status and its timeline row
  // share one transaction, so they are stored together or not at all.
  db::Tx tx(pool_, Context().withTimeout(kOutcomeWriteLimit));
  PhoneStore::storeOutcome(tx, n.id, status, text, sid);
  PhoneStore::timelineRow(
      tx, n,
      status == phone_status::kSent ? timeline_kind::kPhoneSent : timeline_kind::kPhoneFailed,
      text);
  tx.commit();
  // Counted after the commit, so an outcome that could not be stored is not counted.
  if (status == phone_status::kSent && metrics_) {
    metrics_->deliveryHandedOver(sms ? DeliveryChannel::SMS : DeliveryChannel::Voice);
  }
}

}  // namespace ravenly
