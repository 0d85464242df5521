// The document keys that statements elsewhere read are keys the document
// really has: a renamed member of Alert fails here, not in a query that
// would silently read nothing.
#include "app/alerts/alert_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/alerts/alert.h"
#include "core/json.h"

namespace ravenly {
namespace {

TEST(AlertKeys, EveryKeyNamesAMemberOfTheDocument) {
  std::set<std::string, std::less<>> members;
  boost::mp11::mp_for_each<boost::describe::describe_members<Alert, boost::describe::mod_public>>(
      [&](auto member) { members.insert(std::string(json::fieldName(member.name))); });
  for (std::string_view key : alert_key::kAll) {
    EXPECT_TRUE(members.contains(key)) << key;
  }
  // And the stored document writes them under those names.
  Alert alert;
  alert.first_acked_at = now();
  alert.resolved_at = now();
  const json::object stored = encodeAlert(alert).as_object();
  for (std::string_view key : alert_key::kAll) EXPECT_TRUE(stored.contains(key)) << key;
}

}  // namespace
}  // namespace ravenly
