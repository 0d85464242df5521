#pragma once
// GET and POST /v1/channels: a user's own phone settings (number, SMS,
// voice, delay) and whether the phone and APNs channels can serve them.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "app/senders/phone_channel.h"
#include "db/pool.h"

namespace ravenly {

class ChannelRoutes {
 public:
  // `apnsAvailable`: an APNs key is loaded.
  ChannelRoutes(db::Pool& pool, const PhoneChannel& phone, bool apnsAvailable, AuditLog& audit)
      : pool_(pool), phone_(phone), apnsAvailable_(apnsAvailable), audit_(audit) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void saveChannels(http::Request& req, http::Response& res, const Caller& caller);
  json::value view(const PhoneContact& contact) const;

  db::Pool& pool_;
  const PhoneChannel& phone_;
  bool apnsAvailable_;
  AuditLog& audit_;
};

}  // namespace ravenly
