// The incident endpoints end to end: the list with its filters and limit,
// the detail with its timeline and connector view, and the actions with
// their refusals, revision checks, stored history and pages.
#include "app/incidents/incident_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "incident_app.h"

namespace ravenly::testing_incidents {
namespace {

using namespace std::chrono_literals;

// Refusal texts are compared whole, so a change of even one character in what the server answers
// has to be repeated in these constants. The first four come from the shared test support; the
// rest are spelled out here.
const std::string kForbidden = test::kForbidden;
const std::string kNotFound = test::kNotFound;
const std::string kAlertChanged = test::kAlertChanged;
const std::string kSignIn = test::kSignIn;
const std::string kAlertClosed = "Алерт уже закрыт";
const std::string kSilenceActive = "Сначала снимите активный silence в Alertmanager";
const std::string kPauseNotActive = "Пауза Ravenly уже не активна";
const std::string kResolveRefused =
    "Восстановление должен подтвердить источник мониторинга. Используйте ACK или отсрочку";
const std::string kSnoozeBounds = "Пауза Ravenly: от 1 минуты до 7 дней";
const std::string kAssigneeUnavailable = "Получатель недоступен";
const std::string kUnknownAction = "Неизвестное действие";

using IncidentRoutesTest = IncidentAppTest;

// The ids of a list answer, in order.
std::vector<std::string> ids(const HttpResponse& r) {
  // The parsed body is held in a local because as_array() returns a reference into it, which has
  // to stay valid for the whole loop. A body that is not an array makes as_array() throw instead
  // of giving an empty list.
  std::vector<std::string> out;
  json::value list = r.json();
  for (const auto& doc : list.as_array()) out.push_back(str(doc.at("id")));
  return out;
}

TEST_F(IncidentRoutesTest, AcknowledgingTwiceWritesOnce) {
  // The device ids are kept because they are the keys of the pages() maps checked below. The
  // responder also gets phone, a session tied to the paired device, so an action sent through it
  // can be told apart from one sent as responder_.
  std::string adminDevice = adminPhone();
  auto [phone, responderDevice] = pairDevice(responder_, "Pixel");
  Alert alert = openAlert();
  // Recipients are compared as an ordered vector, and the alert holds them sorted by id, so the
  // expected pair has to be sorted too.
  std::vector<std::string> everyone{admin_.id, responder_.id};
  std::sort(everyone.begin(), everyone.end());
  ASSERT_EQ(alert.recipients, everyone);
  clock_.advance(2min);
  // Taken after the clock has moved, so that the acknowledgement time cannot be confused with the
  // opening time. It is used again at the end, when the current and the first acknowledgement
  // times differ.
  const Time ackedAt = clock_.now();

  // From the responder's phone: the timeline names the device.
  json::object acked = expect(200, act(phone, alert.id, {{"action", "ack"}})).json().as_object();
  EXPECT_EQ(str(acked.at("state")), "acknowledged");
  // Opening the alert gives revision 1, and each stored action adds one.
  EXPECT_EQ(acked.at("revision").as_int64(), 2);
  EXPECT_EQ(str(acked.at("acked_at")), formatTime(ackedAt));
  EXPECT_EQ(str(acked.at("acked_by")), responder_.id);
  EXPECT_EQ(str(acked.at("acked_name")), "Rita Responder");
  EXPECT_EQ(str(acked.at("first_acked_at")), formatTime(ackedAt));
  EXPECT_EQ(str(acked.at("first_acked_by")), responder_.id);
  EXPECT_EQ(str(acked.at("first_acked_name")), "Rita Responder");
  EXPECT_EQ(str(acked.at("assignee_id")), responder_.id);
  // An acknowledgement stops everything that would page by itself, so the three times that drive
  // escalation, reminders and the policy are all cleared.
  EXPECT_TRUE(acked.at("escalate_at").is_null());
  EXPECT_TRUE(acked.at("next_reminder_at").is_null());
  EXPECT_TRUE(acked.at("policy_next_at").is_null());
  // The answer has to be the stored document itself, so a field changed only in the answer or only
  // in the database shows up here.
  EXPECT_EQ(json::value(acked), encodeAlert(storedAlert(alert.id)));

  auto acted =
      sql("SELECT actor, device_id, revision, detail FROM timeline WHERE alert_id = $1 AND kind = "
          "'acted'",
          alert.id);
  ASSERT_EQ(acted.rows(), 1);
  EXPECT_EQ(acted.text(0, 0), "Rita Responder");
  EXPECT_EQ(acted.text(0, 1), responderDevice);
  EXPECT_EQ(acted.int64(0, 2), 2);
  EXPECT_EQ(acted.text(0, 3), "ack");
  auto audit = sql("SELECT user_id, action, target FROM audit WHERE action LIKE 'alert.%'");
  ASSERT_EQ(audit.rows(), 1);
  EXPECT_EQ(audit.text(0, 0), responder_.id);
  EXPECT_EQ(audit.text(0, 1), "alert.ack");
  EXPECT_EQ(audit.text(0, 2), alert.id);
  // Every recipient's device learns the new state, and none of them rings.
  EXPECT_EQ(pages(alert.id, 2),
            (std::map<std::string, bool>{{adminDevice, false}, {responderDevice, false}}));

  // The second acknowledgement, by someone else, changes and writes nothing.
  clock_.advance(1min);
  // Revision 2 is the current one, so this request gets past the revision check and reaches the
  // handling of a repeated acknowledgement.
  json::object again =
      expect(200, act(admin_, alert.id, {{"action", "ack"}, {"revision", 2}})).json().as_object();
  // The whole object is equal although a minute has passed and another user asked: acked_at,
  // acked_by and the revision all keep the values of the first acknowledgement.
  EXPECT_EQ(again, acked);
  // Four entries: accepted and queued from the opening, acted and queued from the first
  // acknowledgement. A second write would raise this number.
  EXPECT_EQ(count("SELECT count(*) FROM timeline WHERE alert_id = $1", alert.id), 4);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE target = $1", alert.id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM deliveries WHERE alert_id = $1 AND revision > 2", alert.id),
            0);

