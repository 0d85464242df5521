// Validation of operations documents: every refusal of every kind, in the
// order the rules apply, and the document that is stored for valid input.
#include "app/operations/validate_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/api/errors.h"
#include "app/operations/ops_record.h"
#include "app/operations/validate_people.h"
#include "core/json.h"
#include "core/text.h"
#include "fake_directory.h"

namespace ravenly {
namespace {

using testing_ops::FakeDirectory;

// ["usr_n0", "usr_n1", ...]: members the fake directory knows as responders.
std::string crowd(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"usr_n" : "\"usr_n") + std::to_string(i) + "\"";
  return out + "]";
}

std::string repeatText(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::string steps(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"delay_seconds":60,"user_ids":["usr_resp"]})";
  return out + "]";
}

std::string overrides(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    char buf[160];
    std::snprintf(
        buf, sizeof buf,
        R"(%s{"user_id":"usr_resp","start":"2025-05-%02dT%02d:00:00Z","end":"2025-05-%02dT%02d:30:00Z"})",
        i ? "," : "", 1 + i / 24, i % 24, 1 + i / 24, i % 24);
    out += buf;
  }
  return out + "]";
}

std::string tasks(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"title":"t"})";
  return out + "]";
}

struct Case {
  std::string name;
  std::string kind;
  std::string recordId;
  std::string data;
  int code;             // 0: accepted
  std::string message;  // when refused
};

constexpr const char* kSchedule =
    R"("timezone":"Europe/Berlin","start":"2025-03-24T08:00:00Z","rotation_days":1,"user_ids":["usr_resp","usr_admin"])";
constexpr const char* kPolicyStep = R"({"delay_seconds":300,"user_ids":["usr_resp"]})";

