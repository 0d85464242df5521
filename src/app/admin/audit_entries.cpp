#include "app/admin/audit_entries.h"

namespace ravenly {
namespace {

// Acts of the system itself have no user; a user of another workspace is
// never named here (ids are global, names are not the reader's to see).
constexpr std::string_view kNewestAudit = R"sql(
SELECT au.id, coalesce(u.name, 'system') AS "user", au.action, au.target, au.created_at,
       coalesce(au.site, '') AS site
  FROM audit au
  LEFT JOIN users u ON u.id = au.user_id AND u.workspace_id = au.workspace_id
 WHERE au.workspace_id = $1
 ORDER BY au.created_at DESC, au.id DESC
 LIMIT $2)sql";

}  // namespace

std::vector<AuditEntry> AuditEntries::newest(db::Executor& db, std::string_view workspaceId) {
  return db.exec(kNewestAudit, workspaceId, kAuditViewLimit).all<AuditEntry>();
}

}  // namespace ravenly
