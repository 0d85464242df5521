#pragma once
// Members of a workspace: the list, creation by an administrator, race-free
// access changes, and password changes and resets.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "app/identity/identity.h"
#include "db/pool.h"

namespace ravenly {

class MemberRoutes {
 public:
  MemberRoutes(db::Pool& pool, Identity& identity, AuditLog& audit)
      : pool_(pool), identity_(identity), audit_(audit) {}

  // POST /v1/auth/password (registered with sign-in).
  void registerOwnPassword(ApiRoutes& routes);
  // GET/POST /v1/users, PATCH /v1/users/{id}, POST /v1/users/{id}/password.
  void registerMembers(ApiRoutes& routes);

 private:
  enum class PasswordMode { Change, Reset };
  void createUser(http::Request& req, http::Response& res, const Caller& caller);
  void updateUser(http::Request& req, http::Response& res, const Caller& caller);
  void setPassword(http::Request& req, http::Response& res, const Caller& caller,
                   PasswordMode mode);

  db::Pool& pool_;
  Identity& identity_;
  AuditLog& audit_;
};

}  // namespace ravenly