  // Once the acknowledgement has expired, a new one replaces the current
  // acknowledger but never the first one, nor the assignee.
  changeAlert(alert.id, [](Alert& a) {
    // The expiry is put straight into storage. The acknowledger's fields are left in place, so the
    // next request has old values to replace.
    a.state = AlertState::Firing;
    a.ack_deadline.reset();
  });
  clock_.advance(10min);
  json::object reacked = expect(200, act(admin_, alert.id, {{"action", "ack"}})).json().as_object();
  EXPECT_EQ(str(reacked.at("acked_by")), admin_.id);
  EXPECT_EQ(str(reacked.at("acked_name")), "Anna Admin");
  EXPECT_EQ(str(reacked.at("acked_at")), formatTime(clock_.now()));
  EXPECT_EQ(str(reacked.at("first_acked_by")), responder_.id);
  EXPECT_EQ(str(reacked.at("first_acked_at")), formatTime(ackedAt));
  EXPECT_EQ(str(reacked.at("assignee_id")), responder_.id);
  // Editing the stored alert through changeAlert did not raise the revision: the first
  // acknowledgement made it 2, and this one makes it 3.
  EXPECT_EQ(reacked.at("revision").as_int64(), 3);
}

// Seven days are 7 * 24 * 60 = 10080 minutes. Both ends of the range are accepted, and the values
// just outside them, 0 and 10081, are refused.
TEST_F(IncidentRoutesTest, SnoozeIsBoundedToSevenDays) {
  struct Case {
    // Held as a JSON value rather than an integer so that a case can also send null.
    json::value minutes;
    int status;
  };
  const Case cases[] = {{0, 400}, {10081, 400}, {-5, 400}, {nullptr, 400}, {1, 200}, {10080, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.minutes));
    // Each case gets its own alert, so an accepted pause cannot influence the next case and the
    // timeline query below finds exactly one acted entry.
    Alert alert = openAlert();
    auto r = act(responder_, alert.id, {{"action", "snooze"}, {"minutes", c.minutes}});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.error(), kSnoozeBounds);
      // The whole alert is compared, so a refused pause may not even touch the revision.
      EXPECT_EQ(storedAlert(alert.id), alert);
      continue;
    }
    // Only accepted cases get this far, and those hold whole numbers. With null, as_int64() would
    // throw.
    std::int64_t minutes = c.minutes.as_int64();
    json::object snoozed = r.json().as_object();
    EXPECT_EQ(str(snoozed.at("state")), "snoozed");
    // The clock is not advanced in this test, so the time read here is the one the server used,
    // and the end time can be compared exactly.
    EXPECT_EQ(str(snoozed.at("snooze_until")),
              formatTime(clock_.now() + std::chrono::minutes(minutes)));
    auto detail =
        sql("SELECT detail FROM timeline WHERE alert_id = $1 AND kind = 'acted'", alert.id);
    ASSERT_EQ(detail.rows(), 1);
    // The wording does not change with the number: a pause of one minute is recorded as "1
    // minutes".
    EXPECT_EQ(detail.text(0, 0), "local pause: " + std::to_string(minutes) + " minutes");
  }
  // Not a whole number at all: the body does not have the expected shape.
  Alert alert = openAlert();
  // A fraction gets a different refusal from the cases above: null is answered with the bounds
  // message, 1.5 with the one for a malformed body.
  EXPECT_EQ(act(responder_, alert.id, {{"action", "snooze"}, {"minutes", 1.5}}).error(),
            test::kBadJSON);
}

