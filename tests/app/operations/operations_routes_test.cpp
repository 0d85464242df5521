// The operations endpoints end to end: revisions, uniqueness, what is
// stored, refusals that leave nothing behind, who may write which kind, the
// workspace boundary and the workspace's write lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/transaction.h"
#include "ops_app.h"

namespace ravenly {
namespace {

using namespace testing_ops;
using std::chrono::hours;

// A stale save and a name clash are both answered with 409, so the tests compare the full text to
// tell one from the other.
const std::string kStale = "Объект изменён или недоступен. Обновите страницу";
const std::string kClash = "Объект с таким сервисом/инцидентом уже существует";
const std::string kNotFound = test::kNotFound;
const std::string kForbidden = test::kForbidden;

json::value doc(std::string_view text) { return json::parse(text); }

// Requests of this database waiting for the operations lock of workspace $1
// (a bigint advisory key is split into classid and objid).
constexpr std::string_view kWaitingForLock = R"sql(
SELECT count(*) FROM pg_locks
 WHERE locktype = 'advisory' AND NOT granted
   AND database = (SELECT oid FROM pg_database WHERE datname = current_database())
   AND ((classid::bigint << 32) | objid::bigint) = hashtextextended($1, 911))sql";

class OperationsTest : public OpsAppTest {
 protected:
  // Holds just these five fields. Tests add overrides or unknown keys to the returned object
  // before saving it.
  json::object schedule(const std::string& user) {
    return {{"name", "Primary"},
            {"timezone", "Europe/Berlin"},
            {"start", "2025-03-24T08:00:00Z"},
            {"rotation_days", 1},
            {"user_ids", json::array{json::value(user)}}};
  }
  // A single step that pages one user after no schedule lookup; passing a viewer's id makes it a
  // policy that must be refused.
  json::object policy(const std::string& user) {
    return {{"name", "Default"},
            {"steps", json::array{json::object{{"delay_seconds", 300},
                                               {"user_ids", json::array{json::value(user)}}}}},
            {"repeats", 0}};
  }
  json::object postmortem(const std::string& alertId) {
    return {{"name", "Review"}, {"alert_id", alertId}, {"status", "draft"}};
  }
  // Counts across all workspaces and kinds, so a record stored in the wrong place would be noticed
  // as well.
  std::int64_t records() { return count("SELECT count(*) FROM operations_records"); }
  // Narrowed to actions that end in ".saved", so audit rows of other actions do not disturb the
  // count.
  std::int64_t auditRows() {
    return count("SELECT count(*) FROM audit WHERE action LIKE '%.saved'");
  }
};

TEST_F(OperationsTest, RevisionsCountUpAndAStaleSaveIsRefused) {
  json::object created = create("teams", doc(R"({"name":"Ops","description":"first"})"));
  std::string id = str(created.at("id"));
  // regex_match must cover the whole id: the prefix and then exactly 36 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("ops_[0-9a-f]{36}"))) << id;
  // The complete answer is compared, so an extra field would fail too. user_ids was not sent and
  // comes back as an empty list.
  EXPECT_EQ(json::value(created),
            json::parse(R"({"id":")" + id +
                        R"(","kind":"teams","revision":1,)"
                        R"("data":{"name":"Ops","description":"first","user_ids":[]},)"
                        R"("updated_at":"2025-03-26T10:00:00Z"})"));

  // Without this step both saves would carry 10:00, and the check for 11:00 could not show that
  // updated_at moves with a save.
  clock_.advance(hours(1));
  auto second =
      expect(200, save("teams", {{"id", id},
                                 {"revision", 1},
                                 {"data", doc(R"({"name":"Ops","description":"second"})")}}))
          .json();
  EXPECT_EQ(second.at("revision"), json::value(2));
  EXPECT_EQ(second.at("updated_at"), json::value("2025-03-26T11:00:00Z"));

  // A writer that still holds revision 1 loses, and changes nothing.
  auto stale =
      save("teams",
           {{"id", id}, {"revision", 1}, {"data", doc(R"({"name":"Ops","description":"third"})")}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), kStale);
  // No WHERE is needed, as this test has stored one record. Revision and description must still be
  // those of the second save.
  auto row = sql("SELECT revision, data->>'description', updated_at FROM operations_records");
  EXPECT_EQ(row.int64(0, 0), 2);
  EXPECT_EQ(row.text(0, 1), "second");
  EXPECT_EQ(formatTime(row.time(0, 2)), "2025-03-26T11:00:00Z");

  // An id of no record, or of a record of another kind, is just as stale.
  for (const auto& [kind, recordId] :
       {std::pair<std::string, std::string>{"teams", "ops_gone"}, {"services", id}}) {
    // Revision 2 is the record's current one, so in the services case the kind alone can be the
    // reason for the refusal.
    auto r = save(kind, {{"id", recordId}, {"revision", 2}, {"data", doc(R"({"name":"Ops"})")}});
    EXPECT_EQ(r.status, 409) << kind;
    EXPECT_EQ(r.error(), kStale) << kind;
  }
  EXPECT_EQ(records(), 1);

  // One audit row per save, written with it: action by kind, target the record.
  auto audit =
      sql("SELECT action, target, user_id FROM audit WHERE action LIKE '%.saved' "
          "ORDER BY id");
  // The create and the second save make two rows; the three refused saves must have added none.
  ASSERT_EQ(audit.rows(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(audit.text(i, 0), "teams.saved");
    EXPECT_EQ(audit.text(i, 1), id);
    EXPECT_EQ(audit.text(i, 2), adminId_);
  }
}

