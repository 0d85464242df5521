// Event acceptance end to end, over HTTP against the real App and database:
// the lifecycle of a problem (new, update, stale, reopen, resolve), severity
// upgrades, idempotency keys, source tokens and kinds, refused bodies that
// leave nothing behind, the pages written for every change, the source test,
// and the per-source lock.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/alerts/alert.h"
#include "core/clock.h"
#include "core/ids.h"
#include "core/json.h"
#include "db/transaction.h"
#include "support/api.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
using test::expect;
using test::HttpResponse;
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

// The three refusal texts are spelled out here, not shared with the application, so rewording one
// there fails the tests that compare it.
constexpr const char* kInvalidToken = "Invalid source token";
constexpr const char* kKindMismatch = "Source type does not match endpoint";
constexpr const char* kNoAlerts = "Expected at least one alert";

// A generic event body.
std::string generic(json::object fields) {
  // The defaults tie tests together: bodies built from `generic({})` share the fingerprint
  // `disk-db1`, so two posts from one source are about the same problem. A test that wants a
  // separate alert has to pass its own fingerprint. A field that is present but blank, such as a
  // title of three spaces, is kept and sent as it is.
  if (!fields.contains("title")) fields["title"] = "Disk full on db1";
  if (!fields.contains("fingerprint")) fields["fingerprint"] = "disk-db1";
  return json::serialize(fields);
}

// Whole minutes, so that quiet hours written as "H:MM" end on an exact instant.
Time wholeMinute(Time t) { return std::chrono::floor<std::chrono::minutes>(t); }

// `id` is used in SQL and in `/v1/sources/...` paths, while `token` is what a sender presents with
// an event.
struct SourceToken {
  std::string id;
  std::string token;
};

// One answered event.
struct Answer {
  std::string alertId;
  // Zero stands for an answer that was not filled in, since new alerts in these tests start at
  // revision 1. The concurrent test relies on this when one of its requests fails.
  std::int64_t revision = 0;
  bool deduplicated = false;
  std::string state;
};

// Fixture for one application with its installation, admin and database. Tests act through HTTP,
// then read the tables directly to see what was stored. The clock stands still during a test
// because nothing here advances it, which is why times such as `created_at` can be compared with
// `now()` for equality instead of within a tolerance.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to stay first: without a database the rest of the setup cannot run. The derived fixture
    // checks `IsSkipped()` after calling this method for the same reason.
    RAVENLY_REQUIRE_DATABASE();
    server_ = std::make_unique<TestApp>(nullptr, nullptr, &clock_);
    auto client = server_->client();
    auto installation = test::setUpInstallation(client);
    admin_ = installation.token;
    adminId_ = installation.userId;
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    // Runs on the server's own pool but outside any request, so it reads what requests have
    // committed, and its own changes bypass the application: they write no timeline entry and do
    // not move an alert's revision.
    return server_->pool().exec(Context(), query, args...);
  }
  std::int64_t count(const std::string& table) {
    // The argument is pasted after FROM, so it may carry a condition as well as a table name, as
    // in `count("deliveries WHERE revision = 1")`. Nothing is escaped, so pass only text written
    // in the test and use `sql` with `$1` for values.
    return sql("SELECT count(*) FROM " + table).int64(0, 0);
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& payload = {}) {
    Headers headers;
    // An empty token sends no Authorization header at all, which is how a test makes an anonymous
    // call.
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return server_->client().request(method, target, payload, headers);
  }

  SourceToken source(const std::string& name, const std::string& kind) {
    // Created through the API, because the token is taken from the creation answer. A status other
    // than 201 is reported by `expect`.
    auto created = expect(201, call("POST", "/v1/sources", admin_,
                                    json::serialize(json::object{{"name", name}, {"kind", kind}})))
                       .json();
    return {str(created.at("source").at("id")), str(created.at("token"))};
  }

  // A member with `role` made through the API: {user id, session token}.
  std::pair<std::string, std::string> member(const std::string& role) {
    auto client = server_->client();
    test::Member made = test::addMember(client, admin_, {.role = role});
    return {made.id, made.token};
  }

  HttpResponse postEvent(const std::string& token, const std::string& body, Headers headers = {}) {
    // Replaces any Authorization header the caller passed. Tests that need a bare or misspelt
    // header therefore post through the client directly.
    headers["Authorization"] = "Bearer " + token;
    return server_->client().post("/v1/events", body, headers);
  }
  HttpResponse integrate(const std::string& kind, const std::string& token, const std::string& body,
                         const Headers& headers = {}) {
    // The token travels in the path here and no Authorization header is added, unlike in
    // `postEvent`.
    return server_->client().post("/v1/integrations/" + kind + "/" + token, body, headers);
  }

  static std::vector<Answer> answers(const HttpResponse& r) {
    if (r.status != 202) {
      ADD_FAILURE() << "expected 202, got " << r.status << ": " << r.body;
      // ASSERT macros need a function returning void, so this one records the failure and then
      // throws to stop the test at the first unexpected refusal. On a thread of its own the
      // exception would end the whole process, so check the status before calling it there.
      throw std::runtime_error("unexpected status");
    }
    json::value out = r.json();
    std::vector<Answer> list;
    for (const auto& e : out.at("events").as_array()) {
      list.push_back({str(e.at("alert_id")), e.at("revision").as_int64(),
                      e.at("deduplicated").as_bool(), str(e.at("state"))});
    }
    // The `accepted` number has to agree with the length of the list, replayed and ignored events
    // included.
    EXPECT_EQ(out.at("accepted").as_int64(), static_cast<std::int64_t>(list.size()));
    return list;
  }
  Answer one(const HttpResponse& r) {
    auto list = answers(r);
    EXPECT_EQ(list.size(), 1u);
    // `at` throws on an empty list, so a wrong answer ends the test here instead of reading past
    // the end.
    return list.at(0);
  }

  Alert stored(const std::string& alertId) {
    // Decodes the JSON document in `data`. The `state` and `revision` columns are kept beside it
    // and have to be queried separately.
    return decodeAlert(sql("SELECT data FROM alerts WHERE id = $1", alertId).json(0, 0));
  }
  // Timeline kinds of the alert, oldest first, without the delivery entries.
  std::vector<std::string> kinds(const std::string& alertId) {
    // Entries of kind `queued` are left out because they are written even when no device is
    // registered, and would clutter the lists of lifecycle steps that tests compare.
    auto rows = sql(
        "SELECT kind FROM timeline WHERE alert_id = $1 AND kind <> 'queued' ORDER BY id", alertId);
    std::vector<std::string> out;
    for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.text(i, 0));
    return out;
  }
  // Changes an open alert the way a person or a silence would have.
  void patch(const std::string& alertId, const std::string& fields) {
    // `||` replaces just the top-level keys given and leaves the others. The state exists both in
    // the document and in its own column, so both are changed together; `coalesce` keeps the
    // column when the patch has no `state`. The revision stays put, so the next event on an alert
    // at revision 1 still answers 2.
    sql("UPDATE alerts SET data = data || $2::jsonb, state = coalesce($2::jsonb->>'state', state) "
        "WHERE id = $1",
        alertId, fields);
  }

  // Hides `ravenly::now()` inside the fixture, so tests get the standing clock. The initialiser of
  // `clock_` below has to name `ravenly::now()` in full; a plain `now()` there would read the
  // clock before it exists.
  Time now() const { return clock_.now(); }

  // Declared before the server, which reads it.
  ManualClock clock_{wholeMinute(ravenly::now())};
  std::unique_ptr<TestApp> server_;
  std::string admin_;
  std::string adminId_;
};

