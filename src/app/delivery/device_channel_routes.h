#pragma once
// The device channel's endpoints: GET /v1/deliveries (poll), GET
// /v1/deliveries/{id}, POST /v1/receipts and GET /v1/ws (the WebSocket,
// served by DeviceChannel). A device session only; any other caller is
// refused with 403.
#include <string_view>
#include <vector>

#include "app/api/frame.h"
#include "app/delivery/channel_store.h"
#include "app/delivery/device_channel.h"
#include "db/pool.h"

namespace ravenly {

// Claims the caller's due deliveries for `channel` ("websocket" or "https")
// and stamps the device's last contact; outside any transaction, the claim
// commits on its own. The WebSocket stamps its devices in the channel's
// batched tick instead.
std::vector<ClaimedDelivery> pending(db::Executor& db, std::string_view channel,
                                     const Caller& caller);

class DeviceChannelRoutes {
 public:
  DeviceChannelRoutes(db::Pool& pool, DeviceChannel& channel) : pool_(pool), channel_(channel) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void deviceDeliveries(http::Request& req, http::Response& res, const Caller& caller);
  void getDelivery(http::Request& req, http::Response& res, const Caller& caller);
  void receipt(http::Request& req, http::Response& res, const Caller& caller);
  void websocket(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  DeviceChannel& channel_;
};

}  // namespace ravenly
