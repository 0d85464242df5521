// The schedule preview end to end: coverage of the requested days across a
// daylight-saving change, gaps, the defaults of its span, and refusals that
// are exactly those of a save.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops_app.h"

namespace ravenly {
namespace {

using namespace testing_ops;

struct Segment {
  std::string start;
  std::string end;
  std::string user;  // empty: a gap
};

class SchedulePreviewTest : public OpsAppTest {
 protected:
  void SetUp() override {
    OpsAppTest::SetUp();
    if (IsSkipped()) return;
    responder_ = memberId("resp", "responder");
    stand_in_ = memberId("stand_in", "responder");
  }

  // Hand-over at 09:00 Berlin time (08:00Z in winter, 07:00Z in summer),
  // the admin first and the responder next, one day each.
  json::object berlin() {
    return {{"name", "Primary"},
            {"timezone", "Europe/Berlin"},
            {"start", "2025-03-24T08:00:00Z"},
            {"rotation_days", 1},
            {"user_ids", json::array{json::value(adminId_), json::value(responder_)}}};
  }

  HttpResponse preview(const json::object& request, const std::string& token) {
    return call("POST", "/v1/oncall/preview", token, body(request));
  }
  json::object previewed(const json::object& request) {
    return expect(200, preview(request, admin_)).json().as_object();
  }

  static std::vector<Segment> segments(const json::object& answer) {
    std::vector<Segment> out;
    for (const auto& s : answer.at("coverage").as_array()) {
      Segment seg{str(s.at("start")), str(s.at("end")), str(s.at("user_id"))};
      EXPECT_EQ(s.at("gap").as_bool(), seg.user.empty()) << seg.start;
      out.push_back(seg);
    }
    return out;
  }

  void expectSegments(const json::object& answer, const std::vector<Segment>& want) {
    auto got = segments(answer);
    ASSERT_EQ(got.size(), want.size()) << json::serialize(answer);
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].start, want[i].start) << i;
      EXPECT_EQ(got[i].end, want[i].end) << i;
      EXPECT_EQ(got[i].user, want[i].user) << i;
    }
  }

  std::string responder_;
  std::string stand_in_;
};

TEST_F(SchedulePreviewTest, CoverageKeepsTheLocalHandOverAcrossTheClockChange) {
  json::object schedule = berlin();
  schedule["overrides"] = json::array{json::object{
      {"user_id", stand_in_}, {"start", "2025-03-30T12:00:00Z"}, {"end", "2025-03-30T18:00:00Z"}}};
  json::object answer =
      previewed({{"schedule", schedule}, {"start", "2025-03-29T00:00:00Z"}, {"days", 2}});
  // Berlin moves to summer time on 2025-03-30: 09:00 is 08:00Z before, 07:00Z after.
  expectSegments(answer, {{"2025-03-29T00:00:00Z", "2025-03-29T08:00:00Z", adminId_},
                          {"2025-03-29T08:00:00Z", "2025-03-30T07:00:00Z", responder_},
                          {"2025-03-30T07:00:00Z", "2025-03-30T12:00:00Z", adminId_},
                          {"2025-03-30T12:00:00Z", "2025-03-30T18:00:00Z", stand_in_},
                          {"2025-03-30T18:00:00Z", "2025-03-31T00:00:00Z", adminId_}});
  // Now (Wednesday 11:00 in Berlin) is the third day of the rotation.
  EXPECT_EQ(answer.at("now_user_id"), json::value(adminId_));
  EXPECT_EQ(count("SELECT count(*) FROM operations_records"), 0);
}

TEST_F(SchedulePreviewTest, ExcludedWeekdaysAreGaps) {
  json::object schedule = berlin();
  schedule["weekdays"] = json::array{1, 2, 3, 4, 5};
  json::object answer =
      previewed({{"schedule", schedule}, {"start", "2025-03-28T12:00:00Z"}, {"days", 1}});
  // Saturday begins at local midnight (23:00Z) and has nobody on call.
  expectSegments(answer, {{"2025-03-28T12:00:00Z", "2025-03-28T23:00:00Z", adminId_},
                          {"2025-03-28T23:00:00Z", "2025-03-29T12:00:00Z", ""}});
  EXPECT_EQ(answer.at("coverage").as_array()[1].at("user_id"), json::value(""));
}

