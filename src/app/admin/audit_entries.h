#pragma once
// The audit log as administrators read it: the newest rows of the
// workspace with the acting user's current name.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

struct AuditEntry {
  std::int64_t id = 0;
  std::string user;  // the actor's current name, or "system"
  std::string action;
  std::string target;
  Time created_at{};
  std::string site;  // where the row was written; "" while peering was never on
};
BOOST_DESCRIBE_STRUCT(AuditEntry, (), (id, user, action, target, created_at, site))

inline constexpr int kAuditViewLimit = 1000;

class AuditEntries {
 public:
  // The newest kAuditViewLimit rows, newest first (ties by the larger id).
  static std::vector<AuditEntry> newest(db::Executor& db, std::string_view workspaceId);
};

}  // namespace ravenly