TEST_F(OperationsTest, ListShowsOneKindByNameWithItsAlertFilter) {
  // Saved in an order that is not alphabetical, so the list has to sort. Alpha is saved second,
  // which is why its id is ids[1].
  std::vector<std::string> ids;
  for (const char* name : {"Gamma", "Alpha", "Beta"}) {
    ids.push_back(str(create("teams", json::object{{"name", name}}).at("id")));
  }
  // Aardvark would come first in the list if kinds were mixed.
  create("services", doc(R"({"name":"Aardvark"})"));
  json::array teams = list("teams", admin_);
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[0].at("data").at("name"), json::value("Alpha"));
  EXPECT_EQ(teams[0].at("id"), json::value(ids[1]));
  EXPECT_EQ(teams[1].at("data").at("name"), json::value("Beta"));
  EXPECT_EQ(teams[2].at("data").at("name"), json::value("Gamma"));
  EXPECT_EQ(teams[2].at("kind"), json::value("teams"));
  EXPECT_EQ(teams[2].at("revision"), json::value(1));
  // An empty filter is no filter; a filter on a kind without alerts finds none.
  EXPECT_EQ(list("teams", admin_, "?alert_id=").size(), 3u);
  EXPECT_TRUE(list("teams", admin_, "?alert_id=alt_1").empty());
}

TEST_F(OperationsTest, ServiceNamesAreUniqueInTheWorkspace) {
  json::object api = create("services", doc(R"({"name":"API"})"));
  // The stored name is trimmed, so padding does not make a new name.
  for (const char* name : {"API", "  API\t"}) {
    auto r = save("services", {{"data", json::object{{"name", name}}}});
    EXPECT_EQ(r.status, 409) << name;
    EXPECT_EQ(r.error(), kClash) << name;
  }
  // Renaming a service onto another's name clashes; keeping its own does not.
  json::object web = create("services", doc(R"({"name":"Web"})"));
  // The revision is correct here, so the refusal comes from the name and not from staleness.
  auto rename =
      save("services", {{"id", web.at("id")}, {"revision", 1}, {"data", doc(R"({"name":"API"})")}});
  EXPECT_EQ(rename.status, 409);
  EXPECT_EQ(rename.error(), kClash);
  // The record still bears the name API, so the uniqueness check must leave out the record being
  // saved, or no service could be edited without renaming it.
  auto keep = save("services", {{"id", api.at("id")},
                                {"revision", 1},
                                {"data", doc(R"({"name":"API","description":"edge"})")}});
  EXPECT_EQ(keep.status, 200) << keep.body;
  // Teams may share names; only services are found by theirs.
  create("teams", doc(R"({"name":"API"})"));
  create("teams", doc(R"({"name":"API"})"));
  // API and Web remain; the two duplicates and the refused rename added nothing.
  EXPECT_EQ(count("SELECT count(*) FROM operations_records WHERE kind = 'services'"), 2);
  // Five successful saves: API, Web, the edit of API and the two teams.
  EXPECT_EQ(auditRows(), 5);
}