TEST_F(IncidentRoutesTest, SnoozeKeepsTheAcknowledgementAndResumePagesAgainWithSound) {
  std::string adminDevice = adminPhone();
  auto [phone, responderDevice] = pairDevice(responder_, "Pixel");
  Alert alert = openAlert();
  expect(200, act(responder_, alert.id, {{"action", "ack"}}));

  clock_.advance(1min);
  // Someone other than the acknowledger pauses the alert. That way acked_by shows whether the
  // pause preserved the earlier acknowledgement or put its own user there.
  json::object snoozed =
      expect(200, act(admin_, alert.id, {{"action", "snooze"}, {"minutes", 30}, {"revision", 2}}))
          .json()
          .as_object();
  EXPECT_EQ(str(snoozed.at("state")), "snoozed");
  EXPECT_EQ(str(snoozed.at("acked_by")), responder_.id);
  // The acknowledgement stays on record but its deadline goes, as does the escalation time, so
  // neither can fire while the pause runs.
  EXPECT_TRUE(snoozed.at("ack_deadline").is_null());
  EXPECT_TRUE(snoozed.at("escalate_at").is_null());
  EXPECT_EQ(snoozed.at("revision").as_int64(), 3);
  EXPECT_EQ(pages(alert.id, 3),
            (std::map<std::string, bool>{{adminDevice, false}, {responderDevice, false}}));

  // A new pause replaces the running one.
  clock_.advance(5min);
  json::object longer = expect(200, act(admin_, alert.id, {{"action", "snooze"}, {"minutes", 60}}))
                            .json()
                            .as_object();
  // The new length counts from now and is not added to what was left. Counting from the opening,
  // the first pause ran from minute 1 to 31; the second, set at minute 6, ends at 66 and not at
  // 91.
  EXPECT_EQ(str(longer.at("snooze_until")), formatTime(clock_.now() + 60min));

  clock_.advance(1min);
  json::object resumed =
      expect(200, act(phone, alert.id, {{"action", "resume"}})).json().as_object();
  EXPECT_EQ(str(resumed.at("state")), "firing");
  // Opening, acknowledgement, two pauses and the resume make revisions 1 to 5. Replacing a running
  // pause therefore counts as a change of its own.
  EXPECT_EQ(resumed.at("revision").as_int64(), 5);
  EXPECT_TRUE(resumed.at("snooze_until").is_null());
  // Resuming drops the current acknowledgement. The time becomes null, while the id and name
  // become empty strings, so clients have to handle both forms.
  EXPECT_TRUE(resumed.at("acked_at").is_null());
  EXPECT_EQ(str(resumed.at("acked_by")), "");
  EXPECT_EQ(str(resumed.at("acked_name")), "");
  EXPECT_FALSE(resumed.at("escalated").as_bool());
  // The first acknowledgement stays on record.
  EXPECT_EQ(str(resumed.at("first_acked_by")), responder_.id);
  // Routing ran again: every recipient's phone rings.
  EXPECT_EQ(pages(alert.id, 5),
            (std::map<std::string, bool>{{adminDevice, true}, {responderDevice, true}}));
  // The revision is part of the filter because the acknowledgement and both pauses have left acted
  // entries on this alert too.
  auto detail =
      sql("SELECT detail, device_id FROM timeline WHERE alert_id = $1 AND kind = 'acted' AND "
          "revision = 5",
          alert.id);
  ASSERT_EQ(detail.rows(), 1);
  EXPECT_EQ(detail.text(0, 0), "local pause cancelled; paging restarted");
  EXPECT_EQ(detail.text(0, 1), responderDevice);

  // Nothing to resume any more.
  auto again = act(phone, alert.id, {{"action", "resume"}});
  // The alert is firing, so there is no pause to end. The refusal is a conflict and leaves the
  // revision at 5.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), kPauseNotActive);
  EXPECT_EQ(storedAlert(alert.id).revision, 5);
}

