// Source silences end to end. Against the real Prometheus Alertmanager on
// loopback: the preview counts what its API v2 lists, the silence created
// here is there with matchers equal to the alert's labels, ending it there
// makes the incident page again at its next check, the problem vanishing
// there resolves the incident and removes the silence, and changes here
// (an upgrade, a re-fire that the silence no longer covers, a resolution)
// remove it there. Against a stand-in: every Alertmanager failure leaves
// the incident as it was, and a silence whose local save fails is
// withdrawn again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/alerts/alert.h"
#include "connectors_app.h"
#include "support/external_process.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ravenly::testing_connectors {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;
using test::TempDir;
using Labels = std::map<std::string, std::string>;

// Run by SourceSilenceTest alone; the other two fixtures answer the same API from a FakeServer and
// need no such binary.
constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";
// The refusal that ack, snooze, resume, resolve and even an unknown action get while a silence
// holds. It is compared word for word, so rewording the message in the app has to be matched here.
const std::string kSilenceActive = "Сначала снимите активный silence в Alertmanager";

// Because std::map iterates by name, loops over these labels give alertname, instance, severity,
// team in that order. The expected matcher arrays are built that way and JSON arrays compare in
// order, so the app and the Alertmanager must list matchers sorted by name too.
const Labels kDiskLabels{
    {"alertname", "DiskFull"}, {"instance", "db1"}, {"severity", "warning"}, {"team", "storage"}};

json::object labelObject(const Labels& labels) {
  json::object out;
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

// Helpers shared by both fixtures: incidents opened through the intake of
// the Alertmanager source, the silence endpoints, and the worker.
class SilenceTestBase : public ConnectorsAppTest {
 protected:
  // Gives the admin and the responder one device each, and the viewer none. The two ids are the
  // keys of kSilent and kAudible, so a device added here must be added to both maps or every
  // comparison with pages() fails.
  void startWithDevices(const std::function<void(Config&)>& adjust = {}) {
    start(adjust);
    sql("INSERT INTO devices (id, workspace_id, user_id, name) VALUES "
        "('dev_admin', $1, $2, 'A'), ('dev_rita', $1, $3, 'R')",
        workspace_, admin_.id, responder_.id);
  }

  // Posts one event to the source's intake, as Alertmanager's webhook
  // does; the id of the incident it concerns.
  std::string event(const std::string& fingerprint, const Labels& labels,
                    const std::string& status = "firing") {
    std::string now = formatTime(std::chrono::floor<std::chrono::seconds>(ravenly::now()));
    // A firing alert carries the zero time as its end, which is how Alertmanager's webhook says
    // "not over yet"; a resolved one ends now. The start is the fixture's fixed startsAt_, so
    // repeated calls with one fingerprint report the same problem again and not one that began
    // later.
    json::object alert{{"status", status},
                       {"fingerprint", fingerprint},
                       {"labels", labelObject(labels)},
                       {"annotations", json::object{{"summary", "Disk full on db1"}}},
                       {"startsAt", startsAt_},
                       {"endsAt", status == "resolved" ? now : "0001-01-01T00:00:00Z"}};
    auto r = server_->client().post(
        "/v1/integrations/alertmanager/" + intakeToken_,
        body(json::object{{"status", status}, {"groupKey", "{}"}, {"alerts", json::array{alert}}}));
    // A non-fatal check, because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string.
    EXPECT_EQ(r.status, 202) << r.body;
    // One fingerprint may own several incidents over time, so the newest is taken. The row is read
    // straight after the 202, which holds only while the intake saves the incident before it
    // answers.
    return sql("SELECT id FROM alerts WHERE fingerprint = $1 ORDER BY created_at DESC LIMIT 1",
               fingerprint)
        .text(0, 0);
  }

  HttpResponse preview(const std::string& alertId, const Member& who) {
    return call("POST", "/v1/alerts/" + alertId + "/source-silence/preview", who.token);
  }
  HttpResponse create(const std::string& alertId, const Member& who, json::object request) {
    return call("POST", "/v1/alerts/" + alertId + "/source-silence", who.token, body(request));
  }
  HttpResponse cancel(const std::string& alertId, const Member& who) {
    return call("DELETE", "/v1/alerts/" + alertId + "/source-silence", who.token);
  }
  // `expected` is the coverage the caller claims to have seen in the preview, and creation is
  // refused if the Alertmanager now counts otherwise. The comment is padded with blanks on
  // purpose: the stored and the remote one must come out trimmed. No revision is sent unless a
  // test adds one.
  static json::object request(std::int64_t expected, const std::string& clientId = "req-1") {
    return json::object{{"minutes", 30},
                        {"expected_matches", expected},
                        {"comment", "  replacing the disk  "},
                        {"client_id", clientId}};
  }

  // The whole JSON document of the incident. Tests keep a copy and compare it later, so that a
  // change in any field shows, not just in those a test thinks of.
  json::object stored(const std::string& alertId) {
    return sql("SELECT data FROM alerts WHERE id = $1", alertId).json(0, 0).as_object();
  }
  // Throws when the incident has no source_silence, so call it only after a silence has been
  // created.
  json::object silenceOf(const std::string& alertId) {
    return stored(alertId).at("source_silence").as_object();
  }
  std::int64_t count(std::string_view query, const std::string& arg) {
    return sql(query, arg).int64(0, 0);
  }
  // The deliveries of one revision: device -> audible.
  std::map<std::string, bool> pages(const std::string& alertId, std::int64_t revision) {
    // An empty result means the revision queued no delivery at all, which is different from
    // deliveries with audible = false: those still reach the device, without a sound.
    auto rows =
        sql("SELECT device_id, audible FROM deliveries WHERE alert_id = $1 AND revision = $2",
            alertId, revision);
    std::map<std::string, bool> out;
    for (int i = 0; i < rows.rows(); ++i) out[rows.text(i, 0)] = rows.boolean(i, 1);
    return out;
  }
  std::vector<std::string> timelineKinds(const std::string& alertId) {
    auto rows = sql("SELECT kind FROM timeline WHERE alert_id = $1 ORDER BY id", alertId);
    std::vector<std::string> out;
    for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.text(i, 0));
    return out;
  }

  // Makes the alert's silence check due and runs one worker cycle.
  void checkNow(const std::string& alertId) {
    // Moves the due time into the past in place of waiting out the 30 or 60 seconds between
    // checks. jsonb_set leaves the document alone when source_silence is missing, so for an
    // incident without a silence this makes nothing due.
    sql("UPDATE alerts SET data = jsonb_set(data, '{source_silence,check_after}', "
        "to_jsonb('2000-01-01T00:00:00Z'::text)) WHERE id = $1",
        alertId);
    server_->app().runWorkerCycle(Context().withTimeout(45s));
  }

  // Compared with pages() as whole maps: both devices must have a delivery in that revision, and
  // no third device may appear.
  const std::map<std::string, bool> kSilent{{"dev_admin", false}, {"dev_rita", false}};
  const std::map<std::string, bool> kAudible{{"dev_admin", true}, {"dev_rita", true}};
  // Fixed once per test, ten minutes back and cut to whole seconds, so that the incident here and
  // the alert at the Alertmanager share one start time however often they are sent again.
  std::string startsAt_ =
      formatTime(std::chrono::floor<std::chrono::seconds>(ravenly::now()) - 10min);
};