// The four starts and ends decide the outcome. With the clock at 10:00 the problem starts at 09:00
// and ends at 09:30. A repeat that still says 09:00 belongs to the finished lifecycle, while one
// that says 09:55 starts after both the old start and the old end and opens a new alert.
TEST_F(IntakeTest, AProblemIsOpenedDeduplicatedResolvedAndThenIgnoredOrOpenedAgain) {
  SourceToken src = source("Prometheus", "generic");
  std::string start = formatTime(now() - 1h);
  Answer first = one(postEvent(src.token, generic({{"starts_at", start}})));
  EXPECT_TRUE(std::regex_match(first.alertId, std::regex("alt_[0-9a-f]{36}"))) << first.alertId;
  EXPECT_EQ(first.revision, 1);
  EXPECT_FALSE(first.deduplicated);
  EXPECT_EQ(first.state, "firing");
  // Accepting an event also stamps the source's `last_seen`; the test of refused bodies checks the
  // opposite.
  EXPECT_FALSE(sql("SELECT last_seen FROM sources WHERE id = $1", src.id).isNull(0, 0));

  Answer second = one(postEvent(src.token, generic({{"starts_at", start}})));
  EXPECT_EQ(second.alertId, first.alertId);
  // The repeat has no event id in common with the first event, so it updates the alert and takes
  // the next revision. The timeline nevertheless calls this kind of update `deduplicated`, which
  // is not the same thing as the flag in the answer.
  EXPECT_EQ(second.revision, 2);
  EXPECT_FALSE(second.deduplicated) << "only a replayed event id is a deduplicated answer";
  Alert alert = stored(first.alertId);
  EXPECT_EQ(alert.count, 2);
  EXPECT_EQ(alert.source_id, src.id);
  EXPECT_EQ(alert.source_name, "Prometheus");
  EXPECT_EQ(alert.fingerprint, "disk-db1");
  EXPECT_EQ(formatTime(alert.starts_at), start);
  EXPECT_EQ(alert.created_at, now());
  EXPECT_EQ(kinds(first.alertId), (std::vector<std::string>{"accepted", "deduplicated"}));
  auto entry =
      sql("SELECT actor, detail, revision FROM timeline WHERE alert_id = $1 AND kind = "
          "'deduplicated'",
          first.alertId);
  EXPECT_EQ(entry.text(0, 0), "Prometheus");
  EXPECT_EQ(entry.text(0, 1), "firing");
  EXPECT_EQ(entry.int64(0, 2), 2);

  Time endedAt = now() - 30min;
  Answer resolved = one(postEvent(
      src.token,
      generic({{"status", "resolved"}, {"starts_at", start}, {"ends_at", formatTime(endedAt)}})));
  EXPECT_EQ(resolved.alertId, first.alertId);
  EXPECT_EQ(resolved.state, "resolved");
  EXPECT_EQ(resolved.revision, 3);
  alert = stored(first.alertId);
  // The end sent by the source is kept as the resolution time, not the time at which the event
  // arrived.
  EXPECT_EQ(alert.resolved_at, endedAt);
  EXPECT_EQ(alert.resolution_origin, "source");
  // The column has to follow the document, because queries filter on it without opening the JSON.
  EXPECT_EQ(sql("SELECT state, revision FROM alerts WHERE id = $1", first.alertId).text(0, 0),
            "resolved");

  // A late repeat of the same lifecycle is only recorded on the old alert.
  Answer stale = one(postEvent(src.token, generic({{"starts_at", start}})));
  EXPECT_EQ(stale.alertId, first.alertId);
  EXPECT_EQ(stale.revision, 3);
  EXPECT_EQ(stale.state, "resolved");
  EXPECT_FALSE(stale.deduplicated);
  // The opening event, the repeat and the resolution make three. The stale fourth event raises
  // neither the count nor the revision.
  EXPECT_EQ(stored(first.alertId).count, 3);
  auto ignored =
      sql("SELECT actor, detail, revision FROM timeline WHERE alert_id = $1 AND kind = 'ignored'",
          first.alertId);
  ASSERT_EQ(ignored.rows(), 1);
  EXPECT_EQ(ignored.text(0, 0), "source");
  EXPECT_EQ(ignored.text(0, 1), "Stale event predates current lifecycle");
  // The entry carries the revision the alert already had, since ignoring an event does not make a
  // new one.
  EXPECT_EQ(ignored.int64(0, 2), 3);

  // A later start is a new lifecycle: a new alert, the old one left as it was.
  Answer next = one(postEvent(src.token, generic({{"starts_at", formatTime(now() - 5min)}})));
  EXPECT_NE(next.alertId, first.alertId);
  EXPECT_EQ(next.revision, 1);
  EXPECT_EQ(next.state, "firing");
  EXPECT_EQ(count("alerts"), 2);
  EXPECT_EQ(kinds(first.alertId),
            (std::vector<std::string>{"accepted", "deduplicated", "resolved", "ignored"}));
}

