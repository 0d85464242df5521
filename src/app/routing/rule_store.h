#pragma once
// Every statement about routing rules, their row mapping, and the checks of
// what a rule refers to (users, the escalation policy, the source).
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/routing/rule.h"
#include "db/transaction.h"

namespace ravenly {

class RuleStore {
 public:
  // The workspace's rules in evaluation order (creation time, then id),
  // defaults applied. Throws std::runtime_error for a stored document that
  // does not decode (never written by this server).
  static std::vector<Rule> list(db::Executor& db, std::string_view workspaceId);

  // Stores a new rule (its id already set) as its newest.
  static void insert(db::Executor& db, std::string_view workspaceId, const Rule& rule);

  // Replaces the document of the workspace's rule with the rule's id; its
  // place in the order stays. False when the workspace has no such rule.
  static bool update(db::Executor& db, std::string_view workspaceId, const Rule& rule);

  // False when the workspace has no such rule.
  static bool remove(db::Executor& db, std::string_view workspaceId, std::string_view id);

  // Asks the alert timers to recompute the reminder and re-paging settings
  // of every open alert of the workspace (they re-route each one).

  // Those of `ids` that are users of the workspace, neither disabled nor
  // viewers. Ids PostgreSQL could not hold name nobody and are left out.
  static std::set<std::string> pageableUsers(db::Executor& db, std::string_view workspaceId,
                                             const std::vector<std::string>& ids);

  // An operations record of kind `policies` in the workspace.
  static bool policyExists(db::Executor& db, std::string_view workspaceId, std::string_view id);

  // A source of the workspace that is not revoked.
  static bool sourceAvailable(db::Executor& db, std::string_view workspaceId, std::string_view id);
};

}  // namespace ravenly
