#pragma once
// The one connection per process that LISTENs on the delivery channel: each
// notification (sent at commit by the process that enqueued, whichever it
// is) names the devices with new deliveries. The connection is its own, not
// the pool's: a pooled connection would carry the LISTEN to other borrowers.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "app/delivery/delivery_signal.h"

namespace ravenly {

class DeliveryListener {
 public:
  using OnNotice = std::function<void(WakeNotice)>;

  // `databaseURL` as the pool takes it; `onNotice` runs on the listener's
  // thread and must return quickly.
  DeliveryListener(std::string_view databaseURL, OnNotice onNotice);
  ~DeliveryListener();  // stops and joins
  DeliveryListener(const DeliveryListener&) = delete;
  DeliveryListener& operator=(const DeliveryListener&) = delete;

  // Connects and listens on a thread of its own; a lost connection is
  // opened again after a pause. Notifications sent while it was down are
  // lost; the device channel's tick finds their deliveries anyway.
  void start();
  // Whether LISTEN is in force right now (tests wait for it).
  bool listening() const { return listening_.load(); }

 private:
  void run(const std::stop_token& stop);
  void listenOnce(const std::stop_token& stop);

  std::string conninfo_;
  OnNotice onNotice_;
  std::atomic<bool> listening_{false};
  std::jthread thread_;
};

}  // namespace ravenly
