#pragma once
// The documents of the operations records that belong to no other folder:
// teams, services and postmortems. (Schedules live in app/schedules,
// escalation policies beside the alert that carries copies of them.)
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ravenly {

struct OpsTeam {
  std::string name;
  std::string description;
  std::vector<std::string> user_ids;
};
BOOST_DESCRIBE_STRUCT(OpsTeam, (), (name, description, user_ids))

struct OpsService {
  std::string name;  // routing finds a service's policy by this name
  std::string description;
  std::string team_id;
  std::string policy_id;
  std::string runbook_url;
};
BOOST_DESCRIBE_STRUCT(OpsService, (), (name, description, team_id, policy_id, runbook_url))

// Postmortem values of `status`.
namespace postmortem_status {
inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kPublished = "published";
}  // namespace postmortem_status

struct FollowupTask {
  std::string id;  // "task_" and 36 hexadecimal digits
  std::string title;
  std::string owner_id;
  std::string due;  // a date, "YYYY-MM-DD"
  bool done = false;
};
BOOST_DESCRIBE_STRUCT(FollowupTask, (), (id, title, owner_id, due, done))

// The review of one incident; at most one per alert.
struct Postmortem {
  std::string name;
  std::string alert_id;
  std::string impact;
  std::string cause;
  std::string resolution;
  std::string status;
  std::vector<FollowupTask> tasks;
};
BOOST_DESCRIBE_STRUCT(Postmortem, (), (name, alert_id, impact, cause, resolution, status, tasks))

}  // namespace ravenly
