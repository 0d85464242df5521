#pragma once
// One device's WebSocket: pushes each due delivery as one text message,
// pings the device once 25 seconds have passed since the last keep-alive and
// drops it when the pong is not back within 10 seconds, refuses any data from
// the device, and closes with 1008 "Device access revoked" when the channel's
// tick finds the session no longer valid.
//
// Everything here runs on the connection's strand; other threads (the
// channel's tick, a post-commit hook, the listener) only post to it.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/api/caller.h"
#include "app/delivery/channel_store.h"
#include "core/clock.h"
#include "http/websocket.h"

namespace ravenly {

class DeviceChannel;

class DeviceSocket final : public http::WebSocketHandler,
                           public std::enable_shared_from_this<DeviceSocket> {
 public:
  DeviceSocket(DeviceChannel& channel, const Caller& caller);

  void onOpen(const std::shared_ptr<http::WebSocketConnection>& conn) override;
  void onMessage(const std::shared_ptr<http::WebSocketConnection>& conn, std::string data,
                 bool text) override;
  void onPong(const std::shared_ptr<http::WebSocketConnection>& conn) override;
  void onClose(const std::shared_ptr<http::WebSocketConnection>& conn) override;

  // From any thread, once the socket is open.
  // Claims the device's due deliveries and sends them.
  void handOver();
  // The session no longer authenticates: close with 1008.
  void revoke();

  const std::string& deviceId() const { return deviceId_; }
  const std::string& sessionHash() const { return sessionHash_; }

 private:
  // On the strand.
  void claim();
  void claimed(std::vector<ClaimedDelivery> rows);
  void armKeepAlive(std::chrono::milliseconds after);
  void onKeepAlive();
  // Ends the connection at once (a failed ping, a failed claim).
  void drop();

  DeviceChannel& channel_;
  const std::string workspaceId_;
  const std::string deviceId_;
  const std::string sessionHash_;
  // Set once in onOpen, before the channel knows the socket.
  boost::asio::any_io_executor executor_;
  // The rest is touched only on the strand.
  std::shared_ptr<http::WebSocketConnection> conn_;  // reset when closed
  std::optional<boost::asio::steady_timer> keepAlive_;
  Clock::Steady keepAliveDue_{};  // on the channel's clock
  bool awaitingPong_ = false;
  bool claiming_ = false;
  bool claimAgain_ = false;  // woken while a claim was running
  bool ended_ = false;       // closing or closed: nothing more is sent
  // Read by claims on the work pool: skip the claim of a closed socket.
  std::atomic<bool> closed_{false};
};

}  // namespace ravenly
