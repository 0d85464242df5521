// The rule document: its JSON, its defaults and its validation.
#include "app/routing/rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/api/errors.h"
#include "core/json.h"

namespace ravenly {
namespace {

// Decodes a document with just two keys and writes it back. The raw string fixes the order of the
// keys, so moving a field in the encoding breaks this test.
TEST(RuleDocumentTest, KeysInOrderAndAbsentEnabledIsFalse) {
  Rule rule;
  ASSERT_TRUE(json::decodeInto(json::parse(R"({"name":"Ночь","recipient_ids":["usr_a"]})"), rule));
  EXPECT_FALSE(rule.enabled);
  // Fills in only the reminder mode and interval here. The acknowledgement timeout stays 0, a
  // value that validateRule refuses, so defaults alone don't make a rule valid.
  applyRuleDefaults(rule);
  EXPECT_EQ(json::serialize(json::encode(rule)),
            R"({"policy_id":"","id":"","name":"Ночь","enabled":false,)"
            R"("match":{"source_id":"","severity":"","service":"","environment":"","labels":{}},)"
            R"("recipient_ids":["usr_a"],"backup_ids":[],"ack_timeout_seconds":0,)"
            R"("quiet_start":"","quiet_end":"","timezone":"","remind":false,)"
            R"("reminder_mode":"severity","reminder_interval_seconds":180,)"
            R"("notification_severity":"","ack_repage_seconds":0})");
}

// `remind` decides the mode only when the mode is empty: true gives `repeat`, false gives
// `severity`. The interval is replaced only when it is 0. Wrong values such as `bogus` or 59 are
// kept, which leaves them for validation to refuse.
TEST(RuleDocumentTest, Defaults) {
  struct Case {
    bool remind;
    std::string mode;
    std::int64_t interval;
    std::string wantMode;
    std::int64_t wantInterval;
  } cases[] = {
      {false, "", 0, "severity", 180},  {true, "", 0, "repeat", 180},
      {true, "off", 600, "off", 600},   {false, "repeat", 59, "repeat", 59},
      {true, "bogus", 90, "bogus", 90},
  };
  for (const auto& c : cases) {
    Rule rule;
    rule.remind = c.remind;
    rule.reminder_mode = c.mode;
    rule.reminder_interval_seconds = c.interval;
    applyRuleDefaults(rule);
    EXPECT_EQ(rule.reminder_mode, c.wantMode) << c.mode;
    EXPECT_EQ(rule.reminder_interval_seconds, c.wantInterval) << c.mode;
  }
}

// A rule that passes every check; each case below breaks it in one way
// (or in two, to show which check comes first).
Rule validRule() {
  Rule r;
  r.name = "Prod";
  r.enabled = true;
  r.recipient_ids = {"usr_a"};
  r.backup_ids = {"usr_b"};
  r.ack_timeout_seconds = 300;
  // Needed for the rule to pass: without it the mode would be empty and the interval 0, and
  // validateRule refuses both.
  applyRuleDefaults(r);
  return r;
}

// Plays the part of the database with fixed sets of known ids, and notes each question in `asked`,
// so that a test can check which lookups were made and in what order.
struct References {
  std::set<std::string> users{"usr_a", "usr_b"};
  std::set<std::string> policies{"ops_p"};
  std::set<std::string> sources{"srcid_1"};
  std::vector<std::string> asked;

