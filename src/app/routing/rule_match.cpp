/*
 * Decides whether a rule applies to an alert by plain text equality, giving up at the first
 * condition that fails.
 */
#include "app/routing/rule_match.h"

#include <string>
#include <string_view>

namespace ravenly {
namespace {

bool condition(const std::string& wanted, const std::string& actual) {
  return wanted.empty() || wanted == actual;
}

}  // namespace

bool ruleMatches(const Rule& rule, const Alert& alert) {
  const RuleMatch& match = rule.match;
  if (!rule.enabled || !condition(match.source_id, alert.source_id) ||
      !condition(match.severity, alert.severity) || !condition(match.service, alert.service) ||
      !condition(match.environment, alert.environment)) {
    return false;
  }
  for (const auto& [name, wanted] : match.labels) {
    auto it = alert.labels.find(name);
    // A label required with an empty value still demands an empty or missing label, whereas an
    // empty severity or service accepts anything.
    std::string_view actual = it == alert.labels.end() ? std::string_view() : it->second;
    if (actual != wanted) return false;
  }
  return true;
}

}  // namespace ravenly
