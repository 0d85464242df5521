#pragma once
// Every statement the incident endpoints make of their own: the list, the
// detail with the source's connector view, the timeline as shown, and the
// questions an action asks about the workspace. Alert rows themselves are
// written only through AlertChanges.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connectors/alertmanager_connector.h"
#include "app/incidents/alert_list_query.h"
#include "core/json.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// One timeline entry as the detail shows it: an entry without a device,
// revision or site shows "", 0 and "".
struct TimelineItem {
  std::int64_t id = 0;
  std::string kind;
  std::string actor;
  std::string device_id;
  std::int64_t revision = 0;
  std::string detail;
  Time created_at{};
  std::string site;
};
BOOST_DESCRIBE_STRUCT(TimelineItem, (),
                      (id, kind, actor, device_id, revision, detail, created_at, site))

// An alert as the detail reads it: the stored document and, when its source
// is an Alertmanager source of the workspace, the public connector view.
struct AlertDetailRow {
  json::value document;
  std::optional<AlertmanagerConnector> connector;
};

inline constexpr int kDetailTimelineEntries = 500;

class IncidentStore {
 public:
  // The stored documents that match, in the list's order: severity rank
  // (critical, warning, the rest), then the newest first (resolved alerts by
  // their last change, open ones by creation), then id descending.
  static json::array list(db::Executor& db, std::string_view workspaceId,
                          const AlertListQuery& query);

  // The alert of the workspace; the connector view is built from
  // `defaultAlertmanagerURL` where the source has no URL of its own.
  static std::optional<AlertDetailRow> detail(db::Executor& db, std::string_view workspaceId,
                                              std::string_view alertId,
                                              std::string_view defaultAlertmanagerURL);

  // The newest entries of the alert's timeline, newest first.
  static std::vector<TimelineItem> timeline(db::Executor& db, std::string_view workspaceId,
                                            std::string_view alertId, int limit);

  // Whether the workspace has this alert (in any state).
  static bool exists(db::Executor& db, std::string_view workspaceId, std::string_view alertId);

  // Whether `userId` may be made responsible for an alert of the workspace:
  // an enabled administrator or responder of it.
  static bool assignable(db::Executor& db, std::string_view workspaceId, std::string_view userId);
};

}  // namespace ravenly