TEST_F(IntakeTest, AnAlertClosedByAPersonIsReopenedByTheSameProblem) {
  SourceToken src = source("Prometheus", "generic");
  Answer first = one(postEvent(src.token, generic({})));
  // The raw string pieces leave a JSON quote open on each side of `formatTime`, so the joined text
  // is valid JSON. The acknowledgement is planted so that reopening has something to clear; no
  // user `usr_gone` is created here.
  patch(first.alertId, R"({"state":"resolved","resolution_origin":"operator","resolved_at":")" +
                           formatTime(now()) + R"(","acked_by":"usr_gone","acked_name":"Gone"})");
  Answer reopened = one(postEvent(src.token, generic({})));
  EXPECT_EQ(reopened.alertId, first.alertId);
  // `patch` left the stored revision at 1, so reopening is the second change. Contrast this with
  // the first test, where the resolution came from the source and a repeat with the same explicit
  // start was ignored: here the origin is `operator`, the events name no start, and the same alert
  // fires again.
  EXPECT_EQ(reopened.revision, 2);
  EXPECT_EQ(reopened.state, "firing");
  Alert alert = stored(first.alertId);
  EXPECT_FALSE(alert.resolved_at);
  EXPECT_EQ(alert.resolution_origin, "");
  EXPECT_EQ(alert.acked_by, "");
  EXPECT_EQ(kinds(first.alertId), (std::vector<std::string>{"accepted", "reopened"}));
  EXPECT_EQ(count("alerts"), 1);
}

TEST_F(IntakeTest, ResolutionTimesAndTheErasedDescription) {
  SourceToken src = source("Prometheus", "generic");
  struct Case {
    const char* fingerprint;
    std::optional<Time> endsAt;
    bool open;  // an alert fires first; otherwise the resolving event comes alone
    Time resolvedAt;
  } cases[] = {
      {"ended-an-hour-ago", now() - 1h, true, now() - 1h},
      {"ends-in-an-hour", now() + 1h, true, now()},
      {"no-end", std::nullopt, true, now()},
      {"resolved-without-alert", now() - 10min, false, now() - 10min},
  };
  // The cases share a source and a database, so their separate fingerprints are what keeps them
  // from updating one another's alerts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    json::object fields{{"fingerprint", c.fingerprint}, {"starts_at", formatTime(now() - 2h)}};
    if (c.open) one(postEvent(src.token, generic(fields)));
    // `generic` works on a copy, so the same object can be sent again with `status` added.
    // Fingerprint and start stay equal, which makes the event land on the alert just opened.
    fields["status"] = "resolved";
    if (c.endsAt) fields["ends_at"] = formatTime(*c.endsAt);
    Answer r = one(postEvent(src.token, generic(fields)));
    EXPECT_EQ(r.state, "resolved");
    // Opening and resolving make two revisions and a count of two; a resolution that arrives alone
    // makes one of each.
    EXPECT_EQ(r.revision, c.open ? 2 : 1);
    Alert alert = stored(r.alertId);
    EXPECT_EQ(alert.resolved_at, c.resolvedAt);
    EXPECT_EQ(alert.count, c.open ? 2 : 1);
    EXPECT_EQ(kinds(r.alertId).back(), "resolved");
  }

  // Merged into the existing settings, so the other ones stay. It must be in place before the
  // resolving event, since that is when the description is erased.
  sql("UPDATE workspaces SET settings = settings || '{\"erase_description_on_resolve\":true}'");
  json::object fields{{"fingerprint", "erased"}, {"description", "customer 42 card declined"}};
  Answer open = one(postEvent(src.token, generic(fields)));
  EXPECT_EQ(stored(open.alertId).description, "customer 42 card declined");
  fields["status"] = "resolved";
  // The resolving event carries the description again, so the empty result shows that its own text
  // is dropped as well as the text already stored.
  one(postEvent(src.token, generic(fields)));
  EXPECT_EQ(stored(open.alertId).description, "");
  EXPECT_EQ(sql("SELECT data->>'description' FROM alerts WHERE id = $1", open.alertId).text(0, 0),
            "");
}