TEST_F(IncidentRoutesTest, AnActiveSourceSilenceLeavesOnlyAssign) {
  Alert alert = openAlert();
  // The silence is written straight into the stored alert, as if Alertmanager had reported it.
  // This state is snoozed without any pause having been requested through the API.
  changeAlert(alert.id, [](Alert& a) {
    a.state = AlertState::Snoozed;
    a.source_silence = SourceSilence{.provider = "alertmanager",
                                     .remote_id = "sil-1",
                                     .state = std::string(silence_state::kActive)};
  });
  // The resolve case shows the order of checks: it gets the silence message here, whereas on an
  // alert without a silence it gets the refusal about the monitoring source.
  for (const auto& request :
       {json::object{{"action", "ack"}}, json::object{{"action", "snooze"}, {"minutes", 10}},
        json::object{{"action", "resume"}}, json::object{{"action", "resolve"}},
        json::object{{"action", "escalate"}}}) {
    SCOPED_TRACE(json::serialize(request));
    auto r = act(responder_, alert.id, request);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), kSilenceActive);
  }
  EXPECT_EQ(count("SELECT count(*) FROM timeline WHERE alert_id = $1 AND kind = 'acted'", alert.id),
            0);

  json::object assigned =
      expect(200, act(responder_, alert.id, {{"action", "assign"}, {"assignee_id", admin_.id}}))
          .json()
          .as_object();
  EXPECT_EQ(str(assigned.at("assignee_id")), admin_.id);
  EXPECT_EQ(str(assigned.at("state")), "snoozed");
  EXPECT_EQ(str(assigned.at("source_silence").at("state")), "active");
  // An empty assignee_id is a valid request that removes the assignee.
  json::object unassigned =
      expect(200, act(responder_, alert.id, {{"action", "assign"}, {"assignee_id", ""}}))
          .json()
          .as_object();
  EXPECT_EQ(str(unassigned.at("assignee_id")), "");
  // The two assignments take the revision from 1 to 3, so the five refused actions above did not
  // raise it.
  EXPECT_EQ(unassigned.at("revision").as_int64(), 3);
  EXPECT_EQ(
      count("SELECT count(*) FROM audit WHERE target = $1 AND action = 'alert.assign'", alert.id),
      2);

  // A silence that is being removed no longer holds the alert.
  changeAlert(alert.id, [](Alert& a) {
    // source_silence is optional and can be dereferenced here only because the edit above filled
    // it in. The alert is still snoozed and still carries the silence; just the silence's own
    // state differs.
    a.source_silence->state = std::string(silence_state::kCancelPending);
  });
  expect(200, act(responder_, alert.id, {{"action", "ack"}}));
}