  // The three lambdas hold a pointer to this object, so it has to outlive the returned value. Each
  // uses the comma operator to note the question first and then return whether the id is known.
  RuleReferences checks() {
    return RuleReferences{
        [this](const std::string& id) { return asked.push_back("user " + id), users.contains(id); },
        [this](const std::string& id) {
          return asked.push_back("policy " + id), policies.contains(id);
        },
        [this](const std::string& id) {
          return asked.push_back("source " + id), sources.contains(id);
        },
    };
  }
};

// Turns the outcome into a value the tables can compare: nullopt for an accepted rule, otherwise
// the message. Only ApiError is caught, so any other exception fails the test.
std::optional<std::string> refusal(const Rule& rule, References& refs) {
  try {
    validateRule(rule, refs.checks());
    return std::nullopt;
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, 400);
    return e.message;
  }
}

// The limits are tested on both sides, for example 59 and 60, 86400 and 86401. Rows with two
// faults show which check comes first.
TEST(RuleValidationTest, ChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(Rule&)> change;
    std::optional<std::string> want;
  } cases[] = {
      {"valid", [](Rule&) {}, std::nullopt},
      {"mode", [](Rule& r) { r.reminder_mode = "Repeat"; },
       "Режим повторов: severity, repeat или off"},
      {"mode before interval",
       [](Rule& r) {
         // Defaults ran before the row's change and are not applied again, so the empty mode
         // reaches validation and is refused there.
         r.reminder_mode = "";
         r.reminder_interval_seconds = 1;
       },
       "Режим повторов: severity, repeat или off"},
      {"interval 59", [](Rule& r) { r.reminder_interval_seconds = 59; },
       "Интервал повторов: от 60 до 86400 секунд"},
      {"interval 60", [](Rule& r) { r.reminder_interval_seconds = 60; }, std::nullopt},
      {"interval 86400", [](Rule& r) { r.reminder_interval_seconds = 86400; }, std::nullopt},
      {"interval 86401", [](Rule& r) { r.reminder_interval_seconds = 86401; },
       "Интервал повторов: от 60 до 86400 секунд"},
      {"interval negative", [](Rule& r) { r.reminder_interval_seconds = -180; },
       "Интервал повторов: от 60 до 86400 секунд"},
      {"notification severity", [](Rule& r) { r.notification_severity = "warning"; },
       "Срочность уведомления: severity или critical"},
      {"notification critical", [](Rule& r) { r.notification_severity = "critical"; },
       std::nullopt},
      {"repage 59", [](Rule& r) { r.ack_repage_seconds = 59; },
       "Повторный пейдж после ACK: 0 или от 60 до 604800 секунд"},
      {"repage negative", [](Rule& r) { r.ack_repage_seconds = -1; },
       "Повторный пейдж после ACK: 0 или от 60 до 604800 секунд"},
      {"repage 604800", [](Rule& r) { r.ack_repage_seconds = 604800; }, std::nullopt},
      {"repage 604801", [](Rule& r) { r.ack_repage_seconds = 604801; },
       "Повторный пейдж после ACK: 0 или от 60 до 604800 секунд"},
      {"repage before name",
       [](Rule& r) {
         // 1 is neither 0, which is allowed, nor within 60 to 604800. The name is wrong as well
         // but is checked later.
         r.ack_repage_seconds = 1;
         r.name = "";
       },
       "Повторный пейдж после ACK: 0 или от 60 до 604800 секунд"},
      {"name empty", [](Rule& r) { r.name = ""; }, "Укажите название правила"},
      {"name blank", [](Rule& r) { r.name = " \t\u00a0\u3000 "; }, "Укажите название правила"},
      {"name 120 bytes", [](Rule& r) { r.name = std::string(120, 'x'); }, std::nullopt},
      {"name 121 bytes", [](Rule& r) { r.name = std::string(121, 'x'); },
       "Укажите название правила"},
      {"name 61 Cyrillic letters is 122 bytes",
       [](Rule& r) {
         r.name.clear();
         // The name limit is 120 bytes, not letters: each of these takes two bytes in UTF-8, so 61
         // of them make 122.
         for (int i = 0; i < 61; ++i) r.name += "я";
       },
       "Укажите название правила"},
      {"name kept as sent", [](Rule& r) { r.name = "  padded  "; }, std::nullopt},
      {"no recipients", [](Rule& r) { r.recipient_ids.clear(); },
       "Выберите от 1 до 100 получателей"},
      {"policy without recipients",
       [](Rule& r) {
         // A policy can supply the people to notify, so it lifts the lower limit of one recipient.
         r.recipient_ids.clear();
         r.policy_id = "ops_p";
       },
       std::nullopt},
      {"101 recipients", [](Rule& r) { r.recipient_ids.assign(101, "usr_a"); },
       "Выберите от 1 до 100 получателей"},
      {"101 recipients with policy",
       [](Rule& r) {
         // The upper limit of 100 holds with a policy too. The list repeats one known user, so it
         // is the length that is refused, not an id.
         r.recipient_ids.assign(101, "usr_a");
         r.policy_id = "ops_p";
       },
       "Выберите от 1 до 100 получателей"},
      {"64 labels",
       [](Rule& r) {
         // 64 is the last size allowed. Labels with an empty wanted value count as well, since
         // they are conditions like the others.
         for (int i = 0; i < 64; ++i) r.match.labels["l" + std::to_string(i)] = "";
       },
       std::nullopt},
      {"65 labels",
       [](Rule& r) {
         for (int i = 0; i < 65; ++i) r.match.labels["l" + std::to_string(i)] = "";
       },
       "Слишком много labels"},
      {"ack timeout 0", [](Rule& r) { r.ack_timeout_seconds = 0; },
       "ACK timeout: от 10 до 86400 секунд"},
      {"ack timeout 10", [](Rule& r) { r.ack_timeout_seconds = 10; }, std::nullopt},
      {"ack timeout 86400", [](Rule& r) { r.ack_timeout_seconds = 86400; }, std::nullopt},
      {"ack timeout 86401", [](Rule& r) { r.ack_timeout_seconds = 86401; },
       "ACK timeout: от 10 до 86400 секунд"},
      {"match severity", [](Rule& r) { r.match.severity = "Critical"; }, "Некорректная severity"},
      {"match info", [](Rule& r) { r.match.severity = "info"; }, std::nullopt},
      {"quiet 7:30-22:00",
       [](Rule& r) {
         // The hour may have one digit. Minutes need two, as the row with `7:5` shows.
         r.quiet_start = "7:30";
         r.quiet_end = "22:00";
       },
       std::nullopt},
      {"quiet start only", [](Rule& r) { r.quiet_start = "22:00"; }, "Конец quiet hours: HH:MM"},
      {"quiet end only", [](Rule& r) { r.quiet_end = "07:00"; }, "Начало quiet hours: HH:MM"},
      {"quiet start 24:00",
       [](Rule& r) {
         // 24:00 is not accepted as a way to write midnight; the hour ends at 23.
         r.quiet_start = "24:00";
         r.quiet_end = "07:00";
       },
       "Начало quiet hours: HH:MM"},
      {"quiet start 7:5",
       [](Rule& r) {
         r.quiet_start = "7:5";
         r.quiet_end = "07:00";
       },
       "Начало quiet hours: HH:MM"},
      {"quiet end 07:60",
       [](Rule& r) {
         r.quiet_start = "22:00";
         r.quiet_end = "07:60";
       },
       "Конец quiet hours: HH:MM"},
      {"quiet equal",
       [](Rule& r) {
         // Equal ends are refused rather than read as an empty window or a whole day.
         r.quiet_start = "22:00";
         r.quiet_end = "22:00";
       },
       "Начало и конец quiet hours должны отличаться"},
      {"quiet equal times written differently",
       [](Rule& r) {
         // The ends are compared as times, not as text: both are 7 hours and 30 minutes, with or
         // without the leading zero.
         r.quiet_start = "7:30";
         r.quiet_end = "07:30";
       },
       "Начало и конец quiet hours должны отличаться"},
      {"quiet zone",
       [](Rule& r) {
         r.quiet_start = "22:00";
         r.quiet_end = "07:00";
         r.timezone = "Europe/Berlin";
       },
       std::nullopt},
      {"quiet unknown zone",
       [](Rule& r) {
         r.quiet_start = "22:00";
         r.quiet_end = "07:00";
         r.timezone = "Mars/Olympus";
       },
       "Неизвестный часовой пояс"},
      {"quiet equal before zone",
       [](Rule& r) {
         // The zone is unknown too, but the two times are compared before it is looked up.
         r.quiet_start = "22:00";
         r.quiet_end = "22:00";
         r.timezone = "Mars/Olympus";
       },
       "Начало и конец quiet hours должны отличаться"},
      {"zone unused without quiet hours", [](Rule& r) { r.timezone = "Mars/Olympus"; },
       std::nullopt},
      {"unknown recipient",
       [](Rule& r) {
         // The first id is known and the second is not, so checking only the head of the list
         // would let this rule through.
         r.recipient_ids = {"usr_a", "usr_x"};
       },
       "Получатель не входит в команду responders"},
      {"unknown backup", [](Rule& r) { r.backup_ids = {"usr_x"}; },
       "Получатель не входит в команду responders"},
      {"unknown policy", [](Rule& r) { r.policy_id = "ops_x"; }, "Политика эскалации недоступна"},
      {"unknown source", [](Rule& r) { r.match.source_id = "srcid_x"; }, "Источник недоступен"},
      {"policy before source",
       [](Rule& r) {
         // Both references are unknown; the policy is asked about before the source.
         r.policy_id = "ops_x";
         r.match.source_id = "srcid_x";
       },
       "Политика эскалации недоступна"},
  };
  // Each row gets a fresh rule and fresh References, so no change carries over to the next.
  for (const auto& c : cases) {
    Rule rule = validRule();
    c.change(rule);
    References refs;
    EXPECT_EQ(refusal(rule, refs), c.want) << c.what;
  }
}