TEST_F(OperationsTest, APostmortemStaysWithItsOneIncident) {
  insertAlert("alt_1", workspace_);
  insertAlert("alt_2", workspace_);
  // member() gives the token that save() signs in with, while memberId(), used in other tests,
  // gives the user id that goes into documents.
  std::string responder = member("resp", "responder");
  json::object review = expect(200, save("postmortems", {{"data", postmortem("alt_1")}}, responder))
                            .json()
                            .as_object();

  // The cases run in order against the one stored review. Each is refused, so it stays at revision
  // 1, which the edit further down relies on.
  struct Case {
    std::string name;
    json::object envelope;
    int status;
    std::string error;
  } cases[] = {
      {"SecondForTheSameIncident", {{"data", postmortem("alt_1")}}, 409, kClash},
      {"MovedToAnotherIncident",
       {{"id", review.at("id")}, {"revision", 1}, {"data", postmortem("alt_2")}},
       400,
       "Нельзя перенести разбор в другой инцидент"},
      {"UnknownIncident", {{"data", postmortem("alt_gone")}}, 404, kNotFound},
      {"IdOfNoPostmortem",
       {{"id", "ops_gone"}, {"revision", 1}, {"data", postmortem("alt_1")}},
       400,
       "Связанный объект не найден: postmortems"},
  };
  // IdOfNoPostmortem shows two things: an unknown id is a 400 about the reference here, not the
  // 409 that teams get, and it is reported although alt_1 already has a review that would
  // otherwise clash.
  for (const auto& c : cases) {
    auto r = save("postmortems", c.envelope, responder);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // Publishing the same review on its own incident is a normal edit.
  json::object published = postmortem("alt_1");
  published["status"] = "published";
  published["cause"] = "disk full";
  published["resolution"] = "bigger disk";
  // The review itself already holds alt_1, so the rule of one review per incident must not count
  // the record being edited.
  auto edit = save("postmortems", {{"id", review.at("id")}, {"revision", 1}, {"data", published}},
                   responder);
  EXPECT_EQ(edit.status, 200) << edit.body;

  EXPECT_EQ(list("postmortems", responder, "?alert_id=alt_1").size(), 1u);
  EXPECT_TRUE(list("postmortems", responder, "?alert_id=alt_2").empty());
  EXPECT_EQ(list("postmortems", responder).size(), 1u);
  EXPECT_EQ(records(), 1);
}

TEST_F(OperationsTest, OverridesMayTouchButNeverOverlap) {
  std::string resp = memberId("resp", "responder");
  // Builds a fresh schedule on each call, so the refused list of overrides does not carry over
  // into the accepted one.
  auto withOverrides = [&](const std::string& overrides) {
    json::object s = schedule(adminId_);
    s["overrides"] = json::parse(overrides);
    return s;
  };
  // Listed late-first, the second overlaps the first by an hour.
  auto overlap = save(
      "schedules",
      {{"data", withOverrides(
                    R"([{"user_id":")" + resp +
                    R"(","start":"2025-04-02T12:00:00Z","end":"2025-04-02T18:00:00Z"},)"
                    R"({"user_id":")" +
                    resp + R"(","start":"2025-04-01T12:00:00Z","end":"2025-04-02T13:00:00Z"}])")}});
  // 12:00 to 13:00 on 2 April lies in both overrides. They are listed out of order, so a check
  // that only expected each start to follow the previous end in the given order would not describe
  // the rule tested here.
  EXPECT_EQ(overlap.status, 400);
  EXPECT_EQ(overlap.error(), "Замены не должны пересекаться");
  EXPECT_EQ(records(), 0);

  // The same pair, except that the earlier override now ends at 12:00, the moment the later one
  // starts. Sharing that instant is not an overlap.
  json::object stored = create(
      "schedules",
      withOverrides(
          R"([{"user_id":")" + resp +
          R"(","start":"2025-04-02T12:00:00Z","end":"2025-04-02T18:00:00Z","reason":" trip "},)"
          R"({"id":"ovr_mine","user_id":")" +
          resp + R"(","start":"2025-04-01T12:00:00Z","end":"2025-04-02T12:00:00Z"}])"));
  const json::array& overrides = stored.at("data").at("overrides").as_array();
  ASSERT_EQ(overrides.size(), 2u);
  // Overrides are stored by start time: ovr_mine was listed second but begins on 1 April, so it
  // comes first. Its own id is kept, while the one sent without an id receives a generated one.
  EXPECT_EQ(overrides[0].at("id"), json::value("ovr_mine"));
  EXPECT_EQ(overrides[0].at("start"), json::value("2025-04-01T12:00:00Z"));
  EXPECT_TRUE(std::regex_match(str(overrides[1].at("id")), std::regex("ovr_[0-9a-f]{36}")));
  // The reason was sent as " trip " and is trimmed.
  EXPECT_EQ(overrides[1].at("reason"), json::value("trip"));
  // The answer must match what the database holds, including the new order and the generated id.
  EXPECT_EQ(sql("SELECT data->'overrides' FROM operations_records").json(0, 0),
            stored.at("data").at("overrides"));
}

