#pragma once
// SMS and voice calls through Twilio for critical pages: a notification per
// chosen channel is scheduled at page time plus the user's delay, and sent
// by the worker unless the alert stopped firing meanwhile. Only numbers on
// the approved list are ever contacted, with one fixed sentence and no
// incident details, and each notification gets exactly one attempt: it is
// committed as "sending" before the provider is called, so no process or
// site ever texts or calls twice for it.
#include <string>
#include <string_view>
#include <vector>

#include "app/delivery/phone_pager.h"
#include "app/observability/server_metrics.h"
#include "app/senders/phone_store.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/context.h"
#include "db/pool.h"
#include "http/client.h"

namespace ravenly {

inline constexpr std::string_view kPhoneMessage =
    "Ravenly: critical incident requires your attention. Open Ravenly to acknowledge.";

// The id of the notification of `alertId` for `userId` on `channel`; an
// acknowledgement re-page (`ackRepageCount` above 0) gets ids of its own.
std::string phoneNotificationId(std::string_view alertId, std::string_view userId,
                                std::string_view channel, std::int64_t ackRepageCount);

// "+" then 8 to 15 digits, the first not 0.
bool validPhoneNumber(std::string_view phone);

class PhoneChannel final : public PhonePager {
 public:
  // `client` is the notification client shared with APNs. `metrics`, when
  // given, counts the texts and calls the provider accepted.
  PhoneChannel(db::Pool& pool, const NotificationConfig& config, http::Client& client,
               ServerMetrics* metrics = nullptr);

  // Twilio account, token and sending number are all configured.
  bool available() const { return available_; }
  // `phone` is on PHONE_APPROVED_NUMBERS, byte for byte after trimming the
  // list's entries.
  bool approved(std::string_view phone) const;

  void enqueuePhone(db::Tx& tx, std::string_view workspaceId, const PageRequest& page,
                    const Alert& alert) override;

  // One sending pass: marks interrupted sends "uncertain", then sends up to
  // 10 due notifications. Throws on a database failure.
  void tickPhone(const Context& ctx);

 private:
  void send(const Context& ctx, const PhoneNotification& notification);

  db::Pool& pool_;
  http::Client& client_;
  ServerMetrics* metrics_;
  std::string sid_;
  std::string token_;
  std::string from_;
  std::string baseURL_;
  std::vector<std::string> approved_;
  bool available_ = false;
};

}  // namespace ravenly