// --- Against the real Alertmanager ----------------------------------------------

class SourceSilenceTest : public SilenceTestBase {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    // A single route to a receiver with no integrations, so this Alertmanager notifies nobody by
    // itself. The temporary stream is destroyed at the end of the statement, which flushes and
    // closes the file before the process below reads it.
    std::ofstream(dir_.path() / "alertmanager.yml") << "route:\n  receiver: nobody\n"
                                                       "receivers:\n  - name: nobody\n";
    amPort_ = test::freePort();
    // Everything stays in the test's own directory and on loopback. The empty cluster address
    // turns off clustering, which would otherwise open a gossip port that parallel runs could
    // fight over.
    alertmanager_ = std::make_unique<test::ExternalProcess>(
        kAlertmanager,
        std::vector<std::string>{
            "--config.file=" + (dir_.path() / "alertmanager.yml").string(),
            "--storage.path=" + (dir_.path() / "data").string(),
            "--web.listen-address=127.0.0.1:" + std::to_string(amPort_),
            "--cluster.listen-address=",
            "--log.level=warn",
        },
        (dir_.path() / "alertmanager.log").string());
    startWithDevices();
    // The process starts without waiting for its port, so readiness is polled. If it has exited,
    // the loop fails at once with its output instead of using up the 30 seconds. A fatal failure
    // in SetUp also keeps the test body from running.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
      ASSERT_FALSE(alertmanager_->exited()) << alertmanager_->output();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Alertmanager did not start";
      std::this_thread::sleep_for(50ms);
    }
    expect(200, configure({{"api_url", amURL()}, {"auth_mode", "none"}}));
  }

  void TearDown() override {
    // The pointer is null when SetUp ended before starting the process. The output is added only
    // to a test that has already failed, and it is read before the process is stopped.
    if (alertmanager_) {
      if (HasFailure()) ADD_FAILURE() << "alertmanager output:\n" << alertmanager_->output();
      alertmanager_->stop();
    }
  }

  // A refused connection arrives as an exception and counts as "not yet", the same as any status
  // other than 200, so the loop in SetUp needs no error handling of its own.
  bool ready() {
    try {
      return test::HttpClient(amPort_).get("/-/ready").status == 200;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  }
  std::string amURL() const { return "http://127.0.0.1:" + std::to_string(amPort_); }

  // Puts an alert into the Alertmanager as Prometheus would; with `ended`
  // the alert is over.
  void amAlert(const Labels& labels, bool ended = false) {
    // Alertmanager identifies an alert by its label set: posting the same labels again updates the
    // alert, while one different or additional label makes a second one. Without an endsAt it
    // counts as firing until the resolve timeout passes.
    json::object alert{{"labels", labelObject(labels)}, {"startsAt", startsAt_}};
    if (ended) {
      // One second in the past, so that the alert is already over when it arrives and no longer
      // appears among the active ones.
      alert["endsAt"] = formatTime(std::chrono::floor<std::chrono::seconds>(ravenly::now()) - 1s);
    }
    auto r = test::HttpClient(amPort_).post("/api/v2/alerts", body(json::array{alert}),
                                            {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Also works after a silence was withdrawn: Alertmanager keeps expired silences for its
  // retention time, so tests can read the state "expired" where a deletion would give a 404.
  json::object amSilence(const std::string& id) {
    auto r = test::HttpClient(amPort_).get("/api/v2/silence/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_object();
  }
  // Counts expired silences as well as active ones. A silence that was made and withdrawn again
  // therefore still shows, and a count of 0 proves that none was ever created.
  std::size_t amSilenceCount() {
    return test::HttpClient(amPort_).get("/api/v2/silences").json().as_array().size();
  }
  void amExpire(const std::string& id) {
    // DELETE expires the silence at once but keeps its record. The app is not told; it finds out
    // at its next check.
    ASSERT_EQ(test::HttpClient(amPort_).request("DELETE", "/api/v2/silence/" + id).status, 200);
  }

  // An incident here and its alert there, silenced from here; the id.
  std::string silencedIncident(const std::string& fingerprint, const Labels& labels) {
    // The alert has to be at the Alertmanager before create(), which compares the claimed coverage
    // of 1 with what is listed there. The labels must therefore cover no other active alert. The
    // client id is derived from the fingerprint, so two incidents in one test do not share one.
    amAlert(labels);
    std::string alertId = event(fingerprint, labels);
    expect(201, create(alertId, responder_, request(1, "req-" + fingerprint)));
    return alertId;
  }

  // Declared before the process, so it is destroyed after it: the Alertmanager's configuration and
  // data directory outlive the process that uses them.
  TempDir dir_;
  unsigned short amPort_ = 0;
  std::unique_ptr<test::ExternalProcess> alertmanager_;
};

TEST_F(SourceSilenceTest, PreviewThenCreateSilencesExactlyTheAlert) {
  amAlert(kDiskLabels);
  Labels other = kDiskLabels;
  other["instance"] = "db2";
  // Differs from the first alert in the instance alone. If the matchers left that label out, the
  // preview would count 2 and not 1.
  amAlert(other);
  std::string alertId = event("fp-db1", kDiskLabels);
  ASSERT_EQ(stored(alertId).at("revision").as_int64(), 1);

  auto previewed = preview(alertId, responder_);
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  json::array matchers;
  for (const auto& [name, value] : kDiskLabels) {
    matchers.push_back(
        json::object{{"name", name}, {"value", value}, {"isRegex", false}, {"isEqual", true}});
  }
  // Whole documents are compared, so an extra field in the preview fails as well. Each label
  // becomes an equality matcher, neither a regular expression nor a negation.
  EXPECT_EQ(previewed.json(),
            json::value(json::object{{"matched_alerts", 1}, {"matchers", matchers}}));

  auto created = create(alertId, responder_, request(1));
  ASSERT_EQ(created.status, 201) << created.body;
  json::object alert = created.json().as_object();
  // The answer to the creation is the incident exactly as saved, so a client can replace its copy
  // without reading again.
  EXPECT_EQ(json::value(alert), json::value(stored(alertId)));
  EXPECT_EQ(str(alert.at("state")), "snoozed");
  EXPECT_EQ(alert.at("revision").as_int64(), 2);
  json::object silence = alert.at("source_silence").as_object();
  EXPECT_EQ(str(silence.at("provider")), "alertmanager");
  EXPECT_EQ(str(silence.at("state")), "active");
  EXPECT_EQ(str(silence.at("client_id")), "req-1");
  EXPECT_EQ(str(silence.at("comment")), "replacing the disk");
  EXPECT_EQ(str(silence.at("created_by_id")), responder_.id);
  EXPECT_EQ(str(silence.at("created_by_name")), "Rita Responder");
  EXPECT_EQ(silence.at("matchers"), json::value(matchers));
  // The pause here and the silence there must end at the same moment. If the pause were longer,
  // the incident would stay quiet after the silence was gone.
  EXPECT_EQ(alert.at("snooze_until"), silence.at("ends_at"));
  Time startsAt = *parseTime(silence.at("starts_at").as_string());
  Time endsAt = *parseTime(silence.at("ends_at").as_string());
  EXPECT_EQ(endsAt - startsAt, 30min);
  // The first check comes 30 seconds after the start, the same interval as between later
  // successful checks.
  EXPECT_EQ(*parseTime(silence.at("check_after").as_string()) - startsAt, 30s);

  // The silence at the Alertmanager: exactly the alert's labels, and the
  // request's comment marked with its client id.
  json::object remote = amSilence(str(silence.at("remote_id")));
  EXPECT_EQ(str(remote.at("status").at("state")), "active");
  EXPECT_EQ(remote.at("matchers"), json::value(matchers));
  EXPECT_EQ(str(remote.at("comment")), "replacing the disk [ravenly:req-1]");
  EXPECT_EQ(str(remote.at("createdBy")), "Rita Responder via Ravenly");
  // Compared as parsed times, not as text, since the two programs may write the same instant with
  // different fractions of a second.
  EXPECT_EQ(*parseTime(remote.at("endsAt").as_string()), endsAt);

  auto note =
      sql("SELECT actor, detail, revision FROM timeline WHERE alert_id = $1 AND kind = "
          "'source_silence_created'",
          alertId);
  ASSERT_EQ(note.rows(), 1);
  EXPECT_EQ(note.text(0, 0), "Rita Responder");
  // The end is cut to whole seconds in the note though the stored one may be finer. The count is
  // that of kDiskLabels: alertname, instance, severity and team make 4.
  EXPECT_EQ(note.text(0, 1), "Alertmanager silence до " +
                                 formatTime(std::chrono::floor<std::chrono::seconds>(endsAt)) +
                                 "; 4 matcher(s)");
  EXPECT_EQ(note.int64(0, 2), 2);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'alert.source_silence_created' AND "
                  "target = $1",
                  alertId),
            1);
  // Every device learns of the pause, and none of them rings.
  EXPECT_EQ(pages(alertId, 2), kSilent);

  // The same request again answers what it made; another one is refused.
  auto replay = create(alertId, responder_, request(1));
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(replay.json(), created.json());
  auto second = create(alertId, admin_, request(1, "req-2"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "Для алерта уже действует silence в Alertmanager");
  EXPECT_EQ(amSilenceCount(), 1u);

  // While the silence holds, only responsibility may change here.
  for (std::string action : {"ack", "snooze", "resume", "resolve", "nonsense"}) {
    SCOPED_TRACE(action);
    auto r = call("POST", "/v1/alerts/" + alertId + "/actions", responder_.token,
                  body(json::object{{"action", action}, {"minutes", 5}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), kSilenceActive);
  }
  auto assigned = call("POST", "/v1/alerts/" + alertId + "/actions", responder_.token,
                       body(json::object{{"action", "assign"}, {"assignee_id", admin_.id}}));
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  EXPECT_EQ(str(assigned.json().at("state")), "snoozed");

  // Withdrawn by a responder: gone there, and paging resumes here.
  auto cancelled = cancel(alertId, responder_);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  json::object after = cancelled.json().as_object();
  EXPECT_EQ(str(after.at("state")), "firing");
  EXPECT_TRUE(after.at("snooze_until").is_null());
  // Revisions so far: 1 the incident opened, 2 silenced, 3 assigned, 4 silence withdrawn. The
  // replay, the second creation and the five refused actions added none.
  EXPECT_EQ(after.at("revision").as_int64(), 4);
  EXPECT_EQ(str(after.at("source_silence").at("state")), "cancelled");
  // Without check_after the worker has nothing left to do for this silence. The rest of the record
  // stays, so the incident still shows what was silenced and by whom.
  EXPECT_FALSE(after.at("source_silence").as_object().contains("check_after"));
  EXPECT_EQ(str(amSilence(str(silence.at("remote_id"))).at("status").at("state")), "expired");
  // Both devices ring again, although the incident was assigned to the admin in between.
  EXPECT_EQ(pages(alertId, 4), kAudible);
  auto withdrawn =
      sql("SELECT actor, detail FROM timeline WHERE alert_id = $1 AND kind = "
          "'source_silence_cancelled'",
          alertId);
  ASSERT_EQ(withdrawn.rows(), 1);
  EXPECT_EQ(withdrawn.text(0, 0), "Rita Responder");
  EXPECT_EQ(withdrawn.text(0, 1), "Alertmanager silence снят; пейдж возобновлён");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'alert.source_silence_cancelled' "
                  "AND target = $1",
                  alertId),
            1);
  // Withdrawing is not repeatable as creating is: the second attempt gets a 409, since no active
  // silence is left.
  auto again = cancel(alertId, responder_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "Активного silence в Alertmanager уже нет");

  // The silence has ended: a new one may be made.
  auto renewed = create(alertId, responder_, request(1, "req-3"));
  ASSERT_EQ(renewed.status, 201) << renewed.body;
  // The withdrawn silence and the new one; the count includes expired silences.
  EXPECT_EQ(amSilenceCount(), 2u);
}

TEST_F(SourceSilenceTest, TheStatedCoverageMustStillHold) {
  amAlert(kDiskLabels);
  std::string alertId = event("fp-db1", kDiskLabels);
  EXPECT_EQ(preview(alertId, responder_).json().at("matched_alerts"), json::value(1));
  // Meanwhile the Alertmanager gets a second alert the matchers cover (it
  // has a label more).
  Labels wider = kDiskLabels;
  // A matcher tests only the label it names. The four matchers of the first alert accept this one
  // too, whatever its mountpoint, so the coverage grows from 1 to 2 without any change to the
  // incident.
  wider["mountpoint"] = "/var";
  amAlert(wider);
  json::object before = stored(alertId);

  auto r = create(alertId, responder_, request(1));
  // Refused before anything is sent to create a silence: none exists at the Alertmanager
  // afterwards, not even an expired one, and no audit entry is written. Stating the new coverage
  // of 2 then succeeds with the same client id, because the refused attempt saved nothing.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "Охват изменился: было 1, стало 2. Повторите preview");
  EXPECT_EQ(stored(alertId), before);
  EXPECT_EQ(amSilenceCount(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE target = $1", alertId), 0);
  expect(201, create(alertId, responder_, request(2)));
}

TEST_F(SourceSilenceTest, RequestsAreCheckedBeforeAnythingIsSilenced) {
  amAlert(kDiskLabels);
  std::string alertId = event("fp-db1", kDiskLabels);
  // Opened by one event and closed by a second with the same fingerprint and labels, since a
  // silence can only be tried on an incident that exists.
  std::string closedId = event("fp-closed", {{"alertname", "Old"}});
  event("fp-closed", {{"alertname", "Old"}}, "resolved");
  // Neither label can become a matcher: a hyphen is not allowed in a Prometheus label name, and
  // the other label has an empty value. With nothing left to match on, the request must be refused
  // and not silence everything.
  std::string unsafeId = event("fp-unsafe", {{"bad-name", "x"}, {"job", ""}});
  // A copy of the incident in another workspace. The id and source_id are also rewritten inside
  // the JSON so that document and row agree; the 404 below then comes from the workspace and not
  // from an inconsistent record.
  sql("INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, "
      "data) SELECT 'alt_foreign', $1, $2, 'fp-foreign', state, severity, revision, "
      "jsonb_set(jsonb_set(data, '{id}', '\"alt_foreign\"'), '{source_id}', to_jsonb($2::text)) "
      "FROM alerts WHERE id = $3",
      std::string(kOtherWorkspace), std::string(kOtherSource), alertId);
  json::object before = stored(alertId);

  // Takes the request by value and returns the changed copy, so each case starts from a fresh
  // valid request with one thing wrong, and calls can be nested to change two.
  auto with = [](json::object r, const std::string& key, json::value v) {
    r[key] = std::move(v);
    return r;
  };
  struct Case {
    std::string name;
    const Member* who;
    std::string alertId;
    json::object request;
    int status;
    std::string error;
  };
  // Each row breaks a single rule. The minutes lie just outside both ends of the range: 0, and
  // 10081, one more than 7 * 24 * 60 = 10080. The stale revision is 7 where the incident is at 1.
  // An incident of another workspace gets the same 404 as an unknown one, so the answer does not
  // reveal that it exists.
  const Case cases[] = {
      {"no minutes", &responder_, alertId, with(request(1), "minutes", 0), 400,
       "Silence Alertmanager: от 1 минуты до 7 дней"},
      {"over a week", &responder_, alertId, with(request(1), "minutes", 10081), 400,
       "Silence Alertmanager: от 1 минуты до 7 дней"},
      {"no preview", &responder_, alertId, with(request(1), "expected_matches", 0), 400,
       "Сначала выполните preview охвата Alertmanager"},
      {"blank comment", &responder_, alertId, with(request(1), "comment", " \t "), 400,
       "Добавьте комментарий: почему создаётся silence"},
      {"bad client id", &responder_, alertId, with(request(1), "client_id", "a b"), 400,
       "Некорректный client_id"},
      {"long client id", &responder_, alertId,
       with(request(1), "client_id", json::value(std::string(101, 'a'))), 400,
       "Некорректный client_id"},
      {"stale revision", &responder_, alertId, with(request(1), "revision", 7), 409,
       test::kAlertChanged},
      {"closed incident", &responder_, closedId, request(1), 409, "Алерт уже закрыт"},
      {"no safe labels", &responder_, unsafeId, request(1), 400,
       "У алерта нет безопасного набора Prometheus labels для silence"},
      {"viewer", &viewer_, alertId, request(1), 403, test::kForbidden},
      {"another workspace", &admin_, "alt_foreign", request(1), 404, test::kNotFound},
      {"unknown alert", &admin_, "alt_nope", request(1), 404, test::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create(c.alertId, *c.who, c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // The preview and the withdrawal apply the same rules on labels, role and workspace as the
  // creation.
  EXPECT_EQ(preview(unsafeId, responder_).status, 400);
  EXPECT_EQ(preview(alertId, viewer_).status, 403);
  EXPECT_EQ(preview("alt_foreign", admin_).status, 404);
  EXPECT_EQ(cancel(alertId, viewer_).status, 403);
  // Checked once after all the refusals: a case that let something through would show as a changed
  // document or as a silence at the Alertmanager.
  EXPECT_EQ(stored(alertId), before);
  EXPECT_EQ(amSilenceCount(), 0u);

  // A week is the longest silence, and a revision that matches is fine.
  auto week = create(alertId, admin_,
                     with(with(request(1), "minutes", 10080), "revision", before.at("revision")));
  ASSERT_EQ(week.status, 201) << week.body;
  json::object silence = week.json().at("source_silence").as_object();
  EXPECT_EQ(*parseTime(silence.at("ends_at").as_string()) -
                *parseTime(silence.at("starts_at").as_string()),
            std::chrono::minutes(10080));
}

TEST_F(SourceSilenceTest, EndedThereEarlyTheIncidentPagesAgain) {
  std::string alertId = silencedIncident("fp-db1", kDiskLabels);
  std::string remoteId = str(silenceOf(alertId).at("remote_id"));

  // All is as it should be: the next look is 30 seconds on, nothing else
  // changes.
  checkNow(alertId);
  // A check that finds nothing new records its time and the next due time but leaves the revision
  // at 2, so routine checks neither page anyone nor make a client's copy stale.
  json::object checked = stored(alertId);
  EXPECT_EQ(checked.at("revision").as_int64(), 2);
  EXPECT_EQ(str(checked.at("state")), "snoozed");
  Time checkedAt = *parseTime(checked.at("source_silence").at("last_checked_at").as_string());
  EXPECT_EQ(*parseTime(checked.at("source_silence").at("check_after").as_string()),
            checkedAt + 30s);
  // Not due yet: a cycle passes it over.
  server_->app().runWorkerCycle(Context().withTimeout(45s));
  // The check above set check_after 30 seconds ahead, so this cycle must not touch the document,
  // not even last_checked_at.
  EXPECT_EQ(stored(alertId), checked);

  // The alert itself is still active at the Alertmanager. That is what separates this case from a
  // vanished problem: the incident goes back to firing and rings, and is not resolved.
  amExpire(remoteId);
  checkNow(alertId);
  json::object fired = stored(alertId);
  EXPECT_EQ(str(fired.at("state")), "firing");
  EXPECT_EQ(fired.at("revision").as_int64(), 3);
  EXPECT_TRUE(fired.at("snooze_until").is_null());
  EXPECT_EQ(str(fired.at("source_silence").at("state")), "expired");
  EXPECT_EQ(pages(alertId, 3), kAudible);
  auto note =
      sql("SELECT actor, detail FROM timeline WHERE alert_id = $1 AND kind = "
          "'source_silence_expired'",
          alertId);
  ASSERT_EQ(note.rows(), 1);
  EXPECT_EQ(note.text(0, 0), "system");
  EXPECT_EQ(note.text(0, 1), "Silence Alertmanager завершён; активный алерт снова пейджится");
  // The silence is final now: no more checks.
  server_->app().runWorkerCycle(Context().withTimeout(45s));
  // "expired" is a final state. If the worker kept checking, the document would change again.
  EXPECT_EQ(stored(alertId), fired);
}

TEST_F(SourceSilenceTest, GoneThereTheIncidentResolvesAndTheSilenceGoes) {
  std::string alertId = silencedIncident("fp-db1", kDiskLabels);
  std::string remoteId = str(silenceOf(alertId).at("remote_id"));

  // The problem ends at the Alertmanager while the silence there is still active, and no webhook
  // reaches the app. The check alone has to notice that the alert is no longer listed.
  amAlert(kDiskLabels, true);
  checkNow(alertId);
  json::object resolved = stored(alertId);
  EXPECT_EQ(str(resolved.at("state")), "resolved");
  // Tells this resolution, found by asking the source, from one made by a person or by an event at
  // the intake.
  EXPECT_EQ(str(resolved.at("resolution_origin")), "source_sync");
  EXPECT_FALSE(resolved.at("resolved_at").is_null());
  EXPECT_TRUE(resolved.at("snooze_until").is_null());
  EXPECT_EQ(resolved.at("revision").as_int64(), 3);
  EXPECT_EQ(str(resolved.at("source_silence").at("state")), "cancelled");
  // The silence had most of its 30 minutes left and would have muted the same problem if it came
  // back, so resolving also withdraws it.
  EXPECT_EQ(str(amSilence(remoteId).at("status").at("state")), "expired");
  // The news reaches every device, without a sound.
  EXPECT_EQ(pages(alertId, 3), kSilent);
  auto note =
      sql("SELECT actor, detail FROM timeline WHERE alert_id = $1 AND kind = 'resolved'", alertId);
  ASSERT_EQ(note.rows(), 1);
  EXPECT_EQ(note.text(0, 0), "Alertmanager API");
  EXPECT_EQ(note.text(0, 1), "Активный алерт больше не найден; silence снят");
}

// A change of the incident here that the silence no longer fits withdraws
// it there at the next check; nobody is paged by the withdrawal itself.
TEST_F(SourceSilenceTest, ChangesHereRemoveTheSilenceThere) {
  // The events go to the app's intake alone. The alert at the Alertmanager stays as
  // silencedIncident() put it, so any change to the silence there is the app's doing.
  struct Case {
    std::string name;
    Labels labels;  // of the event that arrives while the silence holds
    std::string status;
    std::string alertState;  // of the incident afterwards
  };
  Labels upgraded = kDiskLabels;
  upgraded["severity"] = "critical";
  // The silence has a matcher team = storage, which an alert with team = databases no longer
  // satisfies. The severity stays the same, so this case does not depend on the upgrade rule.
  Labels moved = kDiskLabels;
  moved["team"] = "databases";
  const Case cases[] = {
      {"severity upgrade", upgraded, "firing", "firing"},
      {"re-fire the silence no longer covers", moved, "firing", "firing"},
      {"resolved at the source", kDiskLabels, "resolved", "resolved"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fingerprint = "fp-" + std::to_string(++n);
    Labels labels = kDiskLabels;
    // The instance is set to the case's fingerprint in both label sets. Each case thus has an
    // alert of its own: the silence of one does not cover the next, and the claimed coverage of 1
    // stays true.
    labels["instance"] = fingerprint;
    Labels next = c.labels;
    next["instance"] = fingerprint;
    std::string alertId = silencedIncident(fingerprint, labels);
    std::string remoteId = str(silenceOf(alertId).at("remote_id"));

    event(fingerprint, next, c.status);
    json::object interrupted = stored(alertId);
    // The event only marks the silence for withdrawal; the Alertmanager is asked in the worker
    // cycle below. The incident already has its new state by then, so paging does not depend on
    // the Alertmanager answering.
    EXPECT_EQ(str(interrupted.at("source_silence").at("state")), "cancel_pending");
    EXPECT_EQ(str(interrupted.at("state")), c.alertState);
    // Read from the incident and not written as a number, because the three cases need not reach
    // the same revision.
    std::int64_t revision = interrupted.at("revision").as_int64();

    // No checkNow() here: a pending withdrawal is due at once and does not wait for the regular
    // interval.
    server_->app().runWorkerCycle(Context().withTimeout(45s));
    json::object after = stored(alertId);
    EXPECT_EQ(str(after.at("source_silence").at("state")), "cancelled");
    EXPECT_EQ(str(after.at("state")), c.alertState);
    EXPECT_EQ(after.at("revision").as_int64(), revision + 1);
    EXPECT_EQ(str(amSilence(remoteId).at("status").at("state")), "expired");
    // No deliveries at all, not silent ones. The incident did not change for the people on call;
    // only the record of its silence did.
    EXPECT_TRUE(pages(alertId, revision + 1).empty());
    auto note =
        sql("SELECT actor, detail FROM timeline WHERE alert_id = $1 AND kind = "
            "'source_silence_cancelled'",
            alertId);
    ASSERT_EQ(note.rows(), 1);
    EXPECT_EQ(note.text(0, 0), "system");
    EXPECT_EQ(note.text(0, 1), "Alertmanager silence снят после изменения источника");
  }
}

// --- Against a stand-in ------------------------------------------------------------

// An Alertmanager stand-in that lists one matching alert, creates silences
// and expires them, until the test makes it answer otherwise.
class SilenceFailureTest : public SilenceTestBase {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    startWithDevices();
    // Set before configure(), so that any request the app sends from then on finds a handler.
    am_.setHandler([this](const FakeRequest& r) { return answer(r); });
    expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "none"}}));
  }

  FakeReply answer(const FakeRequest& r) {
    {
      // The lock covers only the lookup in overrides_. A test may swap the answers while a server
      // thread is reading them.
      std::lock_guard lock(mutex_);
      if (auto it = overrides_.find(r.method + " " + r.path()); it != overrides_.end()) {
        return it->second;
      }
    }
    // The same single alert whatever matchers are asked for, so request(1) states the right
    // coverage for any incident in these fixtures. The general GET answer further down must stay
    // after this one, or the list would be answered with a silence's status.
    if (r.method == "GET" && r.path() == "/api/v2/alerts") {
      return FakeReply::json(200, R"([{"labels":{"alertname":"DiskFull"},)"
                                  R"("status":{"state":"active","silencedBy":[]}}])");
    }
    if (r.method == "POST" && r.path() == "/api/v2/silences") {
      return FakeReply::json(200, R"({"silenceID":"fake-1"})");
    }
    // Any other GET is taken as a question about one silence, which is always active here; the
    // remaining requests, such as the DELETE, succeed with an empty body.
    if (r.method == "GET") return FakeReply::json(200, R"({"status":{"state":"active"}})");
    return FakeReply::json(200, "");
  }

  std::size_t requests(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    // Adds 1 for each request that matches in both method and path, counted since the start of the
    // test or the last am_.clear().
    for (const auto& r : am_.requests()) n += r.method == method && r.path() == path;
    return n;
  }

  // Replaces the whole set, so answers from an earlier call do not linger; an empty map brings
  // back the normal behaviour.
  void answerWith(std::map<std::string, FakeReply> overrides) {
    std::lock_guard lock(mutex_);
    overrides_ = std::move(overrides);
  }

  std::mutex mutex_;  // guards overrides_, read by the stand-in's threads
  // Answers by "METHOD /path" that replace the normal ones.
  std::map<std::string, FakeReply> overrides_;
  // Declared after mutex_ and overrides_, which answer() uses on the server's threads, so within
  // this class it is destroyed before them.
  FakeServer am_;
};

TEST_F(SilenceFailureTest, AlertmanagerFailuresLeaveTheIncidentAsItWas) {
  std::string alertId = event("fp-db1", {{"alertname", "DiskFull"}});
  json::object before = stored(alertId);
  const std::vector<std::string> kindsBefore = timelineKinds(alertId);
  struct Case {
    std::string name;
    std::string call;  // "METHOD /path" whose answer is replaced
    FakeReply reply;
    int status;
    std::string error;  // prefix
  };
  // An empty list is a valid answer, so it is a 409 about changed coverage (1 claimed, 0 found)
  // while unreadable lists give a 502. The redirect must be reported and not followed: following
  // it to port 1 would give a connection error instead of "HTTP 307".
  const Case cases[] = {
      {"list not JSON", "GET /api/v2/alerts", FakeReply::json(200, "{\"oops\""), 502,
       "некорректный ответ Alertmanager: "},
      {"list of the wrong shape", "GET /api/v2/alerts", FakeReply::json(200, R"({"alerts":[]})"),
       502, "некорректный ответ Alertmanager: "},
      {"list gone", "GET /api/v2/alerts", FakeReply::json(200, "[]"), 409,
       "Охват изменился: было 1, стало 0. Повторите preview"},
      {"list refused", "GET /api/v2/alerts", FakeReply::json(503, "overloaded"), 502,
       "Alertmanager вернул HTTP 503: overloaded"},
      {"creation refused", "POST /api/v2/silences", FakeReply::json(500, "nope"), 502,
       "Alertmanager вернул HTTP 500: nope"},
      {"creation redirected", "POST /api/v2/silences",
       FakeReply{.status = 307, .headers = {{"Location", "http://127.0.0.1:1/api/v2/silences"}}},
       502, "Alertmanager вернул HTTP 307"},
      {"creation without id", "POST /api/v2/silences", FakeReply::json(200, "{}"), 502,
       "Alertmanager не вернул silenceID"},
      {"connection dropped", "POST /api/v2/silences", FakeReply{.action = FakeReply::Action::Close},
       502, "Alertmanager недоступен: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith({{c.call, c.reply}});
    // The same client id is used for every case. Nothing is saved on failure, so no attempt is
    // mistaken for a repeat of an earlier one.
    auto r = create(alertId, responder_, request(1));
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only the beginning is compared, because some messages end with the detail of a parser or
    // network error.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(stored(alertId), before);
  }
  EXPECT_EQ(timelineKinds(alertId), kindsBefore);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE target = $1", alertId), 0);

  // The preview and the withdrawal answer the same way.
  answerWith({{"GET /api/v2/alerts", FakeReply{.action = FakeReply::Action::Close}}});
  auto previewed = preview(alertId, responder_);
  EXPECT_EQ(previewed.status, 502);
  EXPECT_TRUE(previewed.error().starts_with("Alertmanager недоступен: ")) << previewed.error();
  answerWith({});
  expect(201, create(alertId, responder_, request(1)));
  json::object silenced = stored(alertId);
  // When the Alertmanager refuses the withdrawal, the silence still mutes the alert there. The
  // incident must therefore stay snoozed with an active silence, or it would claim to page when
  // the source does not.
  answerWith({{"DELETE /api/v2/silence/fake-1", FakeReply::json(500, "busy")}});
  auto cancelled = cancel(alertId, responder_);
  EXPECT_EQ(cancelled.status, 502);
  EXPECT_EQ(cancelled.error(), "Alertmanager вернул HTTP 500: busy");
  EXPECT_EQ(stored(alertId), silenced);
}

TEST_F(SilenceFailureTest, ASilenceWhoseLocalSaveFailsIsWithdrawn) {
  std::string alertId = event("fp-db1", {{"alertname", "DiskFull"}});
  // The database refuses the record of the new silence, after the
  // Alertmanager has made it.
  sql(R"sql(
CREATE FUNCTION refuse_silence_note() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.kind = 'source_silence_created' THEN RAISE EXCEPTION 'disk full'; END IF;
  RETURN NEW;
END $$)sql");
  // The trigger raises an error for the note of a new silence and lets every other timeline row
  // through. The failure thus falls into the local save, after the remote call has succeeded, and
  // rolls back the changes saved with it.
  sql("CREATE TRIGGER refuse_silence_note BEFORE INSERT ON timeline FOR EACH ROW "
      "EXECUTE FUNCTION refuse_silence_note()");
  json::object before = stored(alertId);

  auto r = create(alertId, responder_, request(1));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(requests("POST", "/api/v2/silences"), 1u);
  // The app undoes its remote silence with one DELETE. Without it the Alertmanager would mute an
  // alert whose incident here knows of no silence and so would never withdraw it.
  EXPECT_EQ(requests("DELETE", "/api/v2/silence/fake-1"), 1u);
  EXPECT_EQ(stored(alertId), before);
}

TEST_F(SilenceFailureTest, ChecksKeepFailuresOnTheSilenceAndRetry) {
  std::string alertId = event("fp-db1", {{"alertname", "DiskFull"}});
  expect(201, create(alertId, responder_, request(1)));

  answerWith({{"GET /api/v2/silence/fake-1", FakeReply{.action = FakeReply::Action::Close}}});
  checkNow(alertId);
  json::object failed = stored(alertId);
  json::object silence = failed.at("source_silence").as_object();
  EXPECT_EQ(str(silence.at("state")), "active");
  EXPECT_EQ(str(failed.at("state")), "snoozed");
  // Still the revision made by the creation. A failed check is noted on the silence alone, so
  // nobody is paged and the pause goes on.
  EXPECT_EQ(failed.at("revision").as_int64(), 2);
  EXPECT_TRUE(str(silence.at("last_error")).starts_with("Alertmanager недоступен: "))
      << silence.at("last_error");
  // A failed check waits 60 seconds, twice the interval after a successful one, counted from the
  // time of the attempt.
  EXPECT_EQ(*parseTime(silence.at("check_after").as_string()) -
                *parseTime(silence.at("last_checked_at").as_string()),
            60s);

  // A malformed answer about the silence never passes for its end.
  answerWith({{"GET /api/v2/silence/fake-1", FakeReply::json(200, "{}")}});
  checkNow(alertId);
  EXPECT_EQ(str(silenceOf(alertId).at("state")), "active");
  EXPECT_TRUE(str(silenceOf(alertId).at("last_error")).starts_with("некорректный ответ"));

  // Credentials that no longer open are kept as the check's error too.
  answerWith({});
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"token", "t"}}));
  // Puts one more byte in front of the stored secret, so its first byte no longer names a format
  // the app knows. The check then fails before any request can be sent, and the message is kept
  // like a network error.
  sql("UPDATE sources SET connector_secret = '\\x03'::bytea || connector_secret WHERE id = $1",
      sourceId_);
  checkNow(alertId);
  EXPECT_EQ(str(silenceOf(alertId).at("last_error")), "неизвестный формат секрета интеграции");
  EXPECT_EQ(preview(alertId, responder_).status, 409);
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "none"}}));

  // Withdrawn here while the Alertmanager is away: one attempt per cycle,
  // each one recorded, and the next cycle tries again.
  event("fp-db1", {{"alertname", "DiskFull"}}, "resolved");
  answerWith({{"DELETE /api/v2/silence/fake-1", FakeReply{.action = FakeReply::Action::Close}}});
  // Forgets the earlier requests so that the DELETEs are counted from here: 1 after the failed
  // cycle, 2 after the next.
  am_.clear();
  server_->app().runWorkerCycle(Context().withTimeout(45s));
  EXPECT_EQ(requests("DELETE", "/api/v2/silence/fake-1"), 1u);
  EXPECT_EQ(str(silenceOf(alertId).at("state")), "cancel_pending");
  EXPECT_TRUE(str(silenceOf(alertId).at("last_error")).starts_with("Alertmanager недоступен: "));
  answerWith({});
  // Run straight after the failure and without moving check_after: a pending withdrawal is retried
  // at the next cycle and does not wait out the 60 seconds. Success also removes the error left by
  // the earlier attempts.
  server_->app().runWorkerCycle(Context().withTimeout(45s));
  EXPECT_EQ(requests("DELETE", "/api/v2/silence/fake-1"), 2u);
  EXPECT_EQ(str(silenceOf(alertId).at("state")), "cancelled");
  EXPECT_FALSE(silenceOf(alertId).contains("last_error"));
}