TEST_F(OperationsTest, UnknownKeysAreNotStored) {
  insertAlert("alt_1", workspace_);
  // The query below searches the stored JSON as text, where keys and values look alike. The
  // documents of this test must therefore not use any of the searched words in a name or another
  // legitimate value.
  json::object team = create("teams", doc(R"({"name":"Ops","colour":"red"})"));
  json::object sched = schedule(adminId_);
  sched["pager"] = "x";
  sched["overrides"] =
      json::parse(R"([{"user_id":")" + adminId_ +
                  R"(","start":"2025-04-01T00:00:00Z","end":"2025-04-01T01:00:00Z","why":"x"}])");
  json::object schedRecord = create("schedules", sched);
  json::object pol = policy(adminId_);
  // operator[] gives a reference into pol, so the unknown key lands inside the step itself;
  // escalate_to then covers the top level of the same document.
  pol["steps"].as_array()[0].as_object()["channel"] = "sms";
  pol["escalate_to"] = "me";
  create("policies", pol);
  create("services", doc(R"({"name":"API","team_id":")" + str(team.at("id")) + R"(","tier":1})"));
  json::object pm = postmortem("alt_1");
  // One unknown key inside a task and one beside the tasks, for the same two levels.
  pm["tasks"] = json::parse(R"([{"title":"Fix","priority":"high"}])");
  pm["severity"] = "sev1";
  create("postmortems", pm);

  // No unknown key at any level of any stored document.
  EXPECT_EQ(count("SELECT count(*) FROM operations_records WHERE data::text ~ "
                  "'colour|pager|why|channel|escalate_to|tier|priority|severity'"),
            0);
  // What the list shows is what was stored, and what the save answered.
  json::array schedules = list("schedules", admin_);
  ASSERT_EQ(schedules.size(), 1u);
  // Whole records are compared, so the list and the save's answer must agree on id, revision and
  // time as well as on the data.
  EXPECT_EQ(schedules[0], json::value(schedRecord));
  // Six fields were sent that are known: the five of schedule() and overrides. The other two are
  // filled in by the server, and pager is not among the eight.
  EXPECT_EQ(schedRecord.at("data").as_object().size(), 8u);
}