TEST_F(IntakeTest, AHigherSeverityPagesAgainALowerOneOnlyUpdates) {
  SourceToken src = source("Prometheus", "generic");
  Answer warning = one(postEvent(src.token, generic({{"severity", "warning"}})));
  // Written straight into the database, so the acknowledgement appears in no timeline entry and
  // takes no revision. That is why the upgrade below is revision 2 and the final list holds three
  // kinds.
  patch(warning.alertId, R"({"state":"acknowledged","acked_at":")" + formatTime(now()) +
                             R"(","acked_by":")" + adminId_ + R"(","acked_name":"Admin"})");
  Answer upgraded = one(postEvent(src.token, generic({{"severity", "critical"}})));
  // The rise from warning to critical undoes the acknowledgement, as the person had acknowledged
  // the lesser problem.
  EXPECT_EQ(upgraded.state, "firing");
  EXPECT_EQ(upgraded.revision, 2);
  Alert alert = stored(warning.alertId);
  EXPECT_FALSE(alert.acked_at);
  EXPECT_EQ(alert.acked_by, "");
  EXPECT_EQ(alert.severity, "critical");

  patch(warning.alertId, R"({"state":"acknowledged","acked_by":")" + adminId_ + R"("})");
  Answer lower = one(postEvent(src.token, generic({{"severity", "warning"}})));
  // The lower severity is stored, but the acknowledgement survives and the timeline records an
  // ordinary update.
  EXPECT_EQ(lower.state, "acknowledged");
  EXPECT_EQ(stored(warning.alertId).severity, "warning");
  EXPECT_EQ(kinds(warning.alertId),
            (std::vector<std::string>{"accepted", "severity_upgraded", "deduplicated"}));
}

TEST_F(IntakeTest, IdempotencyKeysOnSingleEventsAndBatches) {
  SourceToken src = source("Alertmanager", "alertmanager");
  Headers key{{"Idempotency-Key", "delivery-1"}};
  Answer first = one(postEvent(src.token, generic({}), key));
  // The changed title shows that the key alone decides. The body of a replay is not merged into
  // the alert: the count stays 1 and the first title stays, and the answer repeats the alert and
  // revision of the first delivery.
  Answer replay = one(postEvent(src.token, generic({{"title", "Different text"}}), key));
  EXPECT_EQ(replay.alertId, first.alertId);
  EXPECT_EQ(replay.revision, first.revision);
  EXPECT_TRUE(replay.deduplicated);
  EXPECT_FALSE(first.deduplicated);
  EXPECT_EQ(stored(first.alertId).count, 1);
  EXPECT_EQ(stored(first.alertId).title, "Disk full on db1");
  EXPECT_EQ(
      sql("SELECT alert_id FROM events WHERE source_id = $1 AND event_id = 'delivery-1'", src.id)
          .text(0, 0),
      first.alertId);

  // The sender's own event id works the same without a key.
  Answer own = one(postEvent(src.token, generic({{"event_id", "e-7"}, {"fingerprint", "other"}})));
  // The fingerprint `other` keeps this alert apart from the one above, so its count of 1 is not
  // mixed up with earlier events.
  EXPECT_TRUE(one(postEvent(src.token, generic({{"event_id", "e-7"}, {"fingerprint", "other"}})))
                  .deduplicated);
  EXPECT_EQ(stored(own.alertId).count, 1);

  // One key over a webhook of three alerts: three event ids derived from it.
  std::string webhook = R"({"status":"firing","groupKey":"g","alerts":[
      {"status":"firing","labels":{"alertname":"A","instance":"1"},"startsAt":"2026-01-01T00:00:00Z"},
      {"status":"firing","labels":{"alertname":"B","instance":"2"},"startsAt":"2026-01-01T00:00:00Z"},
      {"status":"firing","labels":{"alertname":"C","instance":"3"},"startsAt":"2026-01-01T00:00:00Z"}]})";
  Headers batchKey{{"Idempotency-Key", "group-flush-9"}};
  // The elements have no fingerprint and share status and start, so just their labels tell them
  // apart. Each still needs an event id of its own; with the bare key for all three, the second
  // and third would look like replays of the first.
  auto batch = answers(integrate("alertmanager", src.token, webhook, batchKey));
  ASSERT_EQ(batch.size(), 3u);
  auto ids = sql("SELECT event_id FROM events WHERE event_id LIKE 'group-flush-9%' ORDER BY 1");
  ASSERT_EQ(ids.rows(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(ids.text(i, 0), std::regex("group-flush-9:[0-9a-f]{24}")));
  }
  auto again = answers(integrate("alertmanager", src.token, webhook, batchKey));
  // Answers come in the order of the body, so the same index means the same element in both
  // deliveries. Revision 1 shows that the replay changed no alert.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again[i].alertId, batch[i].alertId);
    EXPECT_EQ(again[i].revision, 1);
    EXPECT_TRUE(again[i].deduplicated);
  }
  // One alert for `disk-db1`, one for `other` and three from the webhook; the replays added none.
  EXPECT_EQ(count("alerts"), 5);

  // A recorded event whose alert is gone counts as new, and the record
  // follows the new alert.
  sql("DELETE FROM alerts WHERE id = $1", first.alertId);
  // The event record outlives the alert it points to. If it were trusted by itself, the sender
  // would be told about an alert that no longer exists and the problem would stay unseen.
  Answer afterDelete = one(postEvent(src.token, generic({}), key));
  EXPECT_FALSE(afterDelete.deduplicated);
  EXPECT_NE(afterDelete.alertId, first.alertId);
  EXPECT_EQ(sql("SELECT alert_id FROM events WHERE event_id = 'delivery-1'").text(0, 0),
            afterDelete.alertId);
  // With the record moved to the new alert, the key protects against replays again.
  EXPECT_TRUE(one(postEvent(src.token, generic({}), key)).deduplicated);
}

