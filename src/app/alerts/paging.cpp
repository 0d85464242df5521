/*
 * Merges repeated targets by user: 10:05, then 10:02, then 10:07 leaves 10:02.
 */
#include "app/alerts/paging.h"

namespace ravenly {

void addTarget(PageTargets& targets, const std::string& user, Time at) {
  auto [it, inserted] = targets.emplace(user, at);
  if (!inserted && at < it->second) it->second = at;
}

}  // namespace ravenly