TEST_F(OperationsTest, MalformedDocumentsGetTheKindsFirstMessageAndNothingIsStored) {
  // The envelopes are raw text because several of them could not be built as a JSON object with
  // well-typed fields, such as the one followed by a second object.
  struct Case {
    std::string kind;
    std::string envelope;
    std::string error;
  } cases[] = {
      {"teams", R"({})", "Неверная команда"},
      {"teams", R"({"data":null})", "Неверная команда"},
      {"teams", R"({"data":"Ops"})", "Неверная команда"},
      {"teams", R"({"data":{"name":"Ops","user_ids":"usr"}})", "Неверная команда"},
      {"services", R"({"data":[]})", "Неверный сервис"},
      {"services", R"({"data":{"name":"API","policy_id":7}})", "Неверный сервис"},
      {"policies", R"({"data":{"name":"P","steps":{}}})", "Неверная политика"},
      {"policies", R"({"data":{"name":"P","repeats":1.5}})", "Неверная политика"},
      {"policies", R"({"data":{"steps":[{"delay_seconds":"60"}]}})", "Неверная политика"},
      {"schedules", R"({"data":{"start":"yesterday"}})", "Неверное расписание"},
      {"schedules", R"({"data":{"weekdays":[1,"2"]}})", "Неверное расписание"},
      {"schedules", R"({"data":{"overrides":[{"end":5}]}})", "Неверное расписание"},
      {"postmortems", R"({"data":true})", "Неверный разбор"},
      {"postmortems", R"({"data":{"tasks":[{"done":"yes"}]}})", "Неверный разбор"},
      // The envelope itself is the frame's to refuse.
      {"teams", R"({"revision":"1","data":{"name":"Ops"}})", test::kBadJSON},
      {"teams", R"({"data":{"name":"Ops"}} {})", test::kOneObject},
  };
  // Within a kind the message is the same whether data is missing, is not an object or has a wrong
  // type deep inside, for example "2" among the weekdays.
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/operations/" + c.kind, admin_, c.envelope);
    EXPECT_EQ(r.status, 400) << c.kind << " " << c.envelope << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.kind << " " << c.envelope;
  }
  // Checked once after the loop: no case may have left a record, nor an audit row for a save that
  // was refused.
  EXPECT_EQ(records(), 0);
  EXPECT_EQ(auditRows(), 0);
}