TEST_F(IntakeTest, RefusedBodiesLeaveNothingBehind) {
  SourceToken src = source("Alertmanager", "alertmanager");
  SourceToken sentry = source("Sentry", "sentry");
  SourceToken zabbix = source("Zabbix", "zabbix");
  // Wraps ready-made elements in a webhook; an empty string gives an empty `alerts` list.
  auto am = [](const std::string& alerts) {
    return R"({"status":"firing","alerts":[)" + alerts + "]}";
  };
  std::string element = R"({"status":"firing","labels":{"alertname":"A"}})";
  std::string labels;
  // Labels `l0` to `l64` are 65 in all, one above the limit of 64. The comma is put before every
  // label but the first.
  for (int i = 0; i < 65; ++i) labels += (i ? "," : "") + ("\"l" + std::to_string(i) + "\":\"v\"");
  // Intake bodies may be far larger than the JSON API's.
  std::string padded = generic({});
  // Pads to 4 * 1048576 + 1 = 4194305 bytes. Trailing spaces are legal JSON, so the size is the
  // one thing wrong with this body.
  padded += std::string((4 << 20) + 1 - padded.size(), ' ');

  // An empty `message` means that the exact wording is not fixed and just the prefix `JSON ` is
  // checked. `headers` comes last with a default, so that rows without headers can leave it out.
  struct Case {
    const char* name;
    std::string kind;  // "" posts to /v1/events
    std::string token;
    std::string body;
    std::string message;
    Headers headers = {};
  } cases[] = {
      {"one byte over the limit", "", src.token, padded, "Request body exceeds 4194304 bytes"},
      {"malformed JSON", "", src.token, R"({"title":)", test::kBadJSON},
      {"empty body", "", src.token, "", test::kBadJSON},
      {"two values", "", src.token, generic({}) + generic({}), test::kOneObject},
      {"generic array", "", src.token, "[" + generic({}) + "]", ""},
      {"generic wrong type", "", src.token, R"({"title":"x","labels":[]})", ""},
      {"bad status", "", src.token, generic({{"status", "ok"}}),
       "status must be firing or resolved"},
      {"bad severity", "", src.token, generic({{"severity", "debug"}}),
       "severity must be critical, warning or info"},
      {"blank title", "", src.token, generic({{"title", "   "}}), "title is required"},
      {"65 labels", "", src.token, R"({"title":"x","labels":{)" + labels + "}}",
       "maximum 64 labels"},
      {"no alerts", "alertmanager", src.token, am(""), kNoAlerts},
      {"alerts not a list", "alertmanager", src.token, R"({"alerts":5})", ""},
      {"one bad alert of three", "alertmanager", src.token,
       am(element + R"(,{"status":"firing","labels":{}},)" + element), "title is required"},
      {"key too long",
       "alertmanager",
       src.token,
       am(element),
       "Idempotency-Key too long",
       {{"Idempotency-Key", std::string(201, 'k')}}},
      {"sentry without issue", "sentry", sentry.token, R"({"action":"created","data":{}})",
       "Sentry issue.id or event.issue_id is required"},
      {"zabbix without event id", "zabbix", zabbix.token, R"({"event_value":"1"})",
       "Zabbix event_id is required"},
  };
  // The cases run against one database and the tables are counted after the loop, so a row left by
  // any of them shows up. The case with one bad alert of three matters most: its first element is
  // valid and would have been stored if events were accepted as they were read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = c.kind.empty() ? postEvent(c.token, c.body, c.headers)
                                    : integrate(c.kind, c.token, c.body, c.headers);
    EXPECT_EQ(r.status, 400) << r.body;
    if (c.message.empty()) {
      // The JSON reader's own text, in English, shown to the sender.
      EXPECT_TRUE(std::regex_search(r.error(), std::regex("^JSON "))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.message);
    }
  }
  for (const char* table : {"alerts", "events", "timeline", "deliveries"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // A refused body does not count as a sign of life from the source either.
  EXPECT_EQ(count("sources WHERE last_seen IS NOT NULL"), 0);
}

TEST_F(IntakeTest, AFailedEventLeavesNoTraceAndTheEventsBeforeItStay) {
  // Unlike a malformed body, this one passes the checks made before acceptance and fails later,
  // while its second event is being routed. By then the first has its own committed transaction,
  // so the batch is not undone as a whole.
  SourceToken src = source("Alertmanager", "alertmanager");
  // A rule whose escalation policy record has gone: routing refuses every
  // alert it matches (only alerts of instance 2).
  sql("INSERT INTO rules (id, workspace_id, data) SELECT 'rule_broken', id, "
      "'{\"id\":\"rule_broken\",\"name\":\"Broken\",\"enabled\":true,"
      "\"match\":{\"labels\":{\"instance\":\"2\"}},\"policy_id\":\"pol_gone\"}' "
      "FROM workspaces");
  std::string webhook = R"({"status":"firing","alerts":[
      {"status":"firing","labels":{"alertname":"A","instance":"1"}},
      {"status":"firing","labels":{"alertname":"B","instance":"2"}},
      {"status":"firing","labels":{"alertname":"C","instance":"3"}}]})";
  HttpResponse r = integrate("alertmanager", src.token, webhook, {{"Idempotency-Key", "flush-1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Связанный объект не найден: policies");

  // The first event was committed before the second began; the second left
  // nothing, and the third was never tried.
  auto alerts = sql("SELECT data->'labels'->>'instance' FROM alerts");
  ASSERT_EQ(alerts.rows(), 1);
  EXPECT_EQ(alerts.text(0, 0), "1");
  EXPECT_EQ(count("events"), 1);
  // Looks for entries whose alert was rolled back, which would mean that the timeline was written
  // outside the event's transaction.
  EXPECT_EQ(count("timeline WHERE alert_id NOT IN (SELECT id FROM alerts)"), 0);
  EXPECT_EQ(count("timeline WHERE kind = 'accepted'"), 1);

  // Once the rule is fixed the same delivery goes through: the first event
  // is a replay, the others are new.
  sql("DELETE FROM rules");
  // The key must be the same as before. The ids derived from it then match, so the first element
  // is recognised and the sender can simply repeat the entire delivery after an error.
  auto retried =
      answers(integrate("alertmanager", src.token, webhook, {{"Idempotency-Key", "flush-1"}}));
  ASSERT_EQ(retried.size(), 3u);
  EXPECT_TRUE(retried[0].deduplicated);
  EXPECT_FALSE(retried[1].deduplicated);
  EXPECT_FALSE(retried[2].deduplicated);
  EXPECT_EQ(count("alerts"), 3);
}

TEST_F(IntakeTest, TokensAndKinds) {
  SourceToken am = source("Alertmanager", "alertmanager");
  std::string webhook =
      R"({"status":"firing","alerts":[{"status":"firing","labels":{"alertname":"A"}}]})";

  // The token in the path, or in the header of /v1/events (with or without
  // the exact prefix "Bearer ").
  one(integrate("alertmanager", am.token, webhook));
  one(server_->client().post("/v1/events", generic({}), {{"Authorization", am.token}}));
  one(server_->client().post("/v1/events", generic({}), {{"Authorization", "Bearer " + am.token}}));
  struct Refusal {
    const char* name;
    std::string kind;
    std::string token;
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {"grafana path for an alertmanager source", "grafana", am.token, webhook, 400, kKindMismatch},
      {"unknown kind", "nagios", am.token, webhook, 400, kKindMismatch},
      {"sentry path", "sentry", am.token, webhook, 400, kKindMismatch},
      {"unknown token", "alertmanager", "src_" + std::string(36, '0'), webhook, 401, kInvalidToken},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    HttpResponse r = integrate(c.kind, c.token, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.message);
  }
  // A generic body is welcome from a source of any kind.
  one(integrate("generic", am.token, generic({{"fingerprint", "generic-path"}})));
  // The prefix is matched exactly: lowercase `bearer ` or a lone `Bearer` is not stripped, so it
  // does not lead to a source.
  for (const auto& header :
       {std::string("bearer ") + am.token, std::string("Bearer"), std::string()}) {
    HttpResponse r = server_->client().post("/v1/events", generic({}), {{"Authorization", header}});
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.error(), kInvalidToken);
  }

  // A rotated token stops working at once; the new one works.
  auto rotated = expect(200, call("POST", "/v1/sources/" + am.id + "/rotate", admin_)).json();
  std::string fresh = str(rotated.at("token"));
  EXPECT_EQ(integrate("alertmanager", am.token, webhook).status, 401);
  one(integrate("alertmanager", fresh, webhook));

  // A revoked source accepts nothing, on either endpoint.
  expect(200, call("DELETE", "/v1/sources/" + am.id, admin_));
  // Both counts are taken after the revocation, so a difference below can come just from the two
  // refused events. `events` holds the number of timeline rows.
  std::int64_t alerts = count("alerts");
  std::int64_t events = count("timeline");
  EXPECT_EQ(integrate("alertmanager", fresh, webhook).error(), kInvalidToken);
  EXPECT_EQ(postEvent(fresh, generic({})).status, 401);
  EXPECT_EQ(count("alerts"), alerts);
  EXPECT_EQ(count("timeline"), events);
}