std::vector<Case> cases() {
  const std::string S = kSchedule;
  const std::string step = kPolicyStep;
  return {
      // Teams.
      {"TeamValid", "teams", "", R"({"name":"Ops","user_ids":["usr_resp","usr_view"]})", 0, ""},
      {"TeamNotAnObject", "teams", "", "[]", 400, "Неверная команда"},
      {"TeamWrongType", "teams", "", R"({"name":"Ops","user_ids":"usr_resp"})", 400,
       "Неверная команда"},
      {"TeamHundredPeople", "teams", "", R"({"name":"Ops","user_ids":)" + crowd(100) + "}", 0, ""},
      {"TeamTooManyPeople", "teams", "", R"({"name":"Ops","user_ids":)" + crowd(101) + "}", 400,
       "Не более 100 участников"},
      {"TeamRepeatedPerson", "teams", "", R"({"name":"Ops","user_ids":["usr_resp","usr_resp"]})",
       400, "Участники не должны повторяться"},
      {"TeamEmptyPersonId", "teams", "", R"({"name":"Ops","user_ids":[""]})", 400,
       "Участники не должны повторяться"},
      {"TeamUnknownPerson", "teams", "", R"({"name":"Ops","user_ids":["usr_ghost"]})", 400,
       "Участник недоступен"},
      {"TeamDisabledPerson", "teams", "", R"({"name":"Ops","user_ids":["usr_off"]})", 400,
       "Участник недоступен"},
      {"TeamPeopleBeforeName", "teams", "", R"({"name":" ","user_ids":["usr_off"]})", 400,
       "Участник недоступен"},
      {"TeamBlankName", "teams", "", R"({"name":" \t "})", 400, "Название: от 1 до 120 символов"},
      {"TeamNoName", "teams", "", R"({})", 400, "Название: от 1 до 120 символов"},
      {"Team120Characters", "teams", "", R"({"name":")" + repeatText("ж", 120) + R"("})", 0, ""},
      {"Team121Characters", "teams", "", R"({"name":")" + repeatText("ж", 121) + R"("})", 400,
       "Название: от 1 до 120 символов"},
      // Services.
      {"ServiceValid", "services", "",
       R"({"name":"API","team_id":"ops_team","policy_id":"ops_policy","runbook_url":"https://wiki.example.com/api#run"})",
       0, ""},
      {"ServiceWrongType", "services", "", R"({"name":5})", 400, "Неверный сервис"},
      {"ServiceMissingTeam", "services", "", R"({"name":"API","team_id":"ops_policy"})", 400,
       "Связанный объект не найден: teams"},
      {"ServiceMissingPolicy", "services", "", R"({"name":"API","policy_id":"ops_gone"})", 400,
       "Связанный объект не найден: policies"},
      {"ServiceTeamBeforeRunbook", "services", "",
       R"({"name":"API","team_id":"ops_gone","runbook_url":"http://x"})", 400,
       "Связанный объект не найден: teams"},
      {"ServiceRunbookHTTP", "services", "", R"({"name":"API","runbook_url":"http://wiki/x"})", 400,
       "Runbook должен иметь HTTPS-адрес без логина и пароля"},
      {"ServiceRunbookCredentials", "services", "",
       R"({"name":"API","runbook_url":"https://bob:secret@wiki/x"})", 400,
       "Runbook должен иметь HTTPS-адрес без логина и пароля"},
      {"ServiceRunbookEmptyUser", "services", "",
       R"({"name":"API","runbook_url":"https://@wiki/x"})", 400,
       "Runbook должен иметь HTTPS-адрес без логина и пароля"},
      {"ServiceRunbookNoHost", "services", "", R"({"name":"API","runbook_url":"https:///x"})", 400,
       "Runbook должен иметь HTTPS-адрес без логина и пароля"},
      {"ServiceRunbookNotAURL", "services", "", R"({"name":"API","runbook_url":"wiki page"})", 400,
       "Runbook должен иметь HTTPS-адрес без логина и пароля"},
      {"ServiceRunbookTooLong", "services", "",
       R"({"name":"API","runbook_url":"https://wiki/)" + std::string(1990, 'a') + R"("})", 400,
       "Runbook должен иметь HTTPS-адрес без логина и пароля"},
      {"ServiceRunbookUpperCaseScheme", "services", "",
       R"({"name":"API","runbook_url":"HTTPS://Wiki.example.com/x"})", 0, ""},
      {"ServiceBlankName", "services", "", R"({"name":""})", 400, "Название: от 1 до 120 символов"},
      // Policies.
      {"PolicyValid", "policies", "",
       R"({"name":"P","steps":[)" + step +
           R"(,{"delay_seconds":600,"schedule_ids":["ops_sched"]}],"repeats":1})",
       0, ""},
      {"PolicyWrongType", "policies", "", R"({"name":"P","steps":{}})", 400, "Неверная политика"},
      {"PolicyNoSteps", "policies", "", R"({"name":"P","steps":[]})", 400,
       "От 1 до 10 этапов, не более 3 повторов"},
      {"PolicyTenSteps", "policies", "", R"({"name":"P","steps":)" + steps(10) + R"(,"repeats":3})",
       0, ""},
      {"PolicyElevenSteps", "policies", "", R"({"name":"P","steps":)" + steps(11) + "}", 400,
       "От 1 до 10 этапов, не более 3 повторов"},
      {"PolicyFourRepeats", "policies", "", R"({"name":"P","steps":[)" + step + R"(],"repeats":4})",
       400, "От 1 до 10 этапов, не более 3 повторов"},
      {"PolicyNegativeRepeats", "policies", "",
       R"({"name":"P","steps":[)" + step + R"(],"repeats":-1})", 400,
       "От 1 до 10 этапов, не более 3 повторов"},
      {"PolicyDelayTen", "policies", "",
       R"({"name":"P","steps":[{"delay_seconds":10,"user_ids":["usr_resp"]}]})", 0, ""},
      {"PolicyDelayNine", "policies", "",
       R"({"name":"P","steps":[{"delay_seconds":9,"user_ids":["usr_resp"]}]})", 400,
       "Каждому этапу нужны получатели и ожидание ACK от 10 до 86400 секунд"},
      {"PolicyDelayTooLong", "policies", "",
       R"({"name":"P","steps":[{"delay_seconds":86401,"user_ids":["usr_resp"]}]})", 400,
       "Каждому этапу нужны получатели и ожидание ACK от 10 до 86400 секунд"},
      {"PolicyStepWithoutRecipients", "policies", "",
       R"({"name":"P","steps":[{"delay_seconds":60}]})", 400,
       "Каждому этапу нужны получатели и ожидание ACK от 10 до 86400 секунд"},
      {"PolicyElevenSchedules", "policies", "",
       R"({"name":"P","steps":[{"delay_seconds":60,"schedule_ids":["a","b","c","d","e","f","g","h","i","j","k"]}]})",
       400, "Каждому этапу нужны получатели и ожидание ACK от 10 до 86400 секунд"},
      {"PolicyViewerInStep", "policies", "",
       R"({"name":"P","steps":[{"delay_seconds":60,"user_ids":["usr_view"]}]})", 400,
       "Участник недоступен"},
      {"PolicyRepeatedSchedule", "policies", "",
       R"({"name":"P","steps":[{"delay_seconds":60,"schedule_ids":["ops_sched","ops_sched"]}]})",
       400, "Расписание повторяется"},
      {"PolicyMissingSchedule", "policies", "",
       R"({"name":"P","steps":[{"delay_seconds":60,"schedule_ids":["ops_sched","ops_team"]}]})",
       400, "Связанный объект не найден: schedules"},
      {"PolicyLaterStepChecked", "policies", "",
       R"({"name":"P","steps":[)" + step + R"(,{"delay_seconds":5,"user_ids":["usr_resp"]}]})", 400,
       "Каждому этапу нужны получатели и ожидание ACK от 10 до 86400 секунд"},
      {"PolicyBlankName", "policies", "", R"({"name":"","steps":[)" + step + "]}", 400,
       "Название: от 1 до 120 символов"},
      // Schedules.
      {"ScheduleValid", "schedules", "",
       R"({"name":"S",)" + S + R"(,"weekdays":[1,2,3,4,5],"team_id":"ops_team"})", 0, ""},
      {"ScheduleUTCByDefault", "schedules", "",
       R"({"name":"S","start":"2025-03-24T08:00:00Z","rotation_days":1,"user_ids":["usr_resp"]})",
       0, ""},
      {"ScheduleWrongType", "schedules", "", R"({"name":"S","start":"yesterday"})", 400,
       "Неверное расписание"},
      {"ScheduleFractionalWeekday", "schedules", "",
       R"({"name":"S",)" + S + R"(,"weekdays":[1.5]})", 400, "Неверное расписание"},
      {"ScheduleUnknownZone", "schedules", "", R"({"name":"S","timezone":"Mars/Olympus_Mons"})",
       400, "Неизвестный часовой пояс"},
      {"ScheduleNoStart", "schedules", "",
       R"({"name":"S","rotation_days":1,"user_ids":["usr_resp"]})", 400,
       "Укажите начало, участников и ротацию от 1 до 90 дней"},
      {"ScheduleZeroStart", "schedules", "",
       R"({"name":"S","start":"0001-01-01T00:00:00Z","rotation_days":1,"user_ids":["usr_resp"]})",
       400, "Укажите начало, участников и ротацию от 1 до 90 дней"},
      {"ScheduleNoRotationDays", "schedules", "",
       R"({"name":"S","start":"2025-03-24T08:00:00Z","user_ids":["usr_resp"]})", 400,
       "Укажите начало, участников и ротацию от 1 до 90 дней"},
      {"Schedule91Days", "schedules", "",
       R"({"name":"S","start":"2025-03-24T08:00:00Z","rotation_days":91,"user_ids":["usr_resp"]})",
       400, "Укажите начало, участников и ротацию от 1 до 90 дней"},
      {"Schedule90Days", "schedules", "",
       R"({"name":"S","start":"2025-03-24T08:00:00Z","rotation_days":90,"user_ids":["usr_resp"]})",
       0, ""},
      {"ScheduleNoPeople", "schedules", "",
       R"({"name":"S","start":"2025-03-24T08:00:00Z","rotation_days":1})", 400,
       "Укажите начало, участников и ротацию от 1 до 90 дней"},
      {"Schedule200Overrides", "schedules", "",
       R"({"name":"S",)" + S + R"(,"overrides":)" + overrides(200) + "}", 0, ""},
      {"Schedule201Overrides", "schedules", "",
       R"({"name":"S",)" + S + R"(,"overrides":)" + overrides(201) + "}", 400,
       "Укажите начало, участников и ротацию от 1 до 90 дней"},
      {"ScheduleViewer", "schedules", "",
       R"({"name":"S","start":"2025-03-24T08:00:00Z","rotation_days":1,"user_ids":["usr_view"]})",
       400, "Участник недоступен"},
      {"ScheduleWeekdaySeven", "schedules", "", R"({"name":"S",)" + S + R"(,"weekdays":[7]})", 400,
       "Некорректные дни недели"},
      {"ScheduleWeekdayNegative", "schedules", "", R"({"name":"S",)" + S + R"(,"weekdays":[-1]})",
       400, "Некорректные дни недели"},
      {"ScheduleWeekdayRepeated", "schedules", "",
       R"({"name":"S",)" + S + R"(,"weekdays":[0,6,0]})", 400, "Некорректные дни недели"},
      {"ScheduleOverrideEmpty", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"user_id":"usr_resp","start":"2025-05-01T10:00:00Z","end":"2025-05-01T10:00:00Z"}]})",
       400, "Замена должна длиться не более 90 дней"},
      {"ScheduleOverrideBackwards", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"user_id":"usr_resp","start":"2025-05-02T10:00:00Z","end":"2025-05-01T10:00:00Z"}]})",
       400, "Замена должна длиться не более 90 дней"},
      {"ScheduleOverrideNoStart", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"user_id":"usr_resp","end":"2025-05-01T10:00:00Z"}]})",
       400, "Замена должна длиться не более 90 дней"},
      {"ScheduleOverrideNinetyDays", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"user_id":"usr_resp","start":"2025-05-01T10:00:00Z","end":"2025-07-30T10:00:00Z"}]})",
       0, ""},
      {"ScheduleOverrideTooLong", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"user_id":"usr_resp","start":"2025-05-01T10:00:00Z","end":"2025-07-30T10:00:01Z"}]})",
       400, "Замена должна длиться не более 90 дней"},
      {"ScheduleOverridesOverlapOutOfOrder", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"user_id":"usr_resp","start":"2025-05-01T12:00:00Z","end":"2025-05-01T18:00:00Z"},{"user_id":"usr_admin","start":"2025-05-01T08:00:00Z","end":"2025-05-01T12:00:01Z"}]})",
       400, "Замены не должны пересекаться"},
      {"ScheduleOverridesTouch", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"user_id":"usr_resp","start":"2025-05-01T12:00:00Z","end":"2025-05-01T18:00:00Z"},{"user_id":"usr_admin","start":"2025-05-01T08:00:00Z","end":"2025-05-01T12:00:00Z"}]})",
       0, ""},
      {"ScheduleOverrideViewer", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"user_id":"usr_view","start":"2025-05-01T10:00:00Z","end":"2025-05-01T11:00:00Z"}]})",
       400, "Участник недоступен"},
      {"ScheduleOverrideWithoutUser", "schedules", "",
       R"({"name":"S",)" + S +
           R"(,"overrides":[{"start":"2025-05-01T10:00:00Z","end":"2025-05-01T11:00:00Z"}]})",
       400, "Участники не должны повторяться"},
      {"ScheduleMissingTeam", "schedules", "", R"({"name":"S",)" + S + R"(,"team_id":"ops_gone"})",
       400, "Связанный объект не найден: teams"},
      {"ScheduleBlankName", "schedules", "", R"({"name":"  ",)" + S + "}", 400,
       "Название: от 1 до 120 символов"},
      // Postmortems.
      {"PostmortemValid", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"published","cause":"disk","resolution":"bigger disk","tasks":[{"title":"Alert earlier","owner_id":"usr_resp","due":"2024-02-29"}]})",
       0, ""},
      {"PostmortemUpdateSameAlert", "postmortems", "ops_pm",
       R"({"name":"PM","alert_id":"alt_1","status":"draft"})", 0, ""},
      {"PostmortemWrongType", "postmortems", "", R"({"name":"PM","tasks":5})", 400,
       "Неверный разбор"},
      {"PostmortemMoved", "postmortems", "ops_pm",
       R"({"name":"PM","alert_id":"alt_2","status":"draft"})", 400,
       "Нельзя перенести разбор в другой инцидент"},
      {"PostmortemStoredMissing", "postmortems", "ops_gone",
       R"({"name":"PM","alert_id":"alt_2","status":"draft"})", 400,
       "Связанный объект не найден: postmortems"},
      {"PostmortemUnknownAlert", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_gone","status":"draft"})", 404, "Не найдено"},
      {"PostmortemNoStatus", "postmortems", "", R"({"name":"PM","alert_id":"alt_2"})", 400,
       "Статус разбора: draft или published"},
      {"PostmortemOtherStatus", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"Draft"})", 400,
       "Статус разбора: draft или published"},
      {"PostmortemPublishedWithoutCause", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"published","resolution":"r"})", 400,
       "Для публикации укажите причину и решение"},
      {"PostmortemPublishedBlankResolution", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"published","cause":"c","resolution":" \n "})",
       400, "Для публикации укажите причину и решение"},
      {"PostmortemFiftyTasks", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"draft","tasks":)" + tasks(50) + "}", 0, ""},
      {"PostmortemFiftyOneTasks", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"draft","tasks":)" + tasks(51) + "}", 400,
       "Не более 50 задач"},
      {"PostmortemRepeatedTasks", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"draft","tasks":[{"id":"task_1","title":"a"},{"id":"task_1","title":"b"}]})",
       400, "Задачи повторяются"},
      {"PostmortemUntitledTask", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"draft","tasks":[{"title":"  "}]})", 400,
       "Задаче нужно название"},
      {"PostmortemViewerOwner", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"draft","tasks":[{"title":"a","owner_id":"usr_view"}]})",
       400, "Участник недоступен"},
      {"PostmortemShortDue", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"draft","tasks":[{"title":"a","due":"2024-2-3"}]})",
       400, "Срок задачи: YYYY-MM-DD"},
      {"PostmortemImpossibleDue", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"draft","tasks":[{"title":"a","due":"2023-02-29"}]})",
       400, "Срок задачи: YYYY-MM-DD"},
      {"PostmortemDueWithTime", "postmortems", "",
       R"({"name":"PM","alert_id":"alt_2","status":"draft","tasks":[{"title":"a","due":"2024-02-03T00:00"}]})",
       400, "Срок задачи: YYYY-MM-DD"},
      {"PostmortemBlankName", "postmortems", "", R"({"alert_id":"alt_2","status":"draft"})", 400,
       "Название: от 1 до 120 символов"},
      // Kinds.
      {"UnknownKind", "rules", "", R"({"name":"x"})", 404, "Не найдено"},
  };
}