TEST_F(OperationsTest, ReferencesAreCheckedAgainstTheWorkspace) {
  // One viewer and one disabled responder, because the two are treated differently: a team accepts
  // the viewer, a policy or a task does not, and the disabled user is refused even in a team.
  std::string viewer = memberId("view", "viewer");
  std::string off = memberId("off", "responder");
  disable(off);
  std::string other = otherWorkspaceAdmin();
  // Saved with the other admin's token, so this team exists but belongs to the other workspace.
  std::string theirTeam = str(
      expect(200, save("teams", {{"data", doc(R"({"name":"Theirs"})")}}, other)).json().at("id"));
  std::string ourSchedule = str(create("schedules", schedule(adminId_)).at("id"));
  // Turns a list of ids into a JSON array, for members and for schedule references alike.
  auto people = [](std::initializer_list<std::string> ids) {
    json::array out;
    for (const auto& id : ids) out.emplace_back(id);
    return out;
  };
  const std::string unavailable = "Участник недоступен";

  struct Case {
    std::string name;
    std::string kind;
    json::object data;
    std::string error;  // empty: accepted
  } cases[] = {
      {"TeamWithAViewer", "teams", {{"name", "T"}, {"user_ids", people({adminId_, viewer})}}, ""},
      {"TeamWithADisabledUser", "teams", {{"name", "T"}, {"user_ids", people({off})}}, unavailable},
      {"TeamWithAnotherWorkspacesUser",
       "teams",
       {{"name", "T"}, {"user_ids", people({"usr_other"})}},
       unavailable},
      {"PolicyPagingAViewer", "policies", policy(viewer), unavailable},
      {"PolicyWithOurSchedule",
       "policies",
       {{"name", "P"},
        {"steps", json::array{json::object{{"delay_seconds", 60},
                                           {"schedule_ids", people({ourSchedule})}}}}},
       ""},
      {"PolicyWithAMissingSchedule",
       "policies",
       {{"name", "P"},
        {"steps",
         json::array{json::object{{"delay_seconds", 60}, {"schedule_ids", people({"ops_gone"})}}}}},
       "Связанный объект не найден: schedules"},
      {"PolicyWithAScheduleIdThatIsATeam",
       "policies",
       {{"name", "P"},
        {"steps",
         json::array{json::object{{"delay_seconds", 60}, {"schedule_ids", people({theirTeam})}}}}},
       "Связанный объект не найден: schedules"},
      {"ServiceOfAnotherWorkspacesTeam",
       "services",
       {{"name", "S"}, {"team_id", theirTeam}},
       "Связанный объект не найден: teams"},
      {"ScheduleInAnUnknownZone", "schedules",
       [&] {
         // The lambda is called on the spot, so the table can hold a valid schedule with one field
         // changed. Everything else in it is acceptable, which leaves the time zone as the reason
         // for the refusal.
         auto s = schedule(adminId_);
         s["timezone"] = "Mars/Olympus_Mons";
         return s;
       }(),
       "Неизвестный часовой пояс"},
      {"ScheduleOverrideForADisabledUser", "schedules",
       [&] {
         // The rotation names the admin, who can be paged, so the refusal must come from the user
         // of the override.
         auto s = schedule(adminId_);
         s["overrides"] =
             json::parse(R"([{"user_id":")" + off +
                         R"(","start":"2025-04-01T00:00:00Z","end":"2025-04-01T01:00:00Z"}])");
         return s;
       }(),
       unavailable},
      {"TaskOwnedByAViewer",
       "postmortems",
       {{"name", "R"},
        {"alert_id", "alt_1"},
        {"status", "draft"},
        {"tasks", json::array{json::object{{"title", "t"}, {"owner_id", viewer}}}}},
       unavailable},
  };
  // TaskOwnedByAViewer reviews alt_1. Without this alert its incident would be unknown, which is a
  // 404 rather than the expected 400 about the member.
  insertAlert("alt_1", workspace_);
  for (const auto& c : cases) {
    // Read anew for each case, since the accepted ones raise the count for those that follow.
    std::int64_t before = records();
    auto r = save(c.kind, {{"data", c.data}});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
      EXPECT_EQ(records(), before + 1) << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(records(), before) << c.name;
    }
  }
}