// The Alertmanager is asked with no transaction or row lock open: whoever
// acts on the alert meanwhile is answered at once, and what was checked
// before the call is checked again when its outcome is recorded. Requests
// of this fixture wait for a lock a fraction of a second at most, so that a
// wait behind an Alertmanager call would show as a 503 rather than a delay.
class SilenceWithoutLocksTest : public SilenceFailureTest {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    // Appended with "&", so the database URL must already have a query part.
    startWithDevices([](Config& c) { c.databaseURL += "&pool_lock_timeout=300ms"; });
    am_.setHandler([this](const FakeRequest& r) {
      const std::string call = r.method + " " + r.path();
      // Silences are numbered in the order their requests arrive.
      const int silence = call == "POST /api/v2/silences" ? ++silences_ : 0;
      bool hold = false;
      {
        std::lock_guard lock(mutex_);
        // Only the first matching call is held; holding_ stays set, so the next one passes.
        // Testing and setting it under one lock also ensures that arrived_ is fulfilled once,
        // since a second set_value() would throw.
        hold = call == held_ && !holding_;
        if (hold) holding_ = true;
      }
      if (hold) {
        arrived_.set_value();
        released_.wait_for(20s);
      }
      // Creations are answered here and not by answer(), so an override for "POST
      // /api/v2/silences" has no effect in this fixture.
      if (silence > 0) {
        return FakeReply::json(200, R"({"silenceID":"fake-)" + std::to_string(silence) + "\"}");
      }
      return answer(r);
    });
    expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "none"}}));
  }

  // The first call `call` ("METHOD /path") is held until release().
  void hold(const std::string& call) {
    // Set it before starting the thread that makes the call; a request that arrives earlier is not
    // held. One call can be held per test, because the promises work once.
    std::lock_guard lock(mutex_);
    held_ = call;
  }
  void awaitHeld() { ASSERT_EQ(arrived.wait_for(20s), std::future_status::ready); }
  void release() { release_.set_value(); }

  HttpResponse acknowledge(const std::string& alertId) {
    return call("POST", "/v1/alerts/" + alertId + "/actions", responder_.token,
                body(json::object{{"action", "ack"}}));
  }

  std::string held_;
  bool holding_ = false;
  std::atomic<int> silences_{0};
  std::promise<void> arrived_;
  // A promise hands out its future once, so both futures are taken here, after the promise each
  // belongs to has been initialised. The release is a shared future so that it can be waited on
  // from any server thread.
  std::future<void> arrived = arrived_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(SilenceWithoutLocksTest, AnAcknowledgementDuringASlowCheckIsAnsweredAtOnce) {
  Labels critical = kDiskLabels;
  critical["severity"] = "critical";
  std::string alertId = event("fp-db1", kDiskLabels);
  expect(201, create(alertId, responder_, request(1)));
  // A higher severity ends the silence here; the next check withdraws it at
  // the Alertmanager, which takes its time answering.
  event("fp-db1", critical);
  hold("DELETE /api/v2/silence/fake-1");
  // The worker cycle blocks inside the held DELETE, so it needs a thread of its own while this one
  // plays the responder.
  std::thread check([&] { server_->app().runWorkerCycle(Context().withTimeout(45s)); });
  awaitHeld();

  // Made while the DELETE is still open. If the check held the row lock, this would give up after
  // 300 ms with a 503. The release and the join come before any check of the result, so the thread
  // has ended whatever the outcome.
  HttpResponse acked = acknowledge(alertId);
  release();
  check.join();
  EXPECT_EQ(acked.status, 200) << acked.body;
  json::object after = stored(alertId);
  // Both changes survive: recording the withdrawal must not write back the incident as it was read
  // before the call, which would undo the acknowledgement.
  EXPECT_EQ(str(after.at("state")), "acknowledged");
  EXPECT_EQ(str(after.at("source_silence").at("state")), "cancelled");
}

