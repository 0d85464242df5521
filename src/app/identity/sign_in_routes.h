#pragma once
// The first set-up of an installation, sign-in, sign-out and the caller.
#include "app/api/frame.h"
#include "app/identity/identity.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

class SignInRoutes {
 public:
  SignInRoutes(db::Pool& pool, const Config& config, Identity& identity)
      : pool_(pool), config_(config), identity_(identity) {}

  // POST /v1/setup (self-hosted only).
  void registerSetup(ApiRoutes& routes);
  // Sign-in, sign-out and GET /v1/me.
  void registerSignIn(ApiRoutes& routes);

 private:
  void setup(http::Request& req, http::Response& res);
  void login(http::Request& req, http::Response& res);
  void logout(http::Request& req, http::Response& res);

  db::Pool& pool_;
  const Config& config_;
  Identity& identity_;
};

}  // namespace ravenly