TEST_F(OperationsTest, WhoMayWriteWhichKind) {
  insertAlert("alt_1", workspace_);
  std::string responder = member("resp", "responder");
  std::string viewer = member("view", "viewer");
  // The order matters for postmortems: the responder's save stores the review of alt_1, and the
  // admin's later save for the same alert then clashes with 409. The table also fixes the order of
  // the refusals: without a token it is 401 even for widgets, and an unknown kind is 404 even for
  // a viewer who may not write.
  struct Case {
    std::string who;
    std::string method;
    std::string kind;
    int status;
  } cases[] = {
      {"viewer", "GET", "policies", 200},
      {"viewer", "POST", "teams", 403},
      {"viewer", "POST", "postmortems", 403},
      {"responder", "GET", "teams", 200},
      {"responder", "POST", "teams", 403},
      {"responder", "POST", "policies", 403},
      {"responder", "POST", "schedules", 403},
      {"responder", "POST", "services", 403},
      {"responder", "POST", "postmortems", 200},
      {"admin", "POST", "teams", 200},
      {"admin", "POST", "postmortems", 409},  // the responder's review came first
      // An unknown kind is not found for everyone who is signed in.
      {"admin", "GET", "widgets", 404},
      {"viewer", "POST", "widgets", 404},
      {"responder", "POST", "Teams", 404},
      {"admin", "POST", "teams%20", 404},
      {"nobody", "GET", "teams", 401},
      {"nobody", "POST", "widgets", 401},
  };
  // An empty token stands for a request by someone who is not signed in.
  const std::map<std::string, std::string> tokens = {
      {"viewer", viewer}, {"responder", responder}, {"admin", admin_}, {"nobody", ""}};
  for (const auto& c : cases) {
    // Each kind gets a document that would be valid, so a refusal comes from the role, the kind or
    // the clash and not from the content. Unknown kinds get the team's document.
    std::string data = c.kind == "postmortems" ? body(postmortem("alt_1")) : R"({"name":"Ops"})";
    // A GET carries no body. The kind goes into the path unchanged, so teams%20 reaches the server
    // as "teams" with a space behind it, which is not the known kind, just as Teams with a capital
    // is not.
    auto r = call(c.method, "/v1/operations/" + c.kind, tokens.at(c.who),
                  c.method == "POST" ? R"({"data":)" + data + "}" : "");
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.kind << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.error(), kForbidden);
    } else if (c.status == 404) {
      EXPECT_EQ(r.error(), kNotFound);
    }
  }
  // Only the two permitted saves were stored, each with its author.
  auto audit = sql("SELECT action, user_id FROM audit WHERE action LIKE '%.saved' ORDER BY id");
  // Ordered by id, the responder's review comes before the admin's team, as in the table.
  ASSERT_EQ(audit.rows(), 2);
  EXPECT_EQ(audit.text(0, 0), "postmortems.saved");
  EXPECT_EQ(audit.text(0, 1), idOf("resp@example.com"));
  EXPECT_EQ(audit.text(1, 0), "teams.saved");
  EXPECT_EQ(audit.text(1, 1), adminId_);
}

TEST_F(OperationsTest, AnotherWorkspacesRecordsAreInvisible) {
  std::string other = otherWorkspaceAdmin();
  // The alert belongs to the other workspace, so its admin can review it below while ours cannot.
  insertAlert("alt_theirs", "ws_other");
  json::object theirs =
      expect(200, save("teams", {{"data", doc(R"({"name":"Theirs"})")}}, other)).json().as_object();
  expect(200, save("postmortems", {{"data", postmortem("alt_theirs")}}, other));
  create("teams", doc(R"({"name":"Ours"})"));

  json::array ours = list("teams", admin_);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].at("data").at("name"), json::value("Ours"));
  // The review exists, as the save above was accepted, so an empty list here is due to the
  // workspace and not to missing data.
  EXPECT_TRUE(list("postmortems", admin_, "?alert_id=alt_theirs").empty());

  // Their record cannot be overwritten by id, nor their incident reviewed.
  auto overwrite = save(
      "teams", {{"id", theirs.at("id")}, {"revision", 1}, {"data", doc(R"({"name":"Mine"})")}});
  // Revision 1 is the right one for that team. The answer is the same as for an id that does not
  // exist, so it does not reveal the other workspace's record.
  EXPECT_EQ(overwrite.status, 409);
  EXPECT_EQ(overwrite.error(), kStale);
  auto review = save("postmortems", {{"data", postmortem("alt_theirs")}});
  // Likewise, their incident is answered like an unknown one, not with the clash that its existing
  // review would cause at home.
  EXPECT_EQ(review.status, 404);
  EXPECT_EQ(review.error(), kNotFound);
  EXPECT_EQ(sql("SELECT data->>'name', revision FROM operations_records WHERE id = $1",
                str(theirs.at("id")))
                .text(0, 0),
            "Theirs");
  // Names are unique per workspace only.
  expect(200, save("services", {{"data", doc(R"({"name":"API"})")}}, other));
  // create() expects success, so this fails if the API service saved just before in the other
  // workspace counts as a clash.
  create("services", doc(R"({"name":"API"})"));
}