class ValidateOps : public testing::TestWithParam<Case> {};

TEST_P(ValidateOps, AcceptsOrRefusesWithTheExactMessage) {
  const Case& c = GetParam();
  FakeDirectory directory;
  auto data = json::parse(c.data);
  if (c.code == 0) {
    EXPECT_NO_THROW(validateOps(c.kind, c.recordId, data, directory));
    return;
  }
  try {
    validateOps(c.kind, c.recordId, data, directory);
    ADD_FAILURE() << "accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidateOps, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

json::object validated(std::string_view kind, const char* data) {
  FakeDirectory directory;
  return validateOps(kind, "", json::parse(data), directory).as_object();
}

TEST(ValidateOpsDocument, UnknownKeysAreDroppedAtEveryLevel) {
  auto team = validated("teams", R"({"name":"Ops","color":"red","user_ids":[]})");
  EXPECT_EQ(json::serialize(team), R"({"name":"Ops","description":"","user_ids":[]})");

  auto schedule = validated("schedules", R"({"name":"S","start":"2025-03-24T08:00:00Z",
      "rotation_days":1,"user_ids":["usr_resp"],"secret":"x",
      "overrides":[{"id":"ovr_1","user_id":"usr_admin","start":"2025-05-01T10:00:00Z",
                    "end":"2025-05-01T11:00:00Z","mood":"grumpy"}]})");
  EXPECT_FALSE(schedule.contains("secret"));
  EXPECT_EQ(json::serialize(schedule["overrides"]),
            R"([{"id":"ovr_1","user_id":"usr_admin","start":"2025-05-01T10:00:00Z",)"
            R"("end":"2025-05-01T11:00:00Z","reason":""}])");

  auto policy = validated("policies", R"({"name":"P","steps":[{"delay_seconds":60,
      "user_ids":["usr_resp"],"note":"x"}],"owner":"me"})");
  EXPECT_EQ(json::serialize(policy),
            R"({"name":"P","steps":[{"delay_seconds":60,"user_ids":["usr_resp"],)"
            R"("schedule_ids":[]}],"repeats":0})");

  auto postmortem = validated("postmortems", R"({"name":"PM","alert_id":"alt_2",
      "status":"draft","tasks":[{"id":"task_1","title":"a","priority":1}],"x":1})");
  EXPECT_EQ(json::serialize(postmortem["tasks"]),
            R"([{"id":"task_1","title":"a","owner_id":"","due":"","done":false}])");
  EXPECT_FALSE(postmortem.contains("x"));
}