// A check holds its alert by a lease while it waits: a second worker's pass
// meanwhile passes the alert over instead of asking the Alertmanager twice.
TEST_F(SilenceWithoutLocksTest, TwoWorkersNeverCheckOneAlertAtOnce) {
  std::string alertId = event("fp-db1", kDiskLabels);
  expect(201, create(alertId, responder_, request(1)));
  // The same update as in checkNow(), but without its worker cycle, which here has to run in two
  // workers at the same time.
  sql("UPDATE alerts SET data = jsonb_set(data, '{source_silence,check_after}', "
      "to_jsonb('2000-01-01T00:00:00Z'::text)) WHERE id = $1",
      alertId);
  // A second process on the same database, with a worker of its own.
  TestApp second([&](Config& c) {
    c.databaseURL = server_->database().url();
    c.integrationSecretKey = kIntegrationKey;
  });
  hold("GET /api/v2/silence/fake-1");
  std::thread first([&] { server_->app().runWorkerCycle(Context().withTimeout(45s)); });
  awaitHeld();
  // Runs to its end while the first worker is still waiting. A second GET would not be held and
  // would be counted, so the total of 1 shows that this worker left the alert alone.
  second.app().runWorkerCycle(Context().withTimeout(45s));
  EXPECT_EQ(requests("GET", "/api/v2/silence/fake-1"), 1u);
  release();
  first.join();
  EXPECT_EQ(requests("GET", "/api/v2/silence/fake-1"), 1u);
  EXPECT_EQ(str(silenceOf(alertId).at("state")), "active");
  // The lease is given up once the check is recorded; a leftover one could keep later checks from
  // the alert.
  EXPECT_EQ(count("SELECT count(*) FROM silence_check_leases WHERE alert_id = $1", alertId), 0);
}

