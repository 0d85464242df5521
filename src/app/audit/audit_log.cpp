#include "app/audit/audit_log.h"

#include "core/log.h"

namespace ravenly {
namespace {

// NULLIF: the system itself acts without a user.
constexpr std::string_view kInsertAudit = R"sql(
INSERT INTO audit (workspace_id, user_id, action, target)
VALUES ($1, NULLIF($2, ''), $3, $4))sql";

}  // namespace

void AuditLog::record(db::Tx& tx, std::string_view workspaceId, std::string_view userId,
                      std::string_view action, std::string_view target) {
  tx.exec(kInsertAudit, workspaceId, userId, action, target);
}

void AuditLog::recordCommitted(const Context& ctx, const Caller& caller, std::string_view action,
                               std::string_view target) {
  try {
    pool_.exec(ctx, kInsertAudit, caller.workspaceId, caller.userId, action, target);
  } catch (const std::exception& e) {
    // The act itself is committed; a missing audit row must not undo its answer.
    log::error("admin audit failed", {{"error", e.what()}});
  }
}

}  // namespace ravenly
