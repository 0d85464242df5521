#pragma once
// Pairing a phone (a one-time code, or a link carrying it, exchanged for a
// device session) and managing paired devices: POST /v1/pairing,
// POST /v1/devices/pair, GET /v1/devices, DELETE /v1/devices/{id} and
// PATCH /v1/device.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

// The push providers this process holds credentials for: the APNs and FCM
// senders set them once they have loaded their keys at start-up. A device
// may only ask to be woken by a provider that is there.
struct PushProviders {
  bool apns = false;
  bool fcm = false;
};

class DeviceRoutes {
 public:
  DeviceRoutes(db::Pool& pool, const Config& config, AuditLog& audit, PushProviders providers)
      : pool_(pool), config_(config), audit_(audit), providers_(providers) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void pairing(http::Request& req, http::Response& res, const Caller& caller);
  void pairDevice(http::Request& req, http::Response& res);
  void revokeDevice(http::Request& req, http::Response& res, const Caller& caller);
  void updateDevice(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Config& config_;
  AuditLog& audit_;
  PushProviders providers_;
};

}  // namespace ravenly
