/*
 * Builds a history entry as a plain value without touching the database; its texts are copies, so
 * it may outlive the views passed in.
 */
#include "app/alerts/timeline_entry.h"

namespace ravenly {

TimelineEntry timelineEntry(std::string_view workspaceId, std::string_view kind, const Alert& alert,
                            std::string_view actor, std::string_view deviceId,
                            std::string_view detail) {
  TimelineEntry entry;
  entry.workspaceId = workspaceId;
  entry.alertId = alert.id;
  entry.kind = kind;
  entry.actor = actor;
  if (!deviceId.empty()) entry.deviceId = std::string(deviceId);
  // Taken now: a later increment of the alert's revision does not reach this entry.
  entry.revision = alert.revision;
  entry.detail = detail;
  return entry;
}

}  // namespace ravenly
