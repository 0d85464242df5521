/*
 * Answers the OpsDirectory lookups from containers filled in the constructor, so code that needs a
 * directory can run without a database. A miss is a member left out, an empty optional or false,
 * and nothing throws for it. The lookups change no state except the counter of member reads.
 */
#pragma once
// An in-memory workspace for validation: a few members of each kind, one
// record of each referenced kind and two alerts.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "app/operations/ops_directory.h"
#include "core/json.h"

namespace ravenly::testing_ops {

class FakeDirectory final : public OpsDirectory {
 public:
  FakeDirectory() {
    for (const Member& m :
         {Member{"usr_admin", "admin", false}, Member{"usr_resp", "responder", false},
          Member{"usr_view", "viewer", false}, Member{"usr_off", "responder", true}}) {
      members_[m.id] = m;
    }
    records_[{"teams", "ops_team"}] = json::parse(R"({"name":"Ops","user_ids":[]})");
    records_[{"policies", "ops_policy"}] = json::parse(R"({"name":"P","steps":[],"repeats":0})");
    records_[{"schedules", "ops_sched"}] = json::parse(R"({"name":"S"})");
    records_[{"schedules", "ops_sched2"}] = json::parse(R"({"name":"S2"})");
    records_[{"postmortems", "ops_pm"}] =
        json::parse(R"({"name":"PM","alert_id":"alt_1","status":"draft"})");
    alerts_ = {"alt_1", "alt_2"};
  }

  std::vector<Member> members(const std::vector<std::string>& ids) override {
    // Counts calls, not ids: a call with fifty ids adds one, and so does a call with none.
    ++memberReads;
    std::vector<Member> out;
    // The answer follows the order of ids, and an id given twice yields its member twice.
    for (const auto& id : ids) {
      if (auto it = members_.find(id); it != members_.end()) {
        out.push_back(it->second);
      } else if (id.starts_with("usr_n")) {  // a crowd of responders for the limits
        out.push_back({id, "responder", false});
      }
    }
    return out;
  }

  std::optional<json::value> record(std::string_view kind, std::string_view id) override {
    // Kind and id form one key, so ops_team asked for as "policies" is a miss.
    auto it = records_.find({std::string(kind), std::string(id)});
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }

  bool alertExists(std::string_view alertId) override {
    return alerts_.contains(std::string(alertId));
  }

  int memberReads = 0;

 private:
  std::map<std::string, Member> members_;
  std::map<std::pair<std::string, std::string>, json::value> records_;
  std::set<std::string> alerts_;
};

}  // namespace ravenly::testing_ops
