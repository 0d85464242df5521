#include "app/routing/rule.h"

#include <cstddef>
#include <unordered_set>

#include "app/api/errors.h"
#include "app/routing/quiet_hours.h"
#include "core/text.h"

namespace ravenly {
namespace {

constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxRecipients = 100;
constexpr std::size_t kMaxLabels = 64;

// True when `text` holds nothing but white space, so that a name made only
// of, say, no-break spaces counts as empty just like one made of ASCII
// spaces. Bytes that are not valid UTF-8 count as visible text.
bool isBlank(std::string_view text) { return leadingUnicodeSpace(text) == text.size(); }

bool inRange(std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; }

[[noreturn]] void refuse(const char* message) { throw ApiError(400, message); }

// The keys of `obj` that no described member of T reads, in their order. A
// key counts as read when it is the one json::decodeInto picked for a member
// (an exact match wins over one differing only in letter case).
template <class T>
json::object unknownKeys(const json::object& obj) {
  std::unordered_set<const json::value*> read;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto member) {
        if (const json::value* v = json::findKey(obj, json::fieldName(member.name))) {
          read.insert(v);
        }
      });
  json::object extra;
  for (const auto& kv : obj) {
    if (!read.contains(&kv.value())) extra.emplace(kv.key(), kv.value());
  }
  return extra;
}

// A kept key never equals a written one: it would have been read.
void appendExtra(json::object& out, const json::object& extra) {
  for (const auto& kv : extra) out.emplace(kv.key(), kv.value());
}

}  // namespace

json::value encodeRule(const Rule& rule) {
  json::value out = json::encode(rule);
  json::object& obj = out.as_object();
  appendExtra(obj["match"].as_object(), rule.match.extra);
  appendExtra(obj, rule.extra);
  return out;
}

std::optional<Rule> decodeRule(const json::value& document) {
  if (!document.is_object()) return std::nullopt;
  Rule rule;
  if (!json::decodeInto(document, rule)) return std::nullopt;
  const json::object& obj = document.get_object();
  rule.extra = unknownKeys<Rule>(obj);
  if (const json::value* match = json::findKey(obj, "match"); match && match->is_object()) {
    rule.match.extra = unknownKeys<RuleMatch>(match->get_object());
  }
  return rule;
}

void applyRuleDefaults(Rule& rule) {
  if (rule.reminder_mode.empty()) {
    rule.reminder_mode = rule.remind ? reminder_mode::kRepeat : reminder_mode::kSeverity;
  }
  if (rule.reminder_interval_seconds == 0) {
    rule.reminder_interval_seconds = kDefaultReminderIntervalSeconds;
  }
}

void validateRule(const Rule& rule, const RuleReferences& references) {
  if (rule.reminder_mode != reminder_mode::kSeverity &&
      rule.reminder_mode != reminder_mode::kRepeat && rule.reminder_mode != reminder_mode::kOff) {
    refuse("Режим повторов: severity, repeat или off");
  }
  if (!inRange(rule.reminder_interval_seconds, 60, 86400)) {
    refuse("Интервал повторов: от 60 до 86400 секунд");
  }
  if (!rule.notification_severity.empty() && rule.notification_severity != "critical") {
    refuse("Срочность уведомления: severity или critical");
  }
  if (rule.ack_repage_seconds != 0 && !inRange(rule.ack_repage_seconds, 60, 604800)) {
    refuse("Повторный пейдж после ACK: 0 или от 60 до 604800 секунд");
  }
  if (isBlank(rule.name) || rule.name.size() > kMaxNameBytes) {
    refuse("Укажите название правила");
  }
  std::size_t minRecipients = rule.policy_id.empty() ? 1 : 0;
  if (rule.recipient_ids.size() < minRecipients || rule.recipient_ids.size() > kMaxRecipients) {
    refuse("Выберите от 1 до 100 получателей");
  }
  if (rule.match.labels.size() > kMaxLabels) refuse("Слишком много labels");
  if (!inRange(rule.ack_timeout_seconds, 10, 86400)) refuse("ACK timeout: от 10 до 86400 секунд");
  const std::string& severity = rule.match.severity;
  if (!severity.empty() && severity != "critical" && severity != "warning" && severity != "info") {
    refuse("Некорректная severity");
  }
  if (!rule.quiet_start.empty() || !rule.quiet_end.empty()) {
    auto start = parseTimeOfDay(rule.quiet_start);
    if (!start) refuse("Начало quiet hours: HH:MM");
    auto end = parseTimeOfDay(rule.quiet_end);
    if (!end) refuse("Конец quiet hours: HH:MM");
    // Compared as times, not texts: "7:30" and "07:30" would otherwise make
    // a period that never ends.
    if (*start == *end) refuse("Начало и конец quiet hours должны отличаться");
    if (!isKnownTimeZone(rule.timezone)) refuse("Неизвестный часовой пояс");
  }
  for (const auto* ids : {&rule.recipient_ids, &rule.backup_ids}) {
    for (const auto& id : *ids) {
      if (!references.pageableUser(id)) refuse("Получатель не входит в команду responders");
    }
  }
  if (!rule.policy_id.empty() && !references.policyExists(rule.policy_id)) {
    refuse("Политика эскалации недоступна");
  }
  if (!rule.match.source_id.empty() && !references.sourceAvailable(rule.match.source_id)) {
    refuse("Источник недоступен");
  }
}

std::int64_t reminderPeriod(const Rule& rule, std::string_view severity) {
  if (rule.reminder_mode == reminder_mode::kRepeat ||
      (rule.reminder_mode == reminder_mode::kSeverity && severity == "critical")) {
    return rule.reminder_interval_seconds;
  }
  return 0;
}

}  // namespace ravenly
