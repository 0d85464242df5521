/*
 * Answers an administrator's request with the newest audit rows of the caller's own workspace,
 * read by one query outside any explicit transaction.
 */
#include "app/admin/audit_routes.h"

#include "app/admin/audit_entries.h"
#include "db/transaction.h"

namespace ravenly {

void AuditRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/audit", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               db::Autocommit db(pool_, req.ctx);
               respond(res, 200, AuditEntries::newest(db, caller.workspaceId));
             });
}

}  // namespace ravenly
