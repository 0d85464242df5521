#pragma once
// The audit trail: who did what to which object, one row per act. Acts that
// are transactions write their row inside that transaction; acts that are a
// single statement write it right after, best effort.
#include <optional>
#include <string_view>

#include "app/api/caller.h"
#include "core/context.h"
#include "db/pool.h"
#include "db/transaction.h"

namespace ravenly {

class AuditLog {
 public:
  explicit AuditLog(db::Pool& pool) : pool_(pool) {}

  // In the act's own transaction: the row commits or rolls back with it.
  // `userId` is empty for acts of the system itself.
  static void record(db::Tx& tx, std::string_view workspaceId, std::string_view userId,
                     std::string_view action, std::string_view target);

  // After an act that has already committed. A failure is logged ("admin
  // audit failed") and never changes the answer.
  void recordCommitted(const Context& ctx, const Caller& caller, std::string_view action,
                       std::string_view target);

 private:
  db::Pool& pool_;
};

}  // namespace ravenly