TEST(ValidateOpsDocument, DefaultsAndCleanedTextsAreFilledIn) {
  auto schedule = validated("schedules", R"({"name":"  Primary  ","start":"2025-03-24T08:00:00Z",
      "rotation_days":1,"user_ids":["usr_resp"]})");
  EXPECT_EQ(json::serialize(schedule),
            R"({"name":"Primary","timezone":"","start":"2025-03-24T08:00:00Z","rotation_days":1,)"
            R"("user_ids":["usr_resp"],"weekdays":[],"overrides":[],"team_id":""})");

  auto team = validated(
      "teams", (R"({"name":"Ops","description":")" + std::string(2100, 'd') + R"(  "})").c_str());
  EXPECT_EQ(team["description"].as_string().size(), 2000u);
  EXPECT_EQ(team["user_ids"], json::array());

  auto postmortem = validated("postmortems", R"({"name":"PM","alert_id":"alt_2","status":"draft",
      "impact":"  token: abc123  ","tasks":[{"title":"  Fix  "}]})");
  EXPECT_EQ(postmortem["impact"], "[REDACTED]");
  auto& task = postmortem["tasks"].as_array()[0].as_object();
  EXPECT_EQ(task["title"], "Fix");
  std::string id(task["id"].as_string());
  EXPECT_TRUE(id.starts_with("task_")) << id;
  EXPECT_EQ(id.size(), 5u + 36u);
}