TEST_F(IncidentRoutesTest, ResolvingIsAlwaysRefusedAndClosedAlertsStayClosed) {
  Alert alert = openAlert();
  auto resolve = act(admin_, alert.id, {{"action", "resolve"}});
  EXPECT_EQ(resolve.status, 409);
  EXPECT_EQ(resolve.error(), kResolveRefused);
  // An unknown action is a bad request, while resolve is a known action that is refused as a
  // conflict. A body without any action is treated like an unknown one.
  auto unknown = act(admin_, alert.id, {{"action", "close"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), kUnknownAction);
  auto empty = act(admin_, alert.id, {});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.error(), kUnknownAction);
  EXPECT_EQ(storedAlert(alert.id), alert);

  changeAlert(alert.id, [&](Alert& a) {
    a.state = AlertState::Resolved;
    a.resolved_at = clock_.now();
    a.resolution_origin = std::string(resolution_origin::kSource);
  });
  // The closed check comes before the action is examined: resolve and even the unknown "close" get
  // the same answer. The 5 minutes are within bounds, so a pause has no other reason to be
  // refused.
  for (const char* action : {"ack", "snooze", "resume", "assign", "resolve", "close"}) {
    SCOPED_TRACE(action);
    auto r = act(admin_, alert.id, {{"action", action}, {"minutes", 5}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), kAlertClosed);
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE target = $1", alert.id), 0);
}

TEST_F(IncidentRoutesTest, AStaleRevisionIsRefusedAndNothingIsStored) {
  Alert alert = openAlert();
  // Revision 1 is what this client saw, so the action is stored and the alert moves to 2. The next
  // request still says 1 and is therefore out of date.
  expect(200, act(responder_, alert.id, {{"action", "ack"}, {"revision", 1}}));

  auto stale = act(admin_, alert.id, {{"action", "snooze"}, {"minutes", 5}, {"revision", 1}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), kAlertChanged);
  // The revision is checked before anything else about the action.
  auto staleUnknown = act(admin_, alert.id, {{"action", "close"}, {"revision", 7}});
  EXPECT_EQ(staleUnknown.error(), kAlertChanged);
  Alert stored = storedAlert(alert.id);
  EXPECT_EQ(stored.revision, 2);
  EXPECT_EQ(stored.state, "acknowledged");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE target = $1", alert.id), 1);

  // 0 (or none) means the client did not say which revision it saw.
  auto unchecked = act(admin_, alert.id, {{"action", "snooze"}, {"minutes", 5}, {"revision", 0}});
  EXPECT_EQ(expect(200, unchecked).json().at("revision").as_int64(), 3);
}

TEST_F(IncidentRoutesTest, OnlyActiveRespondersAndAdministratorsCanBeAssigned) {
  // Each of these users breaks one condition only: the first is a responder of this workspace but
  // disabled, the second an enabled administrator but of another workspace.
  sql("INSERT INTO users (id, workspace_id, email, name, role, disabled) "
      "VALUES ('usr_gone', $1, 'gone@example.com', 'Gone', 'responder', true), "
      "       ('usr_far', $2, 'far@example.com', 'Far', 'admin', false)",
      workspace_, kOtherWorkspace);
  Alert alert = openAlert();
  struct Case {
    std::string assignee;
    int status;
  };
  // The length 5 is needed because a plain literal would end at the zero byte and send "usr".
  // PostgreSQL text cannot hold that byte, and the request still has to be answered as an
  // unavailable assignee, not as a server error.
  const Case cases[] = {{viewer_.id, 400},
                        {"usr_gone", 400},
                        {"usr_far", 400},
                        {"usr_nobody", 400},
                        {std::string("usr\0x", 5), 400},
                        {responder_.id, 200},
                        {admin_.id, 200},
                        {"", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignee);
    auto r = act(responder_, alert.id, {{"action", "assign"}, {"assignee_id", c.assignee}});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.error(), kAssigneeUnavailable);
    } else {
      EXPECT_EQ(str(r.json().at("assignee_id")), c.assignee);
      // The answer and the stored alert are checked separately, so an assignment that is only
      // echoed back does not pass.
      EXPECT_EQ(storedAlert(alert.id).assignee_id, c.assignee);
    }
  }
  // Assigning pages nobody anew: the recipients' devices update silently.
  EXPECT_EQ(
      count("SELECT count(*) FROM deliveries WHERE alert_id = $1 AND audible AND revision > 1",
            alert.id),
      0);
}

