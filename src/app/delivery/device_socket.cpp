#include "app/delivery/device_socket.h"

#include <boost/asio/post.hpp>

#include "app/delivery/device_channel.h"

namespace ravenly {
namespace {

namespace net = boost::asio;

constexpr int kPolicyViolation = 1008;
constexpr const char* kAccessRevoked = "Device access revoked";
constexpr const char* kUnexpectedData = "unexpected data message";

}  // namespace

DeviceSocket::DeviceSocket(DeviceChannel& channel, const Caller& caller)
    : channel_(channel),
      workspaceId_(caller.workspaceId),
      deviceId_(caller.deviceId),
      sessionHash_(caller.sessionHash) {}

void DeviceSocket::onOpen(const std::shared_ptr<http::WebSocketConnection>& conn) {
  conn_ = conn;
  executor_ = conn->executor();
  keepAlive_.emplace(executor_);
  armKeepAlive(channel_.options().pingAfter);
  channel_.attach(shared_from_this());
  // The first cycle starts at once; the session was checked by the upgrade.
  claim();
}

void DeviceSocket::onMessage(const std::shared_ptr<http::WebSocketConnection>&, std::string, bool) {
  // The device has nothing to say on this socket; receipts go over HTTP.
  if (ended_) return;
  ended_ = true;
  conn_->close(kPolicyViolation, kUnexpectedData);
}

void DeviceSocket::onPong(const std::shared_ptr<http::WebSocketConnection>&) {
  if (!awaitingPong_ || ended_) return;
  awaitingPong_ = false;
  armKeepAlive(channel_.options().pingAfter);
}

void DeviceSocket::onClose(const std::shared_ptr<http::WebSocketConnection>&) {
  ended_ = true;
  closed_ = true;
  if (keepAlive_) keepAlive_->cancel();
  conn_.reset();  // the connection holds this handler; end the cycle
  channel_.detach(this);
}

void DeviceSocket::handOver() {
  net::post(executor_, [self = shared_from_this()] { self->claim(); });
}

void DeviceSocket::revoke() {
  net::post(executor_, [self = shared_from_this()] {
    if (self->ended_) return;
    self->ended_ = true;
    self->conn_->close(kPolicyViolation, kAccessRevoked);
  });
}

void DeviceSocket::claim() {
  if (ended_) return;
  if (claiming_) {
    claimAgain_ = true;
    return;
  }
  claiming_ = true;
  bool taken = conn_->runWork([self = shared_from_this()] {
    if (self->closed_) return;  // nobody to hand the rows to; leave them due
    std::optional<std::vector<ClaimedDelivery>> rows;
    try {
      rows = self->channel_.claim(self->workspaceId_, self->deviceId_);
    } catch (const std::exception&) {
      // A failed claim ends the connection; the device reconnects.
    }
    net::post(self->executor_, [self, rows = std::move(rows)]() mutable {
      if (!rows) return self->drop();
      self->claimed(std::move(*rows));
    });
  });
  // A full work queue: the next tick finds the deliveries still due.
  if (!taken) claiming_ = false;
}

void DeviceSocket::claimed(std::vector<ClaimedDelivery> rows) {
  claiming_ = false;
  if (ended_) return;
  for (auto& row : rows) conn_->send(std::move(row.payload));
  if (claimAgain_) {
    claimAgain_ = false;
    claim();
  }
}

void DeviceSocket::armKeepAlive(std::chrono::milliseconds after) {
  // The deadline is kept on the channel's clock; the timer only wakes the
  // socket to look at it.
  keepAliveDue_ = channel_.clock().steadyNow() + after;
  keepAlive_->expires_after(after);
  keepAlive_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // re-armed or cancelled
    if (auto self = weak.lock()) self->onKeepAlive();
  });
}

void DeviceSocket::onKeepAlive() {
  if (ended_) return;
  if (channel_.clock().steadyNow() < keepAliveDue_) {
    return armKeepAlive(std::chrono::duration_cast<std::chrono::milliseconds>(
        keepAliveDue_ - channel_.clock().steadyNow()));
  }
  if (awaitingPong_) return drop();  // the pong did not come back in time
  awaitingPong_ = true;
  conn_->ping();
  armKeepAlive(channel_.options().pongTimeout);
}

void DeviceSocket::drop() {
  if (!conn_) return;
  ended_ = true;
  conn_->abort();
}

}  // namespace ravenly
