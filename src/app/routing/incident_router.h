#pragma once
// Routing as the alert change pattern calls it: the AlertRouter that reads
// the workspace from the database inside the change's transaction and takes
// the instant from the injected clock.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/paging.h"
#include "app/operations/directory_store.h"
#include "app/routing/incident_routing.h"
#include "core/clock.h"
#include "db/transaction.h"

namespace ravenly {

// What one routing reads, from the database, each thing at most once per
// routing and only when routing needs it: one statement for the rules, one
// for the workspace's active users (which answers every question about
// users: who may be paged, the administrators, the responders), one for a
// service's policy when no rule matched, and one per policy or schedule
// record (through the operations store).
class StoreRoutingReads final : public RoutingReads {
 public:
  StoreRoutingReads(db::Tx& tx, std::string workspaceId)
      : tx_(tx), workspaceId_(workspaceId), records_(tx, std::move(workspaceId)) {}

  const std::vector<Rule>& rules() override;
  std::string servicePolicy(std::string_view service) override;
  std::vector<std::string> responders() override;
  EscalationPolicy policy(std::string_view id) override;
  OnCallSchedule schedule(std::string_view id) override;
  std::vector<std::string> pageable(const std::vector<std::string>& ids) override;
  std::vector<std::string> administrators() override;

  // Statements run so far.
  int statements() const { return statements_; }

 private:
  struct ActiveUser {
    std::string id;
    bool admin = false;
    bool responder = false;  // admin or responder: may be paged
  };
  const std::vector<ActiveUser>& activeUsers();

  db::Tx& tx_;
  std::string workspaceId_;
  StorePolicyDirectory records_;
  std::optional<std::vector<Rule>> rules_;
  std::optional<std::vector<ActiveUser>> users_;  // sorted by id
  std::map<std::string, EscalationPolicy, std::less<>> policies_;
  std::map<std::string, OnCallSchedule, std::less<>> schedules_;
  int statements_ = 0;
};

class IncidentRouter final : public AlertRouter {
 public:
  explicit IncidentRouter(const Clock& clock) : clock_(clock) {}

  // Reads rules, records and users fresh on every call: a rule saved a
  // moment ago applies to the very next change.
  PageTargets route(db::Tx& tx, std::string_view workspaceId, Alert& alert, Time now) override;
  // The same at the clock's instant.
  PageTargets route(db::Tx& tx, std::string_view workspaceId, Alert& alert) {
    return route(tx, workspaceId, alert, clock_.now());
  }

 private:
  const Clock& clock_;
};

}  // namespace ravenly