// Deliveries of one revision of an alert, by device.
struct Delivered {
  bool audible = false;
  Time nextAttempt{};
};

// Adds the people and devices that paging needs: two devices for the admin and one for Bob, so
// tests can tell a rule per person from a rule per device.
class IntakePagingTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    // A skip in the base `SetUp` returns from that method alone. Without this check the lines
    // below would use a server that was not created.
    if (IsSkipped()) return;
    bobId_ = member("responder").first;
    addDevice(adminId_, "dev_admin_phone");
    addDevice(adminId_, "dev_admin_tablet");
    addDevice(bobId_, "dev_bob");
  }

  void addDevice(const std::string& user, const std::string& id) {
    // Takes the workspace from the user's own row, so the device lands in the right one without
    // the test knowing its id.
    sql("INSERT INTO devices (id, workspace_id, user_id, name) "
        "SELECT $1, workspace_id, id, $1 FROM users WHERE id = $2",
        id, user);
  }

  // Read a revision before sending the next event: superseding a delivery turns the flag in its
  // payload to false, and the comparison with the column holds for the moment of insertion.
  std::map<std::string, Delivered> delivered(const std::string& alertId, std::int64_t revision) {
    auto rows = sql(
        "SELECT device_id, audible, next_attempt, (payload->>'audible')::boolean FROM deliveries "
        "WHERE alert_id = $1 AND revision = $2",
        alertId, static_cast<long long>(revision));
    std::map<std::string, Delivered> out;
    for (int i = 0; i < rows.rows(); ++i) {
      EXPECT_EQ(rows.boolean(i, 1), rows.boolean(i, 3)) << "payload and column agree at insert";
      out[rows.text(i, 0)] = {rows.boolean(i, 1), rows.time(i, 2)};
    }
    return out;
  }
  std::map<std::string, bool> audible(const std::string& alertId, std::int64_t revision) {
    std::map<std::string, bool> out;
    for (const auto& [device, d] : delivered(alertId, revision)) out[device] = d.audible;
    return out;
  }

  void received(const std::string& device) {
    // Covers the device's current deliveries for all alerts, not just one, and leaves the
    // superseded ones alone. The database's own time is used, not the test clock, so do not
    // compare `received_at` with `now()`.
    sql("UPDATE deliveries SET received_at = now(), status = 'received' "
        "WHERE device_id = $1 AND NOT superseded",
        device);
  }

  std::string saveRule(json::object rule) {
    // Sets the same two fields for every rule, overriding the caller's values, so that tests state
    // just the match, the recipients and the quiet hours.
    rule["enabled"] = true;
    rule["ack_timeout_seconds"] = 300;
    if (!rule.contains("name")) rule["name"] = "Prometheus";
    return str(
        expect(200, call("POST", "/v1/rules", admin_, json::serialize(rule))).json().at("id"));
  }

  std::string bobId_;
};

