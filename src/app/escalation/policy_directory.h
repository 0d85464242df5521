#pragma once
// What escalation reads about its workspace: policy and schedule records and
// which users may be paged. The store answers from the database inside the
// routing transaction; tests answer from memory.
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert.h"
#include "app/schedules/schedule.h"

namespace ravenly {

class PolicyDirectory {
 public:
  virtual ~PolicyDirectory() = default;

  // The workspace's policy record `id`. Throws ApiError 400 "Связанный объект
  // не найден: policies" when there is none.
  virtual EscalationPolicy policy(std::string_view id) = 0;

  // The workspace's schedule record `id`. Throws ApiError 400 "Связанный
  // объект не найден: schedules" when there is none.
  virtual OnCallSchedule schedule(std::string_view id) = 0;

  // Those of `ids` that are users of the workspace, neither disabled nor
  // viewers, in any order.
  virtual std::vector<std::string> pageable(const std::vector<std::string>& ids) = 0;

  // The workspace's administrators that are not disabled: who is paged when
  // a policy finds nobody.
  virtual std::vector<std::string> administrators() = 0;
};

}  // namespace ravenly
