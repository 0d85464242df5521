#include "app/admin/workspace_routes.h"

#include <boost/describe.hpp>

#include "app/admin/workspace_export.h"
#include "app/admin/workspace_settings.h"
#include "app/admin/workspace_store.h"
#include "core/config.h"
#include "core/text.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::size_t kMaxNameChars = 120;

// The request replaces name and settings as a whole: an absent settings key
// counts as 0 (or false), which the bounds then refuse.
struct UpdateWorkspaceRequest {
  std::string name;
  Settings settings{0, 0, 0, false};
};
BOOST_DESCRIBE_STRUCT(UpdateWorkspaceRequest, (), (name, settings))

}  // namespace

void WorkspaceRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/workspace", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               workspace(req, res, caller);
             });
  routes.add("PATCH /v1/workspace", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               updateWorkspace(req, res, caller);
             });
  // A large workspace's export may take longer than an ordinary request; it
  // ends when its client goes away.
  http::RouteOptions exportOptions;
  exportOptions.timeout = std::chrono::milliseconds(0);
  routes.add(
      "GET /v1/workspace/export", Access::Admin,
      [this](http::Request& req, http::Response& res, const Caller& caller) {
        exportWorkspace(req, res, caller);
      },
      exportOptions);
}

void WorkspaceRoutes::workspace(http::Request& req, http::Response& res, const Caller& caller) {
  db::Autocommit db(pool_, req.ctx);
  auto found = WorkspaceStore::read(db, caller.workspaceId);
  if (!found) throw ApiError(404, kMsgNotFound);
  respondJSON(res, 200,
              json::object{{"id", caller.workspaceId},
                           {"name", found->name},
                           {"settings", std::move(found->settings)}});
}

void WorkspaceRoutes::updateWorkspace(http::Request& req, http::Response& res,
                                      const Caller& caller) {
  UpdateWorkspaceRequest in;
  decode(req, in);
  // Empty as sent: a name of spaces passes here and is stored as cleaned.
  if (in.name.empty() || !validSettings(in.settings)) {
    throw ApiError(400, kMsgInvalidWorkspaceSettings);
  }
  db::Autocommit db(pool_, req.ctx);
  if (!WorkspaceStore::update(db, caller.workspaceId, clean(in.name, kMaxNameChars), in.settings)) {
    throw ApiError(404, kMsgNotFound);
  }
  audit_.recordCommitted(req.ctx, caller, "workspace.updated", caller.workspaceId);
  respondJSON(res, 200, json::object{{"ok", true}});
}

void WorkspaceRoutes::exportWorkspace(http::Request& req, http::Response& res,
                                      const Caller& caller) {
  // One snapshot for every section, and the audit row in the same
  // transaction: an export that fails leaves no trace, and one that
  // succeeds is always on record.
  db::Tx tx(pool_, req.ctx, "BEGIN ISOLATION LEVEL REPEATABLE READ");
  // The request has no deadline of its own, and neither have its reads.
  tx.exec("SET LOCAL statement_timeout = 0");
  json::object document = ravenly::exportWorkspace(tx, caller.workspaceId, clock_.now(), kVersion);
  AuditLog::record(tx, caller.workspaceId, caller.userId, "workspace.exported", caller.workspaceId);
  tx.commit();
  res.headers.set("Content-Disposition", "attachment; filename=ravenly-export.json");
  respondJSON(res, 200, document);
}

}  // namespace ravenly
