#pragma once
// A workspace's data-protection settings: how long resolved incidents keep
// their bodies and their history, how long the audit trail is kept, and
// whether a resolution from the source erases the description at once.
// Stored as the `settings` jsonb column of `workspaces`; retention reads the
// periods from there inside its statements.
#include <boost/describe.hpp>
#include <cstdint>

namespace ravenly {

struct Settings {
  std::int64_t body_retention_days = 30;
  std::int64_t metadata_retention_days = 180;
  std::int64_t audit_retention_days = 365;
  bool erase_description_on_resolve = false;

  bool operator==(const Settings&) const = default;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (body_retention_days, metadata_retention_days, audit_retention_days,
                       erase_description_on_resolve))

// Bodies are kept 1 to 365 days, incidents at least as long as their bodies
// and at most 3650 days, the audit trail 1 to 3650 days.
bool validSettings(const Settings& settings);

}  // namespace ravenly
