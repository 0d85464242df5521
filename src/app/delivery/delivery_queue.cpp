/*
 * Turns one alert change into delivery rows inside the caller's transaction. enqueue() hands the
 * page to the phone pager if there is one, asks DeliveryStore which devices the change reaches,
 * builds a row for each and writes them together with a timeline entry. Devices whose row is
 * already due are then announced twice over: by a NOTIFY in the same transaction and by a hook
 * that runs after the commit.
 */
#include "app/delivery/delivery_queue.h"

#include <string>
#include <vector>

#include "app/alerts/alert_store.h"
#include "app/alerts/timeline_entry.h"
#include "app/delivery/delivery.h"
#include "app/delivery/delivery_store.h"
#include "core/ids.h"

namespace ravenly {
namespace {

constexpr std::string_view kNoDevices = "No active recipient devices. Pair a device in Settings.";

std::string queuedDetail(std::size_t devices) {
  if (devices == 0) return std::string(kNoDevices);
  return std::to_string(devices) + " device(s); durable outbox";
}

}  // namespace

void DeliveryQueue::enqueue(db::Tx& tx, std::string_view workspaceId, const PageRequest& page,
                            const Alert& alert) {
  if (phone_) phone_->enqueuePhone(tx, workspaceId, page, alert);

  std::vector<std::string> recipients;
  recipients.reserve(page.recipients.size());
  for (const auto& [user, at] : page.recipients) recipients.push_back(user);
  // The last argument lets an unreceived audible reminder carry its sound over only while the
  // alert still has a reminder interval.
  std::vector<DeliveryTarget> targets = DeliveryStore::targets(
      tx, workspaceId, alert.id, recipients, alert.reminder_interval_seconds > 0);

  bool firing = alert.state == AlertState::Firing;
  // Read once, so that rows without a time of their own and the due check below share the same
  // instant.
  const Time now = page.now.value_or(clock_.now());
  // Shared by all rows; the loop overwrites only id and audible before encoding it for each
  // device.
  Delivery payload{.alert_id = alert.id,
                   .revision = alert.revision,
                   .alert = encodeAlert(alert),
                   .reminder = page.reminder.value_or(false),
                   .superseded = false};
  std::vector<NewDelivery> rows;
  rows.reserve(targets.size());
  std::vector<std::string> dueNow;
  for (const auto& target : targets) {
    auto recipient = page.recipients.find(target.userId);
    bool paged = recipient != page.recipients.end();
    // Only a firing alert sounds, and only for its recipients; without a
    // sound request a still-unreceived audible page keeps sounding on its
    // replacement, so a quiet update cannot silence a page nobody heard.
    payload.id = newID("del_");
    // For example, with no sound requested on a firing alert, a paged user's phone with an unheard
    // audible page gets true, while a tablet without one gets false.
    payload.audible = firing && paged && (page.sound || target.audibleCarry);
    rows.push_back(NewDelivery{.id = payload.id,
                               .deviceId = target.deviceId,
                               .payload = json::encode(payload),
                               .audible = payload.audible,
                               .nextAttempt = paged ? recipient->second : now});
    // A page held back by quiet hours is found by the tick once it is due.
    if (rows.back().nextAttempt <= now) dueNow.push_back(target.deviceId);
  }
  // Taken before rows is moved into the store call, because the timeline entry still needs the
  // count.
  std::size_t devices = rows.size();
  DeliveryStore::supersedeAndInsert(tx, workspaceId, alert.id, alert.revision,
                                    deliveryPriority(alert.notification_severity), std::move(rows));
  timeline(tx, workspaceId, timeline_kind::kQueued, alert, "system", "", queuedDetail(devices));
  if (dueNow.empty()) return;
  // With no signal the origin is empty, which still parses, so a listener whose own origin is not
  // empty does not skip the notice.
  DeliveryStore::notifyDue(tx, signal_ ? signal_->origin() : std::string(), dueNow);
  if (signal_) {
    // The hook outlives this call, so it owns the device list and a copy of the signal pointer
    // instead of referring to locals or to this object.
    tx.afterCommit([signal = signal_, devices = std::move(dueNow)] { signal->wake(devices); });
  }
}

}  // namespace ravenly