TEST_F(IncidentRoutesTest, ViewersCannotActAndStrangersMustSignIn) {
  Alert alert = openAlert();
  auto viewer = act(viewer_, alert.id, {{"action", "ack"}});
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.error(), kForbidden);
  // The role is checked before the alert is looked up.
  EXPECT_EQ(act(viewer_, "alt_missing", {{"action", "ack"}}).status, 403);
  // A default Member has no session behind it, so the request fails on sign-in before any role is
  // considered.
  auto stranger = act(Member{}, alert.id, {{"action", "ack"}});
  EXPECT_EQ(stranger.status, 401);
  EXPECT_EQ(stranger.error(), kSignIn);
  EXPECT_EQ(storedAlert(alert.id), alert);

  // Reading is open to every signed-in member.
  EXPECT_EQ(call("GET", "/v1/alerts", viewer_.token).status, 200);
  EXPECT_EQ(call("GET", "/v1/alerts/" + alert.id, viewer_.token).status, 200);
  EXPECT_EQ(call("GET", "/v1/alerts", "").status, 401);
}

TEST_F(IncidentRoutesTest, AnotherWorkspacesAlertIsNotFound) {
  Alert foreign = openAlert({.workspace = kOtherWorkspace, .source = kOtherSource});
  Alert own = openAlert();
  // A foreign alert and a missing one must give the same status and text. In the last case %FF
  // decodes to a byte that is not valid UTF-8, which also has to end as not found.
  for (const auto& [method, target, payload] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/alerts/" + foreign.id, ""},
           {"POST", "/v1/alerts/" + foreign.id + "/actions", R"({"action":"ack"})"},
           {"POST", "/v1/alerts/alt_missing/actions", R"({"action":"ack"})"},
           {"GET", "/v1/alerts/alt_missing", ""},
           {"GET", "/v1/alerts/alt%FFx", ""}}) {
    SCOPED_TRACE(method + " " + target);
    auto r = call(method, target, admin_.token, payload);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), kNotFound);
  }
  EXPECT_EQ(ids(expect(200, call("GET", "/v1/alerts", admin_.token))),
            std::vector<std::string>{own.id});
  // Still at the opening revision, so the acknowledgement sent from the other workspace did not
  // reach the alert.
  EXPECT_EQ(storedAlert(foreign.id).revision, 1);
}

