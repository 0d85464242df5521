#pragma once
// Whether a routing rule applies to an alert.
#include "app/alerts/alert.h"
#include "app/routing/rule.h"

namespace ravenly {

// True when the rule is enabled and every condition of its `match` holds for
// the alert: source, severity, service and environment equal the alert's
// when set, and each listed label equals the alert's label of that name (a
// missing label counts as the empty text). Comparisons are exact and
// case-sensitive. Routing builds a sample alert to try a rule on an event.
bool ruleMatches(const Rule& rule, const Alert& alert);

}  // namespace ravenly
