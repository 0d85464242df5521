#pragma once
// The durable outbox of alert changes: one delivery row per device that must
// learn about the change, written in the caller's transaction. Nothing is
// sent from here; the device channel and the push senders find the rows once
// the caller commits.
#include <string_view>

#include "app/alerts/alert.h"
#include "app/alerts/paging.h"
#include "app/delivery/delivery_signal.h"
#include "app/delivery/phone_pager.h"
#include "core/clock.h"
#include "db/transaction.h"

namespace ravenly {

class DeliveryQueue final : public Pager {
 public:
  // `phone` schedules SMS and voice notifications; without one (the phone
  // channel is not built into this process) pages go to devices only.
  // `signal` is told about the devices with new due deliveries once the
  // enqueueing transaction commits; other processes learn of them by the
  // NOTIFY every enqueue sends.
  explicit DeliveryQueue(const Clock& clock, PhonePager* phone = nullptr,
                         DeliverySignal* signal = nullptr)
      : clock_(clock), phone_(phone), signal_(signal) {}

  // A device is reached when its user is a recipient of this change, or when
  // it already had a delivery of the alert (so every device that showed the
  // alert learns its later states, silently unless its user is paged). Each
  // new delivery supersedes the device's unreceived ones of the alert. Also
  // appends the "queued" timeline entry. Throws db::Error (or the phone
  // channel's error); the caller then rolls back, so no partial set of
  // deliveries is ever committed. Devices whose new delivery is due at once
  // are woken after the commit (see delivery_signal.h).
  void enqueue(db::Tx& tx, std::string_view workspaceId, const PageRequest& page,
               const Alert& alert) override;

 private:
  const Clock& clock_;
  PhonePager* phone_;
  DeliverySignal* signal_;
};

}  // namespace ravenly