TEST_F(IncidentRoutesTest, TheListFiltersAndOrdersAlerts) {
  // The clock moves between the open alerts so that newest first has one definite order. Those
  // opened without a severity count as critical: memory (minute 3) precedes diskDb1 (minute 0),
  // followed by the warning and then the info alert.
  Alert diskDb1 = openAlert({.title = "Disk full on db1", .service = "db"});
  clock_.advance(1min);
  Alert cpu = openAlert({.title = "CPU high", .severity = "warning", .service = "api"});
  clock_.advance(1min);
  Alert backup = openAlert(
      {.title = R"(Backup late on C:\backups)", .severity = "info", .service = "storage"});
  clock_.advance(1min);
  Alert memory = openAlert({.title = "Memory pressure", .service = "cache"});
  clock_.advance(1min);
  Alert diskDb2 = openAlert({.title = "Disk full on db2", .service = "db"});
  Alert slow = openAlert({.title = "Disk slow", .severity = "warning", .service = "db"});
  Alert gone = openAlert({.title = "Host down", .service = "edge"});
  // All three share the same resolved_at, so only updated_at can order them within a severity.
  // Severity still ranks first: slow has the latest change, 09:30, but is a warning and comes
  // last, after the critical gone (08:30) and diskDb2 (08:00).
  for (const auto& [alert, updated] :
       std::vector<std::pair<std::string, std::string>>{{diskDb2.id, "2026-03-02 08:00:00Z"},
                                                        {slow.id, "2026-03-02 09:30:00Z"},
                                                        {gone.id, "2026-03-02 08:30:00Z"}}) {
    changeAlert(alert, [&](Alert& a) {
      a.state = AlertState::Resolved;
      a.resolved_at = clock_.now();
    });
    sql("UPDATE alerts SET updated_at = $2 WHERE id = $1", alert, updated);
  }
  // An acknowledged alert is still open.
  expect(200, act(admin_, cpu.id, {{"action", "ack"}}));

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // Asking for acknowledged alerts returns the whole open list, firing ones included. In a search,
  // % and _ act as wildcards: d_sk finds "Disk full on db1", and %25, which decodes to a percent
  // sign, matches everything. The limit cuts the list after sorting.
  const Case cases[] = {
      // Critical first, then warning, then the rest; newest first within.
      {"", {memory.id, diskDb1.id, cpu.id, backup.id}},
      {"?state=acknowledged", {memory.id, diskDb1.id, cpu.id, backup.id}},
      // Resolved ones by their last change.
      {"?state=resolved", {gone.id, diskDb2.id, slow.id}},
      {"?q=DISK", {diskDb1.id}},
      {"?state=resolved&q=disk", {diskDb2.id, slow.id}},
      {"?q=API", {cpu.id}},  // the service counts too
      {"?q=d_sk", {diskDb1.id}},
      {"?q=%25", {memory.id, diskDb1.id, cpu.id, backup.id}},
      {"?q=C:%5C", {backup.id}},  // a backslash is an ordinary character
      {"?q=%5C", {backup.id}},
      {"?q=nothing-like-this", {}},
      {"?q=%00", {}},
      {"?q=", {memory.id, diskDb1.id, cpu.id, backup.id}},
      {"?limit=2", {memory.id, diskDb1.id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(expect(200, call("GET", "/v1/alerts" + c.query, responder_.token))), c.expected);
  }

  // Documents as stored, unknown keys included.
  sql("UPDATE alerts SET data = data || '{\"future_key\":{\"kept\":true}}' WHERE id = $1",
      memory.id);
  // The altered alert is the first of the open list, hence index 0. The added key has to survive,
  // so the answer must carry the stored JSON and not just the fields the program knows.
  json::value first = expect(200, call("GET", "/v1/alerts", responder_.token)).json().at(0);
  EXPECT_EQ(first, sql("SELECT data FROM alerts WHERE id = $1", memory.id).json(0, 0));
  EXPECT_TRUE(first.as_object().contains("future_key"));
}

// With 205 alerts stored, the fallback of 200 differs both from the full set and from a limit of
// 500, which returns all 205.
TEST_F(IncidentRoutesTest, TheLimitIsOneTo500AndElse200) {
  db::Tx tx(server_->pool(), Context());
  for (int i = 0; i < 205; ++i) {
    Alert a;
    a.id = newID("alt_");
    a.source_id = kSource;
    // The alert's own id serves as its fingerprint, so the 205 rows stay distinct incidents of one
    // source.
    a.fingerprint = a.id;
    a.state = AlertState::Firing;
    a.severity = "warning";
    a.title = "Alert " + std::to_string(i);
    a.revision = 1;
    a.count = 1;
    a.created_at = a.starts_at = a.last_seen = kNow + std::chrono::seconds(i);
    saveAlert(tx, workspace_, a);
  }
  // The requests below read through other connections, which see the rows only once the
  // transaction is committed.
  tx.commit();
  struct Case {
    std::string limit;
    std::size_t expected;
  };
  // A value outside the range falls back to 200 and is not cut to the nearest bound: 501 gives
  // 200, not 500. An explicit plus sign is accepted, since %2B3 decodes to "+3" and gives three
  // alerts.
  const Case cases[] = {{"", 200},    {"0", 200},   {"1000", 200}, {"-1", 200}, {"abc", 200},
                        {"1.5", 200}, {"501", 200}, {"1", 1},      {"%2B3", 3}, {"500", 205}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto list = expect(200, call("GET", "/v1/alerts?limit=" + c.limit, viewer_.token)).json();
    EXPECT_EQ(list.as_array().size(), c.expected);
  }
}

TEST_F(IncidentRoutesTest, TheDetailShowsTheTimelineNewestFirst) {
  auto [phone, device] = pairDevice(responder_, "Pixel");
  Alert alert = openAlert();
  expect(200, act(phone, alert.id, {{"action", "ack"}}));
  // A push provider's entry carries neither a revision nor a device.
  sql("INSERT INTO timeline (workspace_id, alert_id, kind, actor, detail) "
      "VALUES ($1, $2, 'apns_sent', 'APNs', 'accepted')",
      workspace_, alert.id);

  json::object detail =
      expect(200, call("GET", "/v1/alerts/" + alert.id, viewer_.token)).json().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : detail) keys.emplace_back(kv.key());
  // The order of the keys is checked along with their names, which works because Boost.JSON keeps
  // an object's keys in document order.
  EXPECT_EQ(keys, (std::vector<std::string>{"alert", "timeline", "source_connector"}));
  EXPECT_EQ(detail.at("alert"), sql("SELECT data FROM alerts WHERE id = $1", alert.id).json(0, 0));
  // The key is present even when the source is not an Alertmanager; it is then null. The next test
  // covers the other case.
  EXPECT_TRUE(detail.at("source_connector").is_null());

  struct Entry {
    std::string kind;
    std::string actor;
    std::string device;
    std::int64_t revision;
  };
  // Read from the bottom up: opening wrote accepted and queued at revision 1, the acknowledgement
  // wrote acted and queued at revision 2, and the push entry came last. Only the action taken on
  // the phone names a device.
  const std::vector<Entry> expected = {{"apns_sent", "APNs", "", 0},
                                       {"queued", "system", "", 2},
                                       {"acted", "Rita Responder", device, 2},
                                       {"queued", "system", "", 1},
                                       {"accepted", "Prometheus", "", 1}};
  const auto& timeline = detail.at("timeline").as_array();
  // Stops the test on a different length, because the loop indexes both lists by the same
  // position.
  ASSERT_EQ(timeline.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& entry = timeline[i].as_object();
    std::vector<std::string> entryKeys;
    for (const auto& kv : entry) entryKeys.emplace_back(kv.key());
    // Every entry carries all eight keys. Missing values appear as an empty string or as 0 for the
    // revision, not as absent keys.
    EXPECT_EQ(entryKeys, (std::vector<std::string>{"id", "kind", "actor", "device_id", "revision",
                                                   "detail", "created_at", "site"}));
    EXPECT_EQ(str(entry.at("kind")), expected[i].kind);
    EXPECT_EQ(str(entry.at("actor")), expected[i].actor);
    EXPECT_EQ(str(entry.at("device_id")), expected[i].device);
    EXPECT_EQ(entry.at("revision").as_int64(), expected[i].revision);
    EXPECT_EQ(str(entry.at("site")), "");
    EXPECT_TRUE(parseTime(str(entry.at("created_at"))));
  }

  // Only the newest 500 entries.
  sql("INSERT INTO timeline (workspace_id, alert_id, kind, revision) "
      "SELECT $1, $2, 'reminder', 2 FROM generate_series(1, 510)",
      workspace_, alert.id);
  auto longer = expect(200, call("GET", "/v1/alerts/" + alert.id, viewer_.token)).json();
  const auto& entries = longer.at("timeline").as_array();
  ASSERT_EQ(entries.size(), 500u);
  // The alert now has 5 + 510 = 515 entries, so 15 are cut. The highest id in front shows that
  // they are taken from the old end.
  EXPECT_EQ(entries.front().at("id").as_int64(), sql("SELECT max(id) FROM timeline").int64(0, 0));
}

TEST_F(IncidentRoutesTest, TheDetailShowsTheConnectorOfAnAlertmanagerSource) {
  // No connector settings are stored with this source, so the view below has to come from the
  // defaults.
  sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
      "VALUES ('src_am', $1, 'Alertmanager', 'alertmanager', 'h-am', 'hint')",
      workspace_);
  Alert alert = openAlert({.source = "src_am"});
  json::value connector = expect(200, call("GET", "/v1/alerts/" + alert.id, responder_.token))
                              .json()
                              .at("source_connector");
  // Object comparison in Boost.JSON ignores key order, so only the names and values matter here.
  // The connector counts as configured although the source has no settings of its own, with
  // using_default telling the two situations apart.
  EXPECT_EQ(connector, json::parse(R"({"api_url":"http://alertmanager.test:9093",)"
                                   R"("auth_mode":"none","enabled":true,"configured":true,)"
                                   R"("using_default":true,"has_credentials":false})"));
}

}  // namespace
}  // namespace ravenly::testing_incidents