TEST_F(SilenceWithoutLocksTest, ASecondSilenceMadeMeanwhileWinsAndOursIsWithdrawn) {
  std::string alertId = event("fp-db1", kDiskLabels);
  hold("POST /api/v2/silences");
  HttpResponse first;
  // Writes to `first` from the other thread. It is read only after join(), so it needs no lock.
  std::thread slow([&] { first = create(alertId, responder_, request(1, "req-slow")); });
  awaitHeld();
  // Meanwhile another request silences the alert (its silence is fake-2).
  HttpResponse second = create(alertId, admin_, request(1, "req-quick"));
  release();
  slow.join();
  EXPECT_EQ(second.status, 201) << second.body;
  // When the slow creation was first checked, the alert had no silence. The check is repeated
  // after the Alertmanager answers and now finds the quick one, so the slow request loses although
  // its own remote call succeeded.
  EXPECT_EQ(first.status, 409) << first.body;
  EXPECT_EQ(first.error(), "Для алерта уже действует silence в Alertmanager");
  EXPECT_EQ(str(silenceOf(alertId).at("remote_id")), "fake-2");
  // The loser withdraws the silence it made itself, fake-1. Withdrawing fake-2 would end the
  // silence the incident now relies on.
  EXPECT_EQ(requests("DELETE", "/api/v2/silence/fake-1"), 1u);
  EXPECT_EQ(requests("DELETE", "/api/v2/silence/fake-2"), 0u);
}

