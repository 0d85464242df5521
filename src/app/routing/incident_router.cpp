/*
 * Answers the questions alert routing asks about a workspace, using statements inside the caller's
 * transaction. Each route call builds its own reader and passes it to routeAlert, which pulls
 * rules, users, policies and schedules through it as needed. Rules, users and records are kept in
 * the reader after the first read, so repeated questions within one routing see the same data, and
 * nothing carries over to the next call.
 */
#include "app/routing/incident_router.h"

#include <algorithm>
#include <boost/describe.hpp>

#include "app/operations/ops_record.h"
#include "app/routing/rule_store.h"
#include "core/text.h"

namespace ravenly {
namespace {

// Ordered so that "the first" record is the same one every time, should the
// workspace ever hold two services of one name (sites that were cut off from
// each other may each have created one).
constexpr std::string_view kServicePolicy = R"sql(
SELECT coalesce(data->>'policy_id', '') FROM operations_records
 WHERE workspace_id = $1 AND kind = 'services' AND data->>'name' = $2
 ORDER BY id LIMIT 1)sql";

// Disabled users are left out here, so none of the user lists built from this result can contain
// one.
constexpr std::string_view kActiveUsers = R"sql(
SELECT id, role FROM users WHERE workspace_id = $1 AND NOT disabled ORDER BY id)sql";

struct UserRoleRow {
  std::string id;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(UserRoleRow, (), (id, role))

}  // namespace

const std::vector<Rule>& StoreRoutingReads::rules() {
  // The optional tells "not read yet" from "read and empty", so a workspace without rules is still
  // queried only once.
  if (!rules_) {
    ++statements_;
    rules_ = RuleStore::list(tx_, workspaceId_);
  }
  return *rules_;
}

std::string StoreRoutingReads::servicePolicy(std::string_view service) {
  if (!isStorableText(service)) return {};  // no record can carry such a name
  ++statements_;
  auto rows = tx_.exec(kServicePolicy, workspaceId_, service);
  // A missing service and a service without a policy_id both come back as an empty string.
  return rows.empty() ? std::string() : rows.text(0, 0);
}

const std::vector<StoreRoutingReads::ActiveUser>& StoreRoutingReads::activeUsers() {
  if (!users_) {
    ++statements_;
    auto rows = tx_.exec(kActiveUsers, workspaceId_).all<UserRoleRow>();
    users_.emplace();
    users_->reserve(rows.size());
    for (auto& row : rows) {
      // Role "admin" sets both flags, "responder" sets only the second, and any other role sets
      // neither, so such a user is kept in the list but not paged.
      const bool admin = row.role == "admin";
      users_->push_back(
          {.id = std::move(row.id), .admin = admin, .responder = admin || row.role == "responder"});
    }
  }
  return *users_;
}

std::vector<std::string> StoreRoutingReads::responders() {
  std::vector<std::string> out;
  for (const auto& user : activeUsers()) {
    if (user.responder) out.push_back(user.id);
  }
  return out;
}

std::vector<std::string> StoreRoutingReads::administrators() {
  std::vector<std::string> out;
  for (const auto& user : activeUsers()) {
    if (user.admin) out.push_back(user.id);
  }
  return out;
}

// Filters the given ids down to active users who may be paged, keeping the input order and any
// duplicates. If u2 is disabled, {u3, u2, u3} becomes {u3, u3}. An empty list returns before the
// users are loaded and so costs no statement.
std::vector<std::string> StoreRoutingReads::pageable(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const auto& users = activeUsers();
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto it = std::lower_bound(users.begin(), users.end(), id,
                               [](const ActiveUser& u, const std::string& v) { return u.id < v; });
    if (it != users.end() && it->id == id && it->responder) out.push_back(id);
  }
  return out;
}

EscalationPolicy StoreRoutingReads::policy(std::string_view id) {
  // A stored reference PostgreSQL could not even take names no record.
  if (!isStorableText(id)) throw missingRecord(ops_kind::kPolicies);
  auto it = policies_.find(id);
  if (it == policies_.end()) {
    // Counted before the read, so a read that throws is counted too. In that case nothing is
    // stored, and asking for the same id again runs the read again.
    ++statements_;
    it = policies_.emplace(std::string(id), records_.policy(id)).first;
  }
  return it->second;
}

OnCallSchedule StoreRoutingReads::schedule(std::string_view id) {
  if (!isStorableText(id)) throw missingRecord(ops_kind::kSchedules);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) {
    ++statements_;
    // The map keeps its own copy of the id, because the view passed in may not outlive this call.
    it = schedules_.emplace(std::string(id), records_.schedule(id)).first;
  }
  return it->second;
}

PageTargets IncidentRouter::route(db::Tx& tx, std::string_view workspaceId, Alert& alert,
                                  Time now) {
  // The reader holds a reference to the transaction, so it must not outlive this call.
  StoreRoutingReads reads(tx, std::string(workspaceId));
  return routeAlert(alert, now, reads);
}

}  // namespace ravenly
