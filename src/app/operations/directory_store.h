/*
 * Each class pairs a borrowed transaction with its own copy of the workspace id, so an object is
 * made for one transaction and must not be used after it. Nothing is cached: an answer reflects
 * what the transaction sees at the time of the call, including its own earlier writes.
 */
#pragma once
// The database answers to what validation (OpsDirectory) and escalation
// (PolicyDirectory) ask about a workspace, read inside the caller's
// transaction.
#include <string>

#include "app/escalation/policy_directory.h"
#include "app/operations/ops_directory.h"
#include "db/transaction.h"

namespace ravenly {

class StoreOpsDirectory final : public OpsDirectory {
 public:
  StoreOpsDirectory(db::Tx& tx, std::string workspaceId)
      : tx_(tx), workspaceId_(std::move(workspaceId)) {}

  std::vector<Member> members(const std::vector<std::string>& ids) override;
  std::optional<json::value> record(std::string_view kind, std::string_view id) override;
  bool alertExists(std::string_view alertId) override;

 private:
  db::Tx& tx_;
  std::string workspaceId_;
};

class StorePolicyDirectory final : public PolicyDirectory {
 public:
  StorePolicyDirectory(db::Tx& tx, std::string workspaceId)
      : tx_(tx), workspaceId_(std::move(workspaceId)) {}

  EscalationPolicy policy(std::string_view id) override;
  OnCallSchedule schedule(std::string_view id) override;
  // The result may be shorter than `ids` and does not follow its order.
  std::vector<std::string> pageable(const std::vector<std::string>& ids) override;
  std::vector<std::string> administrators() override;

 private:
  db::Tx& tx_;
  std::string workspaceId_;
};

}  // namespace ravenly