TEST_F(IntakePagingTest, PagesFollowTheAlertAcrossRevisions) {
  SourceToken src = source("Prometheus", "generic");
  // The default fingerprint sends each post to one alert, so the numbers 1 to 7 below follow the
  // order of the posts. Inserting a post shifts every later revision.
  auto post = [&](json::object fields) { return one(postEvent(src.token, generic(fields))); };
  using Sounds = std::map<std::string, bool>;
  const Sounds allAudible{{"dev_admin_phone", true}, {"dev_admin_tablet", true}, {"dev_bob", true}};

  // A new alert sounds on every device of every responder (two for the admin).
  Answer first = post({{"severity", "warning"}});
  EXPECT_EQ(audible(first.alertId, 1), allAudible);
  EXPECT_EQ(
      sql("SELECT detail FROM timeline WHERE alert_id = $1 AND kind = 'queued'", first.alertId)
          .text(0, 0),
      "3 device(s); durable outbox");
  // Selecting by device alone is enough here, because the alert has one revision so far and Bob
  // one delivery.
  auto payload = sql("SELECT payload FROM deliveries WHERE device_id = 'dev_bob'").json(0, 0);
  EXPECT_EQ(payload.at("alert").at("id"), json::value(first.alertId));
  EXPECT_EQ(payload.at("revision").as_int64(), 1);

  // A quiet update still sounds where the page was not received yet, and
  // replaces the earlier deliveries.
  post({{"severity", "warning"}});
  EXPECT_EQ(audible(first.alertId, 2), allAudible);
  // Three devices give three replaced rows. Their payloads are silenced as well, so a delivery
  // that is already outdated cannot still ring.
  EXPECT_EQ(count("deliveries WHERE revision = 1 AND superseded AND "
                  "(payload->>'audible')::boolean = false"),
            3);
  // Marks Bob's delivery of revision 2. The next quiet update is therefore silent for him, while
  // the admin's two devices, which confirmed nothing, sound once more.
  received("dev_bob");
  post({{"severity", "warning"}});
  EXPECT_EQ(audible(first.alertId, 3),
            (Sounds{{"dev_admin_phone", true}, {"dev_admin_tablet", true}, {"dev_bob", false}}));

  // Bob is no longer a recipient: his device, which showed the alert, still
  // learns every change, silently and at once.
  saveRule({{"match", json::object{{"source_id", src.id}}},
            {"recipient_ids", json::array{json::value(adminId_)}}});
  post({{"severity", "warning"}});
  // Four revisions in, the rule names just the admin. Bob drops out of the recipients but not out
  // of the deliveries; without them his phone would go on showing an old state.
  auto fourth = delivered(first.alertId, 4);
  ASSERT_EQ(fourth.size(), 3u);
  EXPECT_FALSE(fourth["dev_bob"].audible);
  EXPECT_EQ(fourth["dev_bob"].nextAttempt, now());
  EXPECT_TRUE(fourth["dev_admin_phone"].audible);

  // Once everything was received an update is quiet; an upgrade sounds
  // again, for the recipients only.
  received("dev_admin_phone");
  received("dev_admin_tablet");
  received("dev_bob");
  post({{"severity", "warning"}});
  EXPECT_EQ(audible(first.alertId, 5),
            (Sounds{{"dev_admin_phone", false}, {"dev_admin_tablet", false}, {"dev_bob", false}}));
  post({{"severity", "critical"}});
  // Bob's device is silent although the severity rose, because an upgrade sounds for the
  // recipients of the rule and he is no longer one.
  EXPECT_EQ(audible(first.alertId, 6),
            (Sounds{{"dev_admin_phone", true}, {"dev_admin_tablet", true}, {"dev_bob", false}}));

  // The end of the problem reaches every device, silently.
  Answer resolved = post({{"severity", "critical"}, {"status", "resolved"}});
  EXPECT_EQ(resolved.revision, 7);
  EXPECT_EQ(audible(first.alertId, 7),
            (Sounds{{"dev_admin_phone", false}, {"dev_admin_tablet", false}, {"dev_bob", false}}));
}

TEST_F(IntakePagingTest, QuietHoursHoldBackPagesButNotCriticalOnesOrTheResolution) {
  SourceToken src = source("Prometheus", "generic");
  // Cuts the hours and minutes out of the formatted time: five characters from position 11 turn
  // `2026-03-01T10:00:00Z` into `10:00`. With that clock the quiet hours run from 09:00 to 11:00,
  // and the test always falls in the middle of them, even when the window crosses midnight.
  auto hhmm = [](Time t) { return formatTime(t).substr(11, 5); };
  saveRule({{"match", json::object{{"source_id", src.id}}},
            {"recipient_ids", json::array{json::value(bobId_)}},
            {"quiet_start", hhmm(now() - 1h)},
            {"quiet_end", hhmm(now() + 1h)}});

  Answer warning =
      one(postEvent(src.token, generic({{"fingerprint", "w"}, {"severity", "warning"}})));
  auto held = delivered(warning.alertId, 1);
  ASSERT_EQ(held.size(), 1u);
  // The page is postponed, not silenced: it is due exactly when the quiet hours end, and it will
  // sound. The equality needs the whole-minute clock, since seconds would be lost in the `HH:MM`
  // text.
  EXPECT_EQ(held["dev_bob"].nextAttempt, now() + 1h);
  EXPECT_TRUE(held["dev_bob"].audible);

  Answer critical =
      one(postEvent(src.token, generic({{"fingerprint", "c"}, {"severity", "critical"}})));
  EXPECT_EQ(delivered(critical.alertId, 1)["dev_bob"].nextAttempt, now());

  // Same fingerprint as the held warning, so this resolves it inside the quiet hours, and the news
  // goes out at once instead of waiting for their end.
  one(postEvent(src.token,
                generic({{"fingerprint", "w"}, {"severity", "warning"}, {"status", "resolved"}})));
  EXPECT_EQ(delivered(warning.alertId, 2)["dev_bob"].nextAttempt, now());
}