TEST_F(SilenceWithoutLocksTest, AnAlertThatMovedMeanwhileIsNotSilenced) {
  std::string alertId = event("fp-db1", kDiskLabels);
  json::object before = stored(alertId);
  hold("POST /api/v2/silences");
  HttpResponse slow;
  std::thread creating([&] { slow = create(alertId, responder_, request(1)); });
  awaitHeld();
  // Same fingerprint and labels, so the incident stays the same but its revision goes up by one.
  // The request named no revision; the app has to compare with the one it read before calling the
  // Alertmanager.
  event("fp-db1", kDiskLabels);  // the problem repeats while the silence is made
  release();
  creating.join();
  EXPECT_EQ(slow.status, 409) << slow.body;
  EXPECT_EQ(slow.error(), "Алерт изменился. Обновите карточку");
  EXPECT_EQ(requests("DELETE", "/api/v2/silence/fake-1"), 1u);
  json::object after = stored(alertId);
  EXPECT_FALSE(after.contains("source_silence"));
  // The one step comes from the repeated event. The refused creation adds none and leaves no trace
  // of a silence on the incident.
  EXPECT_EQ(after.at("revision").as_int64(), before.at("revision").as_int64() + 1);
}

}  // namespace
}  // namespace ravenly::testing_connectors