TEST_F(OperationsTest, TextThatCannotBeStoredNamesNothing) {
  insertAlert("alt_1", workspace_);
  struct Case {
    std::string name;
    std::string kind;
    std::string envelope;
    int status;
    std::string error;
  } cases[] = {
      {"RecordId", "teams", R"({"id":"ops_1\u0000","revision":1,"data":{"name":"T"}})", 409,
       kStale},
      {"Member", "teams", R"({"data":{"name":"T","user_ids":["usr\u0000"]}})", 400,
       "Участник недоступен"},
      {"Reference", "services", R"({"data":{"name":"S","team_id":"ops\u0000"}})", 400,
       "Связанный объект не найден: teams"},
      {"Incident", "postmortems",
       R"({"data":{"name":"R","alert_id":"alt_1\u0000","status":"draft"}})", 404, kNotFound},
      {"OverrideId", "schedules",
       R"({"data":{"name":"S","start":"2025-03-24T08:00:00Z","rotation_days":1,"user_ids":[")" +
           adminId_ + R"("],"overrides":[{"id":"ovr\u0000","user_id":")" + adminId_ +
           R"(","start":"2025-04-01T00:00:00Z","end":"2025-04-01T01:00:00Z"}]}})",
       400, "Неверное расписание"},
      {"TaskId", "postmortems",
       R"({"data":{"name":"R","alert_id":"alt_1","status":"draft","tasks":[{"id":"t\u0000","title":"x"}]}})",
       400, "Неверный разбор"},
  };
  // Ids that look something up are treated as unknown: stale, unavailable or not found. The ids of
  // an override or a task would be stored, so there the whole document is refused. alt_1 exists,
  // so the 404 also shows that the id was not cut at the NUL.
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/operations/" + c.kind, admin_, c.envelope);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(records(), 0);
  // %00 decodes to a NUL and %ff to a byte that is not valid UTF-8. Neither can match an alert, so
  // the filter finds nothing.
  for (const char* query : {"?alert_id=alt_1%00", "?alert_id=%ff"}) {
    EXPECT_TRUE(list("postmortems", admin_, query).empty()) << query;
  }
}

TEST_F(OperationsTest, SavesOfAWorkspaceWaitForItsLock) {
  // Another writer of this workspace holds the lock ...
  db::Tx holder(server_->pool(), Context());
  // A transaction-level lock: it stays held until holder commits or rolls back. The key, the hash
  // of the workspace id with 911, has to equal the one in kWaitingForLock, or the loop below would
  // look for a different lock.
  holder.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 911))", workspace_);
  // The save blocks while the lock is held, so it needs its own thread; on this one the commit
  // that releases it would not be reached.
  auto pending = std::async(std::launch::async, [&] {
    return save("teams", {{"data", doc(R"({"name":"Ops"})")}});
  });
  // ... so the save waits on exactly that lock until the holder is done.
  bool waiting = false;
  // Polls until the request is seen waiting, at most 2000 times with 5 ms between, so it gives up
  // after roughly ten seconds. A fixed sleep could end before the save had reached the lock.
  for (int i = 0; i < 2000 && !waiting; ++i) {
    waiting = sql(kWaitingForLock, workspace_).int64(0, 0) > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting) << "the save did not wait for the workspace's lock";
  // The waiting save must not have stored its record yet.
  EXPECT_EQ(records(), 0);
  // Ends the transaction and with it the lock, so the pending save can go on; get() below then
  // waits for its answer.
  holder.commit();
  EXPECT_EQ(pending.get().status, 200);
  EXPECT_EQ(records(), 1);

  // Another workspace's lock does not hold this one up.
  db::Tx elsewhere(server_->pool(), Context());
  // This lock stays held while the next save runs. If saves shared one lock across workspaces,
  // that save could not return before elsewhere ended.
  elsewhere.exec("SELECT pg_advisory_xact_lock(hashtextextended('ws_elsewhere', 911))");
  EXPECT_EQ(save("teams", {{"data", doc(R"({"name":"Ops"})")}}).status, 200);
}

}  // namespace
}  // namespace ravenly
