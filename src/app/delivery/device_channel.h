#pragma once
// The WebSocket side of the device channel for the whole process: every
// connected device socket, and the database work they share.
//
// Each socket is an asynchronous object on its connection's strand with its
// own keep-alive timer (device_socket.h); no socket owns a thread. What each
// socket would ask the database every second is asked here once per tick for
// all of them: which sessions still authenticate (the others are closed with
// 1008 "Device access revoked"), which devices have due deliveries (only
// those sockets run their own claim, on the server's work pool), and the
// `last_seen` stamp of every connected device. So an idle process costs three
// statements a second, however many devices it holds.
//
// Between ticks a device is woken as soon as a delivery for it commits: in
// this process through wake() (the delivery queue's post-commit hook), from
// other processes and sites through the LISTEN connection. See
// delivery_signal.h.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/api/caller.h"
#include "app/delivery/channel_store.h"
#include "app/delivery/delivery_listener.h"
#include "app/delivery/delivery_signal.h"
#include "app/observability/server_metrics.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/periodic_task.h"
#include "db/pool.h"
#include "http/websocket.h"

namespace ravenly {

class DeviceSocket;

struct ChannelOptions {
  // The hand-over cycle: revoked sessions closed, due deliveries claimed.
  std::chrono::milliseconds tick{1000};
  // A socket is pinged once this long has passed since it opened or since
  // its last answered ping, and dropped when the pong is not back in time.
  std::chrono::milliseconds pingAfter{25000};
  std::chrono::milliseconds pongTimeout{10000};
  // The database to LISTEN on for deliveries written elsewhere; empty: no
  // listener (only this process's own enqueues and the tick wake sockets).
  std::string listenURL;
  // Counts the deliveries handed over by WebSocket and by poll; may be null.
  ServerMetrics* metrics = nullptr;
};

class DeviceChannel final : public DeliverySignal {
 public:
  // `clock` paces the tick and the sockets' keep-alive.
  DeviceChannel(db::Pool& pool, ChannelOptions options,
                const Clock& clock = SystemClock::instance());
  ~DeviceChannel() override;
  DeviceChannel(const DeviceChannel&) = delete;
  DeviceChannel& operator=(const DeviceChannel&) = delete;

  // The handler of one accepted upgrade by `caller` (a device session).
  std::shared_ptr<http::WebSocketHandler> accept(const Caller& caller);

  // DeliverySignal: hands the devices' due deliveries to their sockets now.
  void wake(const std::vector<std::string>& deviceIds) override;
  const std::string& origin() const override { return origin_; }

  // One tick over every connected socket on the caller's thread (the tick's
  // own thread runs it every `tick`).
  void tick(const Context& ctx);

  // Sockets open right now.
  std::size_t connected();
  // Whether the LISTEN connection is in force (false when there is none).
  bool listening() const { return listener_ && listener_->listening(); }
  const ChannelOptions& options() const { return options_; }
  const Clock& clock() const { return clock_; }

  // A socket's own claim: its due deliveries for "websocket". Throws
  // db::Error. Runs on the work pool.
  std::vector<ClaimedDelivery> claim(const std::string& workspaceId, const std::string& deviceId);

 private:
  friend class DeviceSocket;
  void attach(const std::shared_ptr<DeviceSocket>& socket);
  void detach(const DeviceSocket* socket);
  std::vector<std::shared_ptr<DeviceSocket>> socketsOf(const std::vector<std::string>& deviceIds);
  std::vector<std::shared_ptr<DeviceSocket>> allSockets();
  // Starts the listener with the first socket: a process that never holds
  // one (a worker) keeps no LISTEN connection.
  // REQUIRES: mutex_ held.
  void startLocked();

  db::Pool& pool_;
  const ChannelOptions options_;
  const Clock& clock_;
  const std::string origin_;
  Context stop_;  // ends the tick and the sockets' database calls
  // Guards sockets_ and started_.
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::weak_ptr<DeviceSocket>>> sockets_;
  bool started_ = false;
  std::unique_ptr<DeliveryListener> listener_;
  std::unique_ptr<PeriodicTask> ticker_;
};

}  // namespace ravenly
