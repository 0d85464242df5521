// Which alerts a rule applies to.
#include "app/routing/rule_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/alerts/alert.h"

namespace ravenly {
namespace {

// Builds a fresh alert with a value in each field that the table puts a condition on. The label
// `blank` is stored empty while `owner` is absent, so the rows can cover both cases.
Alert sampleAlert() {
  Alert a;
  a.source_id = "srcid_1";
  a.severity = "warning";
  a.service = "api";
  a.environment = "prod";
  a.labels = {{"team", "ops"}, {"region", "eu"}, {"blank", ""}};
  return a;
}

// Each row edits a rule with no conditions and compares the answer for the same alert. An empty
// source, severity, service or environment sets no condition, and the others are compared exactly,
// so `Warning`, `API` and `pro` don't match.
TEST(RuleMatchTest, Table) {
  struct Case {
    const char* what;
    std::function<void(Rule&)> change;
    bool want;
  } cases[] = {
      {"empty match", [](Rule&) {}, true},
      {"disabled", [](Rule& r) { r.enabled = false; }, false},
      {"source equal", [](Rule& r) { r.match.source_id = "srcid_1"; }, true},
      {"source differs", [](Rule& r) { r.match.source_id = "srcid_2"; }, false},
      {"severity equal", [](Rule& r) { r.match.severity = "warning"; }, true},
      {"severity differs", [](Rule& r) { r.match.severity = "critical"; }, false},
      {"severity case", [](Rule& r) { r.match.severity = "Warning"; }, false},
      {"service equal", [](Rule& r) { r.match.service = "api"; }, true},
      {"service differs", [](Rule& r) { r.match.service = "API"; }, false},
      {"environment equal", [](Rule& r) { r.match.environment = "prod"; }, true},
      {"environment differs", [](Rule& r) { r.match.environment = "staging"; }, false},
      {"environment prefix", [](Rule& r) { r.match.environment = "pro"; }, false},
      {"all conditions",
       [](Rule& r) {
         // Filled by position: source, severity, service, environment, labels. Reordering the
         // match fields would shift these values.
         r.match = {"srcid_1", "warning", "api", "prod", {{"team", "ops"}, {"region", "eu"}}};
       },
       true},
      {"one condition fails",
       [](Rule& r) {
         // Only `region` differs, `us` against `eu`, so one failed label outweighs the five
         // conditions that hold.
         r.match = {"srcid_1", "warning", "api", "prod", {{"team", "ops"}, {"region", "us"}}};
       },
       false},
      {"label equal",
       [](Rule& r) {
         r.match.labels = {{"team", "ops"}};
       },
       true},
      {"label differs",
       [](Rule& r) {
         r.match.labels = {{"team", "dev"}};
       },
       false},
      {"label value is no pattern",
       [](Rule& r) {
         // Read as a regular expression, `o.*` would match `ops`; the expected false pins labels
         // to plain equality.
         r.match.labels = {{"team", "o.*"}};
       },
       false},
      {"missing label wanted empty",
       [](Rule& r) {
         // An absent label counts as empty, so this condition holds without the alert having an
         // `owner`.
         r.match.labels = {{"owner", ""}};
       },
       true},
      {"empty label wanted empty",
       [](Rule& r) {
         r.match.labels = {{"blank", ""}};
       },
       true},
      {"missing label wanted set",
       [](Rule& r) {
         r.match.labels = {{"owner", "x"}};
       },
       false},
      {"present label wanted empty",
       [](Rule& r) {
         // For a label, an empty wanted value is a real condition, unlike an empty service or
         // severity: `ops` is not empty, so the rule fails.
         r.match.labels = {{"team", ""}};
       },
       false},
  };
  for (const auto& c : cases) {
    Rule rule;
    // Set before the row's change, so that the disabled row can turn it off again.
    rule.enabled = true;
    c.change(rule);
    EXPECT_EQ(ruleMatches(rule, sampleAlert()), c.want) << c.what;
  }
}

}  // namespace
}  // namespace ravenly