// Lookups come last, so a document that is wrong in itself is refused without asking about any
// reference.
TEST(RuleValidationTest, ReferencesAskedOnlyAfterTheDocumentPasses) {
  References refs;
  Rule rule = validRule();
  rule.policy_id = "ops_p";
  rule.match.source_id = "srcid_1";
  EXPECT_EQ(refusal(rule, refs), std::nullopt);
  // Recipients come first, then backups, the policy and the source, each asked about once.
  EXPECT_EQ(refs.asked, (std::vector<std::string>{"user usr_a", "user usr_b", "policy ops_p",
                                                  "source srcid_1"}));

  // The log is emptied so that it shows only the second run, where the timeout of 0 has to stop
  // validation before the first lookup.
  refs.asked.clear();
  rule.ack_timeout_seconds = 0;
  EXPECT_EQ(refusal(rule, refs), "ACK timeout: от 10 до 86400 секунд");
  EXPECT_TRUE(refs.asked.empty());
}

// A result of 0 means no reminders. `repeat` gives the interval whatever the severity, `severity`
// gives it only for exactly `critical`, so `Critical` yields 0, and `off` yields 0 even for a
// critical alert.
TEST(RuleTest, ReminderPeriod) {
  struct Case {
    std::string mode;
    std::string severity;
    std::int64_t want;
  } cases[] = {
      {"repeat", "warning", 600}, {"repeat", "critical", 600}, {"severity", "critical", 600},
      {"severity", "warning", 0}, {"severity", "Critical", 0}, {"off", "critical", 0},
  };
  for (const auto& c : cases) {
    Rule rule;
    rule.reminder_mode = c.mode;
    rule.reminder_interval_seconds = 600;
    EXPECT_EQ(reminderPeriod(rule, c.severity), c.want) << c.mode << " " << c.severity;
  }
}

}  // namespace
}  // namespace ravenly
