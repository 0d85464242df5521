#pragma once
// Hosted mode: POST /v1/auth/signup, where newcomers create their own
// workspace up to the installation's capacity, and GET /v1/cloud/account.
// Registered only in hosted mode.
#include "app/api/frame.h"
#include "app/identity/identity.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

class CloudRoutes {
 public:
  CloudRoutes(db::Pool& pool, const Config& config, Identity& identity)
      : pool_(pool), config_(config), identity_(identity) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void signup(http::Request& req, http::Response& res);
  void account(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Config& config_;
  Identity& identity_;
};

}  // namespace ravenly
