#pragma once
// What a responder can do to an incident: acknowledge it, pause it (snooze),
// end the pause (resume) and make someone responsible (assign). People never
// resolve an incident; only its source does. Each action is an edit for
// AlertChanges: it checks, changes the document and asks for exactly the
// steps it needs.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "app/alerts/alert_changes.h"
#include "app/api/caller.h"

namespace ravenly {

inline constexpr const char* kMsgAlertClosed = "Алерт уже закрыт";
inline constexpr const char* kMsgSilenceActive = "Сначала снимите активный silence в Alertmanager";
inline constexpr const char* kMsgPauseNotActive = "Пауза Ravenly уже не активна";
inline constexpr const char* kMsgResolveRefused =
    "Восстановление должен подтвердить источник мониторинга. Используйте ACK или отсрочку";
inline constexpr const char* kMsgSnoozeBounds = "Пауза Ravenly: от 1 минуты до 7 дней";
inline constexpr const char* kMsgAssigneeUnavailable = "Получатель недоступен";
inline constexpr const char* kMsgUnknownAction = "Неизвестное действие";

inline constexpr std::int64_t kMinSnoozeMinutes = 1;
inline constexpr std::int64_t kMaxSnoozeMinutes = 10080;  // 7 days

// The body of POST /v1/alerts/{id}/actions. `revision` 0 (or absent) skips
// the check against the alert's revision.
struct ActionRequest {
  std::string action;
  std::string assignee_id;
  std::int64_t minutes = 0;
  std::int64_t revision = 0;
};
BOOST_DESCRIBE_STRUCT(ActionRequest, (), (action, assignee_id, minutes, revision))

// The edit of one action by `caller` on the locked alert: the refusals
// (ApiError) in their order, the change, and the steps it asks for. An
// acknowledgement of an acknowledged alert writes nothing at all.
void performAction(AlertEdit& edit, const ActionRequest& request, const Caller& caller);

}  // namespace ravenly
