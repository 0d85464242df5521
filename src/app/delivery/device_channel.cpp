/*
 * Keeps the process's connected device sockets in a map by device id and prompts them to claim due
 * deliveries. Prompts come from wake(), called after a local commit or by the listener for other
 * processes' notices, and from the periodic tick, which also closes sockets whose session is no
 * longer live. The map is shared between threads, so it is read and changed under mutex_, while
 * calls into sockets from wake() and tick() are made on strong pointers after the lock is
 * released.
 */
#include "app/delivery/device_channel.h"

#include <algorithm>
#include <unordered_set>

#include "app/delivery/device_socket.h"
#include "core/clock.h"
#include "core/ids.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kWebSocketChannel = "websocket";
// A tick or a claim that has not finished by then has failed.
constexpr auto kStatementDeadline = std::chrono::seconds(10);

}  // namespace

// The listener is only built here; its thread starts with the first attached socket. The ticker
// comes last because its callback uses the other members.
DeviceChannel::DeviceChannel(db::Pool& pool, ChannelOptions options, const Clock& clock)
    : pool_(pool), options_(std::move(options)), clock_(clock), origin_(newID("proc_")) {
  if (!options_.listenURL.empty()) {
    listener_ = std::make_unique<DeliveryListener>(options_.listenURL, [this](WakeNotice notice) {
      // This process's own enqueues were woken by their commit hook already.
      if (notice.origin != origin_) wake(notice.deviceIds);
    });
  }
  // Started at once and idle until the first socket: a new socket claims for
  // itself, so the tick has nothing to do for it until a period has passed.
  ticker_ = std::make_unique<PeriodicTask>("device channel", options_.tick, clock_,
                                           [this](const Context& ctx) {
                                             try {
                                               tick(ctx);
                                             } catch (const std::exception&) {
                                               // A tick cut short by the stop is no failure.
                                               if (!ctx.done()) throw;
                                             }
                                           });
  ticker_->start(stop_);
}

// Cancelling first lets a tick or claim that is still in the database end early. The listener's
// destructor joins its thread, so no notice can reach wake() once the map and mutex are destroyed.
DeviceChannel::~DeviceChannel() {
  stop_.cancel();
  ticker_.reset();
  listener_.reset();
}

std::shared_ptr<http::WebSocketHandler> DeviceChannel::accept(const Caller& caller) {
  return std::make_shared<DeviceSocket>(*this, caller);
}

// Only a weak pointer is stored, so being registered here does not keep a socket alive.
void DeviceChannel::attach(const std::shared_ptr<DeviceSocket>& socket) {
  std::lock_guard lock(mutex_);
  sockets_[socket->deviceId()].push_back(socket);
  // started_ makes this happen once: the listener keeps running even after the last socket
  // detaches.
  if (!started_) startLocked();
}

void DeviceChannel::detach(const DeviceSocket* socket) {
  std::lock_guard lock(mutex_);
  auto found = sockets_.find(socket->deviceId());
  if (found == sockets_.end()) return;
  auto& list = found->second;
  // Expired entries go along with the named one, since a weak pointer can no longer be locked once
  // its socket is being destroyed.
  std::erase_if(list, [socket](const std::weak_ptr<DeviceSocket>& weak) {
    auto held = weak.lock();
    return !held || held.get() == socket;
  });
  // Dropping the empty list keeps the map from growing with each device that ever connected.
  if (list.empty()) sockets_.erase(found);
}

void DeviceChannel::startLocked() {
  started_ = true;
  if (listener_) listener_->start();
}

std::size_t DeviceChannel::connected() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [device, list] : sockets_) count += list.size();
  return count;
}

// Returns strong pointers so callers can use the sockets without the lock; mutex_ is not
// recursive, and a socket that detached itself during such a call would otherwise deadlock. Ids
// with no socket in this process are skipped.
std::vector<std::shared_ptr<DeviceSocket>> DeviceChannel::socketsOf(
    const std::vector<std::string>& deviceIds) {
  std::vector<std::shared_ptr<DeviceSocket>> out;
  std::lock_guard lock(mutex_);
  for (const auto& id : deviceIds) {
    auto found = sockets_.find(id);
    if (found == sockets_.end()) continue;
    for (const auto& weak : found->second) {
      if (auto socket = weak.lock()) out.push_back(std::move(socket));
    }
  }
  return out;
}

std::vector<std::shared_ptr<DeviceSocket>> DeviceChannel::allSockets() {
  std::vector<std::shared_ptr<DeviceSocket>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [device, list] : sockets_) {
    for (const auto& weak : list) {
      if (auto socket = weak.lock()) out.push_back(std::move(socket));
    }
  }
  return out;
}

void DeviceChannel::wake(const std::vector<std::string>& deviceIds) {
  for (const auto& socket : socketsOf(deviceIds)) socket->handOver();
}

// Works on a snapshot of the sockets: one that attaches meanwhile waits for the next tick. An
// exception from one statement skips the steps after it, and the ticker's callback passes it on
// unless the context is done.
void DeviceChannel::tick(const Context& ctx) {
  std::vector<std::shared_ptr<DeviceSocket>> sockets = allSockets();
  if (sockets.empty()) return;
  db::Autocommit db(pool_, ctx.withTimeout(kStatementDeadline));

  std::vector<std::string> sessions;
  sessions.reserve(sockets.size());
  for (const auto& socket : sockets) sessions.push_back(socket->sessionHash());
  // std::unique removes only adjacent duplicates, hence the sort: hashes b, a, b become a, b.
  std::sort(sessions.begin(), sessions.end());
  sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
  std::unordered_set<std::string> live = ChannelStore::liveSessions(db, sessions);

  std::vector<std::shared_ptr<DeviceSocket>> active;
  active.reserve(sockets.size());
  // Live sockets are moved out, leaving null pointers behind, so sockets must not be used after
  // this loop.
  for (auto& socket : sockets) {
    if (live.contains(socket->sessionHash())) {
      active.push_back(std::move(socket));
    } else {
      socket->revoke();
    }
  }
  if (active.empty()) return;

  // Built from the live sockets only, so a device whose sockets were all revoked is neither
  // checked for due deliveries nor stamped as seen. Two sockets of one device give one id here,
  // yet both are prompted below.
  std::vector<std::string> devices;
  devices.reserve(active.size());
  for (const auto& socket : active) devices.push_back(socket->deviceId());
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  std::unordered_set<std::string> due = ChannelStore::dueDevices(db, devices);
  for (const auto& socket : active) {
    if (due.contains(socket->deviceId())) socket->handOver();
  }
  ChannelStore::markSeen(db, devices);
}

std::vector<ClaimedDelivery> DeviceChannel::claim(const std::string& workspaceId,
                                                  const std::string& deviceId) {
  // Derived from stop_ and not from a tick's context, so a claim outlasts the tick that prompted
  // it but is still cancelled by the destructor.
  db::Autocommit db(pool_, stop_.withTimeout(kStatementDeadline));
  auto rows = ChannelStore::claim(db, workspaceId, deviceId, kWebSocketChannel);
  // Counted after the claim returns, so one that throws adds nothing.
  if (options_.metrics)
    options_.metrics->deliveryHandedOver(DeliveryChannel::WebSocket, rows.size());
  return rows;
}

}  // namespace ravenly
