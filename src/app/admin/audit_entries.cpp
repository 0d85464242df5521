#include "app/admin/audit_entries.h"

namespace ravenly {
namespace {

// Acts of the system itself have no user; a user of another workspace is
// never named here (ids are global, names are not the reader's to see).
constexpr std::string_view kNewestAudit = R"sql(
SELECT au.id, coalesce(u.name, 'system'), au.action, au.target, au.created_at,
       coalesce(au.site, '')
  FROM audit au
  LEFT JOIN users u ON u.id = au.user_id AND u.workspace_id = au.workspace_id
 WHERE au.workspace_id = $1
 ORDER BY au.created_at DESC, au.id DESC
 LIMIT $2)sql";

}  // namespace

std::vector<AuditEntry> AuditEntries::newest(db::Executor& db, std::string_view workspaceId) {
  auto rows = db.exec(kNewestAudit, workspaceId, kAuditViewLimit);
  std::vector<AuditEntry> out;
  out.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) {
    out.push_back(AuditEntry{.id = rows.int64(i, 0),
                             .user = rows.text(i, 1),
                             .action = rows.text(i, 2),
                             .target = rows.text(i, 3),
                             .created_at = rows.time(i, 4),
                             .site = rows.text(i, 5)});
  }
  return out;
}

}  // namespace ravenly
