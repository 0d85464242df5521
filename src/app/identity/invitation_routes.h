#pragma once
// Invitations: an administrator's one-time link that lets a new member join
// the workspace with a fixed role; inspection and acceptance by whoever
// holds the link.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "app/identity/identity.h"
#include "db/pool.h"

namespace ravenly {

class InvitationRoutes {
 public:
  InvitationRoutes(db::Pool& pool, Identity& identity, AuditLog& audit)
      : pool_(pool), identity_(identity), audit_(audit) {}

  // GET/POST /v1/invites, DELETE /v1/invites/{id}, inspect and accept.
  void registerRoutes(ApiRoutes& routes);

 private:
  void createInvite(http::Request& req, http::Response& res, const Caller& caller);
  void acceptInvite(http::Request& req, http::Response& res);

  db::Pool& pool_;
  Identity& identity_;
  AuditLog& audit_;
};

}  // namespace ravenly
