#pragma once
// GET/PATCH /v1/workspace and GET /v1/workspace/export: the workspace's name
// and data-protection settings, and the download of all its data.
#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

inline constexpr const char* kMsgInvalidWorkspaceSettings =
    "Проверьте название и сроки хранения: body 1–365, metadata ≥ body, audit 1–3650 дней";

class WorkspaceRoutes {
 public:
  WorkspaceRoutes(db::Pool& pool, const Clock& clock, AuditLog& audit)
      : pool_(pool), clock_(clock), audit_(audit) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void workspace(http::Request& req, http::Response& res, const Caller& caller);
  void updateWorkspace(http::Request& req, http::Response& res, const Caller& caller);
  void exportWorkspace(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Clock& clock_;
  AuditLog& audit_;
};

}  // namespace ravenly