TEST_F(SchedulePreviewTest, SpanDefaultsToAWeekFromNow) {
  json::object schedule = {{"name", "Solo"},
                           {"start", "2025-03-01T00:00:00Z"},
                           {"rotation_days", 1},
                           {"user_ids", json::array{json::value(adminId_)}}};
  struct Case {
    json::object extra;
    std::string start;
    std::string end;
  } cases[] = {
      {{{"start", "2025-04-01T00:00:00Z"}, {"days", 1}},
       "2025-04-01T00:00:00Z",
       "2025-04-02T00:00:00Z"},
      {{{"start", "2025-04-01T00:00:00Z"}, {"days", 31}},
       "2025-04-01T00:00:00Z",
       "2025-05-02T00:00:00Z"},
      {{{"start", "2025-04-01T00:00:00Z"}, {"days", 0}},
       "2025-04-01T00:00:00Z",
       "2025-04-08T00:00:00Z"},
      {{{"start", "2025-04-01T00:00:00Z"}, {"days", 32}},
       "2025-04-01T00:00:00Z",
       "2025-04-08T00:00:00Z"},
      {{{"start", "2025-04-01T00:00:00Z"}, {"days", -1}},
       "2025-04-01T00:00:00Z",
       "2025-04-08T00:00:00Z"},
      {{}, "2025-03-26T10:00:00Z", "2025-04-02T10:00:00Z"},
      {{{"start", "0001-01-01T00:00:00Z"}, {"days", 2}},
       "2025-03-26T10:00:00Z",
       "2025-03-28T10:00:00Z"},
  };
  for (const auto& c : cases) {
    json::object request = c.extra;
    request["schedule"] = schedule;
    expectSegments(previewed(request), {{c.start, c.end, adminId_}});
  }
}

TEST_F(SchedulePreviewTest, RefusedExactlyAsASaveWouldBe) {
  std::string viewer = memberId("view", "viewer");
  auto with = [&](std::string_view key, json::value value) {
    json::object s = berlin();
    s[key] = std::move(value);
    return json::value(s);
  };
  struct Case {
    std::string name;
    json::object request;
    std::string error;
  } cases[] = {
      {"NoSchedule", {{"days", 3}}, "Неверное расписание"},
      {"NotAnObject", {{"schedule", "Primary"}}, "Неверное расписание"},
      {"WrongType", {{"schedule", with("rotation_days", "1")}}, "Неверное расписание"},
      {"UnknownZone",
       {{"schedule", with("timezone", "Europe/Atlantis")}},
       "Неизвестный часовой пояс"},
      {"NoRotation",
       {{"schedule", with("rotation_days", 0)}},
       "Укажите начало, участников и ротацию от 1 до 90 дней"},
      {"Viewer",
       {{"schedule", with("user_ids", json::array{json::value(viewer)})}},
       "Участник недоступен"},
      {"Overlap",
       {{"schedule",
         with("overrides",
              json::parse(R"([
          {"user_id":")" + responder_ +
                          R"(","start":"2025-04-01T06:00:00Z","end":"2025-04-01T12:00:00Z"},
          {"user_id":")" + responder_ +
                          R"(","start":"2025-04-01T00:00:00Z","end":"2025-04-01T06:00:01Z"}])"))}},
       "Замены не должны пересекаться"},
      {"MissingTeam",
       {{"schedule", with("team_id", "ops_gone")}},
       "Связанный объект не найден: teams"},
      {"BlankName", {{"schedule", with("name", " ")}}, "Название: от 1 до 120 символов"},
      {"DaysNotANumber", {{"schedule", berlin()}, {"days", "7"}}, test::kBadJSON},
      {"StartNotATime", {{"schedule", berlin()}, {"start", "tomorrow"}}, test::kBadJSON},
  };
  for (const auto& c : cases) {
    auto r = preview(c.request, admin_);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM operations_records"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action LIKE '%.saved'"), 0);
}

TEST_F(SchedulePreviewTest, AnySignedInUserMayPreview) {
  std::string viewer = member("view", "viewer");
  EXPECT_EQ(preview({{"schedule", berlin()}}, viewer).status, 200);
  auto anonymous = preview({{"schedule", berlin()}}, "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.error(), test::kSignIn);
}

}  // namespace
}  // namespace ravenly