TEST_F(IntakeTest, SourceTestOpensAFreshCriticalAlertEachTime) {
  SourceToken src = source("Prometheus", "generic");
  auto first = expect(202, call("POST", "/v1/sources/" + src.id + "/test", admin_)).json();
  auto second = expect(202, call("POST", "/v1/sources/" + src.id + "/test", admin_)).json();
  // Two tests in a row at the same clock time still open two alerts, so the second is not taken
  // for a repeat of the first.
  EXPECT_NE(first.at("id"), second.at("id"));
  for (const auto& doc : {first, second}) {
    EXPECT_EQ(str(doc.at("state")), "firing");
    EXPECT_EQ(str(doc.at("severity")), "critical");
    EXPECT_EQ(str(doc.at("title")), "Тестовый алерт Ravenly");
    EXPECT_EQ(str(doc.at("service")), "ravenly-test");
    EXPECT_EQ(str(doc.at("environment")), "test");
    EXPECT_EQ(doc.at("labels"), json::parse(R"({"test":"true"})"));
    EXPECT_EQ(str(doc.at("source_id")), src.id);
    EXPECT_EQ(doc.at("revision").as_int64(), 1);
    EXPECT_TRUE(str(doc.at("fingerprint")).starts_with("test:"));
    // Compares the whole document: what the caller gets back is the alert as stored, with nothing
    // added or left out.
    EXPECT_EQ(doc, json::value(encodeAlert(stored(str(doc.at("id"))))));
  }
  // The backslash makes the underscore literal; unescaped, LIKE would let it stand for any single
  // character.
  EXPECT_EQ(count("events WHERE event_id LIKE 'test\\_%'"), 2);
  EXPECT_EQ(count("timeline WHERE kind = 'queued'"), 2) << "a test is paged like any alert";

  auto [viewerId, viewer] = member("viewer");
  EXPECT_EQ(call("POST", "/v1/sources/" + src.id + "/test", viewer).error(), test::kForbidden);
  EXPECT_EQ(call("POST", "/v1/sources/" + src.id + "/test", "").status, 401);
  EXPECT_EQ(call("POST", "/v1/sources/srcid_missing/test", admin_).error(), test::kNotFound);
  auto [responderId, responder] = member("responder");
  expect(202, call("POST", "/v1/sources/" + src.id + "/test", responder));
  expect(200, call("DELETE", "/v1/sources/" + src.id, admin_));
  EXPECT_EQ(call("POST", "/v1/sources/" + src.id + "/test", admin_).status, 404);
  // Two tests by the admin and one by the responder. The calls by the viewer, without a token, for
  // a missing source and for the deleted one opened nothing.
  EXPECT_EQ(count("alerts"), 3);
}

TEST_F(IntakeTest, EventsOfOneSourceAreAcceptedOneAfterAnother) {
  SourceToken src = source("Prometheus", "generic");
  constexpr int kSenders = 8;
  std::vector<Answer> got(kSenders);
  {
    // The threads join when this block ends, so `got` is complete before it is read below. Every
    // thread writes its own element, which needs no lock, and uses its own client.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        test::HttpClient client(server_->port());
        HttpResponse r =
            client.post("/v1/events", generic({}), {{"Authorization", "Bearer " + src.token}});
        // The status is checked first because `one` throws on anything but 202, and an exception
        // leaving a thread ends the process. A failed request leaves an empty answer, which the
        // comparison of alert ids then reports.
        if (r.status == 202) got[i] = one(r);
      });
    }
  }
  std::set<std::int64_t> revisions;
  for (const auto& a : got) {
    EXPECT_EQ(a.alertId, got[0].alertId);
    revisions.insert(a.revision);
  }
  EXPECT_EQ(revisions.size(), static_cast<std::size_t>(kSenders)) << "each saw its own revision";
  // Eight different revisions with 8 as the highest, none of them 0, can only be 1 to 8: no update
  // was lost and none was answered twice.
  EXPECT_EQ(*revisions.rbegin(), kSenders);
  EXPECT_EQ(count("alerts"), 1);
  EXPECT_EQ(stored(got[0].alertId).count, kSenders);
}

TEST_F(IntakeTest, AHeldSourceLockHoldsOnlyThatSource) {
  SourceToken held = source("Held", "generic");
  SourceToken free = source("Free", "generic");
  db::Tx lock(server_->pool(), Context());
  // Takes the advisory lock with the key the application uses for this source, so the two
  // expressions have to stay the same. It belongs to the transaction and is released by the commit
  // below.
  lock.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", held.id);

  HttpResponse waited;
  // The request has to run on its own thread, since it does not return until the lock is free.
  // `waited` is written there and may be read just after the join.
  std::jthread sender([&] {
    test::HttpClient client(server_->port());
    waited = client.post("/v1/events", generic({}), {{"Authorization", "Bearer " + held.token}});
  });
  // The other source goes ahead while the first one's lock is held.
  Answer other = one(postEvent(free.token, generic({})));
  EXPECT_EQ(other.state, "firing");

  // The held source's event waits on the lock, with nothing of it stored.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls the server's list of locks until a request is seen waiting. `NOT granted` leaves out the
  // lock this test holds, and the database condition leaves out waits in other databases of the
  // same server. If the application stopped taking the lock, nothing would wait and the deadline
  // would end the test.
  while (count("pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = "
               "(SELECT oid FROM pg_database WHERE datname = current_database())") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the event never waited";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM alerts WHERE source_id = $1", held.id).int64(0, 0), 0);
  // The commit lets the waiting request go on, so it must come before the join, which would
  // otherwise wait for a request that cannot finish.
  lock.commit();
  sender.join();
  EXPECT_EQ(one(waited).state, "firing");
  EXPECT_EQ(count("alerts"), 2);
}

}  // namespace
}  // namespace ravenly