TEST(ValidateOpsDocument, OverridesAreSortedAndGivenIdsAndCleanReasons) {
  auto schedule = validated("schedules", R"({"name":"S","start":"2025-03-24T08:00:00Z",
      "rotation_days":1,"user_ids":["usr_resp"],"overrides":[
        {"user_id":"usr_resp","start":"2025-05-02T10:00:00Z","end":"2025-05-02T11:00:00Z",
         "reason":"  second  "},
        {"id":"ovr_kept","user_id":"usr_admin","start":"2025-05-01T10:00:00Z",
         "end":"2025-05-01T11:00:00Z","reason":"first"}]})");
  auto& list = schedule["overrides"].as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "ovr_kept");
  EXPECT_EQ(list[0].at("reason"), "first");
  std::string generated(list[1].at("id").as_string());
  EXPECT_TRUE(generated.starts_with("ovr_")) << generated;
  EXPECT_EQ(generated.size(), 4u + 36u);
  EXPECT_EQ(list[1].at("reason"), "second");
}

TEST(ValidateOpsDocument, NameIsTrimmedOfUnicodeSpace) {
  auto team = validated("teams", "{\"name\":\"\u3000Ops\u00a0\"}");
  EXPECT_EQ(team["name"], "Ops");
}

TEST(ValidatePeople, ReadsMembersOnlyForASoundList) {
  FakeDirectory directory;
  EXPECT_THROW(validatePeople({"usr_resp", "usr_resp"}, Viewers::kAllowed, directory), ApiError);
  EXPECT_THROW(validatePeople({"", "usr_resp"}, Viewers::kAllowed, directory), ApiError);
  EXPECT_EQ(directory.memberReads, 0);
  validatePeople({}, Viewers::kRefused, directory);
  EXPECT_EQ(directory.memberReads, 0);
  validatePeople({"usr_view", "usr_admin"}, Viewers::kAllowed, directory);
  EXPECT_EQ(directory.memberReads, 1);
  EXPECT_THROW(validatePeople({"usr_view"}, Viewers::kRefused, directory), ApiError);
}

