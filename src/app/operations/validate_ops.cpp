/*
 * Turns a client's document into the one to store, or refuses it with an ApiError. validateOps
 * picks the branch for the kind, decodes the JSON into a typed struct, lets that kind's validator
 * check and rewrite the struct in place, and encodes the result. Validators learn about users,
 * other records and alerts only through the OpsDirectory they are handed. The first broken rule
 * throws, so moving a check changes which message the user sees.
 */
#include "app/operations/validate_ops.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "app/api/errors.h"
#include "app/operations/validate_people.h"
#include "app/schedules/on_call.h"
#include "core/ids.h"
#include "core/links.h"
#include "core/text.h"

namespace ravenly {
namespace {

// The limits on names, policy steps and repeats, step delays, rotation days, override length and
// task count are also spelled out in the messages below, so a changed number needs its message
// changed too.
constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxDescriptionChars = 2000;
constexpr std::size_t kMaxRunbookBytes = 2000;
constexpr std::size_t kMaxPolicySteps = 10;
constexpr std::int64_t kMaxPolicyRepeats = 3;
constexpr std::int64_t kMinStepDelaySeconds = 10;
constexpr std::int64_t kMaxStepDelaySeconds = 86400;
constexpr std::size_t kMaxStepSchedules = 10;
constexpr int kMaxRotationDays = 90;
constexpr std::size_t kMaxOverrides = 200;
constexpr std::chrono::hours kMaxOverrideSpan{24 * 90};
constexpr std::size_t kMaxOverrideReasonChars = 300;
constexpr std::size_t kMaxPostmortemTextChars = 8000;
constexpr std::size_t kMaxTasks = 50;
constexpr std::size_t kMaxTaskTitleChars = 500;

constexpr const char* kMsgBadTeam = "Неверная команда";
constexpr const char* kMsgBadService = "Неверный сервис";
constexpr const char* kMsgBadRunbook = "Runbook должен иметь HTTPS-адрес без логина и пароля";
constexpr const char* kMsgBadPolicy = "Неверная политика";
constexpr const char* kMsgPolicyShape = "От 1 до 10 этапов, не более 3 повторов";
constexpr const char* kMsgStepShape =
    "Каждому этапу нужны получатели и ожидание ACK от 10 до 86400 секунд";
constexpr const char* kMsgRepeatedSchedule = "Расписание повторяется";
constexpr const char* kMsgBadSchedule = "Неверное расписание";
constexpr const char* kMsgUnknownZone = "Неизвестный часовой пояс";
constexpr const char* kMsgScheduleShape = "Укажите начало, участников и ротацию от 1 до 90 дней";
constexpr const char* kMsgBadWeekdays = "Некорректные дни недели";
constexpr const char* kMsgOverrideSpan = "Замена должна длиться не более 90 дней";
constexpr const char* kMsgOverridesOverlap = "Замены не должны пересекаться";
constexpr const char* kMsgBadPostmortem = "Неверный разбор";
constexpr const char* kMsgPostmortemMoved = "Нельзя перенести разбор в другой инцидент";
constexpr const char* kMsgPostmortemStatus = "Статус разбора: draft или published";
constexpr const char* kMsgPublishIncomplete = "Для публикации укажите причину и решение";
constexpr const char* kMsgTooManyTasks = "Не более 50 задач";
constexpr const char* kMsgRepeatedTasks = "Задачи повторяются";
constexpr const char* kMsgTaskTitle = "Задаче нужно название";
constexpr const char* kMsgTaskDue = "Срок задачи: YYYY-MM-DD";
constexpr const char* kMsgName = "Название: от 1 до 120 символов";

// A document is an object of the kind's shape; anything else, an absent or
// null document included, is unreadable.
template <class T>
T decodeDocument(const json::value& data, const char* message) {
  T doc{};
  if (!data.is_object() || !json::decodeInto(data, doc)) throw ApiError(400, message);
  return doc;
}

// Ids that a client may choose for the items of a document are stored as
// sent; one holding a NUL cannot be stored at all, so the document is as
// unreadable as one of the wrong shape.
template <class Items>
void requireStorableIds(const Items& items, const char* message) {
  for (const auto& item : items) {
    if (!isStorableText(item.id)) throw ApiError(400, message);
  }
}

// Tests existence only; the fetched document is not decoded. An empty id is looked up like any
// other, so callers with an optional reference test for emptiness first.
void requireRecord(OpsDirectory& directory, std::string_view kind, std::string_view id) {
  if (!directory.record(kind, id)) throw missingRecord(kind);
}

// The last rule of every kind. The name is cleaned like any outside text
// (which also trims it) and must keep at least one character.
void validateName(std::string& name) {
  // Cutting at 121 characters instead of 120 keeps a long name detectable: one of 130 comes back
  // as 121 and is refused, where a cut at 120 would shorten it unnoticed.
  std::string cleaned = clean(name, kMaxNameChars + 1);
  if (cleaned.empty() || utf8Length(cleaned) > kMaxNameChars) throw ApiError(400, kMsgName);
  name = std::move(cleaned);
}

bool validRunbook(std::string_view text) {
  // The limit counts bytes, so a Cyrillic letter uses two of the 2000. A longer address is
  // refused, not cut, because a shortened link would lead elsewhere.
  return text.size() <= kMaxRunbookBytes && isSafeLink(text);
}

bool isDigits(std::string_view s) {
  // all_of is true for an empty range, hence the separate test for emptiness.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that isDigits has accepted and that fits an int; the date parts have at most four
// digits. "2024" builds up as 2, 20, 202, 2024.
int toNumber(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// "YYYY-MM-DD" naming a day of the calendar.
bool validDueDate(std::string_view due) {
  // The size test must come first: the indexing here and the substr calls below rely on ten
  // characters being present.
  if (due.size() != 10 || due[4] != '-' || due[7] != '-') return false;
  auto y = due.substr(0, 4), m = due.substr(5, 2), d = due.substr(8, 2);
  if (!isDigits(y) || !isDigits(m) || !isDigits(d)) return false;
  std::chrono::year_month_day date{std::chrono::year{toNumber(y)},
                                   std::chrono::month{static_cast<unsigned>(toNumber(m))},
                                   std::chrono::day{static_cast<unsigned>(toNumber(d))}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, while 2023-02-29 and 2024-13-01
  // fail.
  return date.ok();
}

}  // namespace

void validateTeam(OpsTeam& team, OpsDirectory& directory) {
  // A long description is cut to the limit, unlike a long name, which validateName refuses.
  team.description = clean(team.description, kMaxDescriptionChars);
  // Viewers may belong to a team, and a team may have no members, since validatePeople accepts an
  // empty list.
  validatePeople(team.user_ids, Viewers::kAllowed, directory);
  validateName(team.name);
}

void validateService(OpsService& service, OpsDirectory& directory) {
  service.description = clean(service.description, kMaxDescriptionChars);
  // Team and policy are optional: an empty id means none, and any other must name an existing
  // record of that kind.
  if (!service.team_id.empty()) requireRecord(directory, ops_kind::kTeams, service.team_id);
  if (!service.policy_id.empty()) requireRecord(directory, ops_kind::kPolicies, service.policy_id);
  if (!service.runbook_url.empty() && !validRunbook(service.runbook_url)) {
    throw ApiError(400, kMsgBadRunbook);
  }
  validateName(service.name);
}

void validatePolicy(EscalationPolicy& policy, OpsDirectory& directory) {
  // Both ends are inclusive: 1 to 10 steps and 0 to 3 repeats pass.
  if (policy.steps.empty() || policy.steps.size() > kMaxPolicySteps || policy.repeats < 0 ||
      policy.repeats > kMaxPolicyRepeats) {
    throw ApiError(400, kMsgPolicyShape);
  }
  for (auto& step : policy.steps) {
    // A step may name users, schedules or both, but not neither. Delays of 10 and 86400 seconds
    // pass; 9 and 86401 do not.
    if (step.delay_seconds < kMinStepDelaySeconds || step.delay_seconds > kMaxStepDelaySeconds ||
        (step.user_ids.empty() && step.schedule_ids.empty()) ||
        step.schedule_ids.size() > kMaxStepSchedules) {
      throw ApiError(400, kMsgStepShape);
    }
    validatePeople(step.user_ids, Viewers::kRefused, directory);
    // A fresh set for each step, so one schedule may serve several steps but not appear twice in
    // the same one. Its views point into step.schedule_ids, which must stay unchanged while the
    // set is in use.
    std::unordered_set<std::string_view> seen;
    for (const auto& id : step.schedule_ids) {
      if (!seen.insert(id).second) throw ApiError(400, kMsgRepeatedSchedule);
      requireRecord(directory, ops_kind::kSchedules, id);
    }
  }
  validateName(policy.name);
}

// Besides checking, this leaves the overrides sorted by start, with missing ids generated and
// reasons cleaned, so the stored order can differ from the order sent.
void validateSchedule(OnCallSchedule& schedule, OpsDirectory& directory) {
  if (!knownTimeZone(schedule.timezone)) throw ApiError(400, kMsgUnknownZone);
  if (schedule.start == kUnsetTime || schedule.rotation_days < 1 ||
      schedule.rotation_days > kMaxRotationDays || schedule.user_ids.empty() ||
      schedule.overrides.size() > kMaxOverrides) {
    throw ApiError(400, kMsgScheduleShape);
  }
  validatePeople(schedule.user_ids, Viewers::kRefused, directory);
  bool seenDay[7] = {};
  for (int day : schedule.weekdays) {
    // The range tests stand before seenDay[day], so -1 or 7 is refused without indexing outside
    // the seven elements. An empty list of weekdays passes.
    if (day < 0 || day > 6 || seenDay[day]) throw ApiError(400, kMsgBadWeekdays);
    seenDay[day] = true;
  }
  // Sorted first, so that overlaps are found whatever order they came in.
  std::stable_sort(
      schedule.overrides.begin(), schedule.overrides.end(),
      [](const RotationOverride& a, const RotationOverride& b) { return a.start < b.start; });
  // After the sort, comparing each override with its predecessor is enough: when each one ends
  // after it starts and no neighbours overlap, no distant pair can overlap either.
  const RotationOverride* previous = nullptr;
  for (auto& o : schedule.overrides) {
    if (o.id.empty()) o.id = newID("ovr_");
    o.reason = clean(o.reason, kMaxOverrideReasonChars);
    // Exactly 90 days is still allowed. An end equal to the start is refused, as an empty span.
    if (o.start == kUnsetTime || o.end <= o.start || o.end - o.start > kMaxOverrideSpan) {
      throw ApiError(400, kMsgOverrideSpan);
    }
    // Touching spans are fine: after one from day 1 to day 5, the next may start on day 5 but not
    // on day 4.
    if (previous && o.start < previous->end) throw ApiError(400, kMsgOverridesOverlap);
    // Wrapping the single id in a list applies the same rules as for participants; an empty
    // user_id is refused there, so an override must name someone.
    validatePeople({o.user_id}, Viewers::kRefused, directory);
    previous = &o;
  }
  if (!schedule.team_id.empty()) requireRecord(directory, ops_kind::kTeams, schedule.team_id);
  validateName(schedule.name);
}

void validatePostmortem(Postmortem& postmortem, std::string_view recordId,
                        OpsDirectory& directory) {
  // An existing postmortem must keep its alert, so the stored copy is read and compared. If
  // recordId names no postmortem, opsRecord throws the missing-record refusal. A new record has
  // nothing to compare.
  if (!recordId.empty()) {
    auto stored = opsRecord<Postmortem>(directory, ops_kind::kPostmortems, recordId);
    if (stored.alert_id != postmortem.alert_id) throw ApiError(400, kMsgPostmortemMoved);
  }
  // A missing alert answers 404, whereas a missing team, policy or schedule answers 400.
  if (!directory.alertExists(postmortem.alert_id)) throw ApiError(404, kMsgNotFound);
  if (postmortem.status != postmortem_status::kDraft &&
      postmortem.status != postmortem_status::kPublished) {
    throw ApiError(400, kMsgPostmortemStatus);
  }
  // These texts are cleaned before the publishing rule because it tests the cleaned values. A
  // draft may leave all three empty.
  postmortem.impact = clean(postmortem.impact, kMaxPostmortemTextChars);
  postmortem.cause = clean(postmortem.cause, kMaxPostmortemTextChars);
  postmortem.resolution = clean(postmortem.resolution, kMaxPostmortemTextChars);
  // clean trims, so a blank text is empty here.
  if (postmortem.status == postmortem_status::kPublished &&
      (postmortem.cause.empty() || postmortem.resolution.empty())) {
    throw ApiError(400, kMsgPublishIncomplete);
  }
  if (postmortem.tasks.size() > kMaxTasks) throw ApiError(400, kMsgTooManyTasks);
  std::unordered_set<std::string> taskIds;
  for (auto& task : postmortem.tasks) {
    // Ids are filled in before the repeat check; otherwise two new tasks sent without ids would
    // both be the empty string and clash.
    if (task.id.empty()) task.id = newID("task_");
    if (!taskIds.insert(task.id).second) throw ApiError(400, kMsgRepeatedTasks);
    task.title = clean(task.title, kMaxTaskTitleChars);
    if (task.title.empty()) throw ApiError(400, kMsgTaskTitle);
    // Owner and due date are optional. Each owner costs a separate directory lookup, which the
    // task limit above keeps to 50.
    if (!task.owner_id.empty()) validatePeople({task.owner_id}, Viewers::kRefused, directory);
    if (!task.due.empty() && !validDueDate(task.due)) throw ApiError(400, kMsgTaskDue);
  }
  validateName(postmortem.name);
}

json::value validateOps(std::string_view kind, std::string_view recordId, const json::value& data,
                        OpsDirectory& directory) {
  if (kind == ops_kind::kTeams) {
    auto doc = decodeDocument<OpsTeam>(data, kMsgBadTeam);
    validateTeam(doc, directory);
    return json::encode(doc);
  }
  if (kind == ops_kind::kServices) {
    auto doc = decodeDocument<OpsService>(data, kMsgBadService);
    validateService(doc, directory);
    return json::encode(doc);
  }
  if (kind == ops_kind::kPolicies) {
    auto doc = decodeDocument<EscalationPolicy>(data, kMsgBadPolicy);
    validatePolicy(doc, directory);
    return json::encode(doc);
  }
  if (kind == ops_kind::kSchedules) {
    auto doc = decodeDocument<OnCallSchedule>(data, kMsgBadSchedule);
    // Only ids sent by the client need this check, so it runs before validateSchedule generates
    // the missing ones.
    requireStorableIds(doc.overrides, kMsgBadSchedule);
    validateSchedule(doc, directory);
    return json::encode(doc);
  }
  if (kind == ops_kind::kPostmortems) {
    auto doc = decodeDocument<Postmortem>(data, kMsgBadPostmortem);
    requireStorableIds(doc.tasks, kMsgBadPostmortem);
    // The only kind whose rules depend on the record being saved, hence recordId.
    validatePostmortem(doc, recordId, directory);
    return json::encode(doc);
  }
  // Kinds are compared case-sensitively, so "Teams" ends here as well. A kind added to kOpsKinds
  // needs its own branch above, or its documents all get this 404.
  throw ApiError(404, kMsgNotFound);
}

}  // namespace ravenly