TEST(OpsRecord, DecodingAStoredDocument) {
  OpsTeam team;
  try {
    decodeOpsRecord("teams", std::nullopt, team);
    ADD_FAILURE() << "a missing record decoded";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, 400);
    EXPECT_EQ(e.message, "Связанный объект не найден: teams");
  }
  decodeOpsRecord("teams", json::parse(R"({"name":"Ops","user_ids":["usr_a"],"old":1})"), team);
  EXPECT_EQ(team.name, "Ops");
  EXPECT_EQ(team.user_ids, std::vector<std::string>{"usr_a"});
  // A stored document that does not fit is our fault, not the caller's.
  EXPECT_THROW(decodeOpsRecord("teams", json::parse(R"({"user_ids":"usr_a"})"), team),
               std::runtime_error);
  try {
    decodeOpsRecord("teams", json::parse(R"({"user_ids":"usr_a"})"), team);
  } catch (const ApiError&) {
    ADD_FAILURE() << "a damaged stored document must not look like a refusal";
  } catch (const std::runtime_error&) {
  }
}

TEST(OpsRecord, EnvelopeRoundTripAndKinds) {
  OpsRecord record;
  ASSERT_TRUE(json::decodeInto(
      json::parse(R"({"id":"ops_1","revision":3,"data":{"name":"x"},"kind":"teams"})"), record));
  EXPECT_EQ(record.revision, 3);
  EXPECT_EQ(json::serialize(json::encode(record)),
            R"({"id":"ops_1","kind":"teams","revision":3,"data":{"name":"x"},)"
            R"("updated_at":"1970-01-01T00:00:00Z"})");
  for (auto kind : {"schedules", "policies", "teams", "services", "postmortems"}) {
    EXPECT_TRUE(knownOpsKind(kind)) << kind;
  }
  EXPECT_FALSE(knownOpsKind("Teams"));
  EXPECT_FALSE(knownOpsKind("rules"));
}

}  // namespace
}  // namespace ravenly
