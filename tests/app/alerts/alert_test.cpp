// The alert document: its exact JSON, the lossless round trip of stored
// documents, and the row and timeline values derived from it.
#include "app/alerts/alert.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/alerts/alert_store.h"
#include "app/alerts/timeline_entry.h"
#include "core/json.h"
#include "core/time.h"

namespace ravenly {
namespace {

// value() throws when the text cannot be parsed, so a mistyped time in a test stops that test
// instead of giving it a wrong instant.
Time at(const char* text) { return parseTime(text).value(); }

// A new alert as acceptance opens it, before routing.
Alert newAlert() {
  // Whatever is not assigned here keeps its default, and the exact JSON below spells those
  // defaults out. A new default or a further assignment changes that text too.
  Alert a;
  a.id = "alt_0123456789abcdef0123456789abcdef0123";
  a.source_id = "srcid_1";
  a.source_name = "Prometheus";
  a.fingerprint = "fp-1";
  a.state = AlertState::Firing;
  a.severity = "critical";
  a.service = "api";
  a.environment = "prod";
  a.title = "Disk <full> & \"hot\"";
  // Given with team before host, while the expected JSON has host first: labels are written in key
  // order, not in the order they were set.
  a.labels = {{"team", "ops"}, {"host", "db1"}};
  a.count = 1;
  a.revision = 1;
  // The half second checks that a fraction is written without padding, as ".5Z", and that whole
  // seconds, as in starts_at, get no fraction at all.
  a.created_at = at("2026-03-01T10:00:00.5Z");
  a.starts_at = at("2026-03-01T09:58:00Z");
  a.last_seen = a.created_at;
  return a;
}

TEST(AlertDocumentTest, NewAlertIsWrittenExactly) {
  // The whole text is compared, so the order of keys counts as much as their values. Unset times
  // are written as null and empty strings, lists and maps as empty ones, but some members, such as
  // group_key, merged_into and source_silence, have no key at all until they are set.
  const std::string want =
      R"({"policy_initialized":false,"policy_next_at":null,"coverage_gap":false,)"
      R"("reminder_configured":false,"reminder_interval_seconds":0,"next_reminder_at":null,)"
      R"("reminder_count":0,"notification_severity":"","ack_policy_seconds":0,)"
      R"("ack_repage_configured":false,"ack_repage_seconds":0,"ack_deadline":null,)"
      R"("ack_repage_count":0,"id":"alt_0123456789abcdef0123456789abcdef0123",)"
      R"("source_id":"srcid_1","source_name":"Prometheus","fingerprint":"fp-1",)"
      R"("state":"firing","severity":"critical","service":"api","environment":"prod",)"
      R"("title":"Disk \u003cfull\u003e \u0026 \"hot\"","description":"",)"
      R"("labels":{"host":"db1","team":"ops"},"links":{},"count":1,"revision":1,)"
      R"("created_at":"2026-03-01T10:00:00.5Z","starts_at":"2026-03-01T09:58:00Z",)"
      R"("last_seen":"2026-03-01T10:00:00.5Z","resolved_at":null,"acked_at":null,)"
      R"("acked_by":"","acked_name":"","assignee_id":"","snooze_until":null,)"
      R"("escalate_at":null,"escalated":false,"recipients":[],"backup_ids":[]})";
  Alert alert = newAlert();
  // The general encoder and encodeAlert must agree on an alert that carries no unknown keys.
  EXPECT_EQ(json::serialize(json::encode(alert)), want);
  EXPECT_EQ(json::serialize(encodeAlert(alert)), want);
}

// Returns the keys in the order the object holds them. A vector keeps that order, so comparing two
// results checks the position of each key and not just its presence.
std::vector<std::string> keysOf(const json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

TEST(AlertDocumentTest, OptionalKeysAppearOnceSetInTheirPlace) {
  // Starts from an alert that writes none of the optional keys and sets each of them, so the list
  // below is the full key order of a document without unknown keys.
  Alert a = newAlert();
  ActivePolicy policy;
  policy.key = "rule_1";
  a.policies = {policy};
  a.group_key = "g";
  a.resolution_origin = "source";
  a.first_acked_at = at("2026-03-01T10:01:00Z");
  a.first_acked_by = "usr_1";
  a.first_acked_name = "Анна";
  a.merged_into = "alt_other";
  // A silence with nothing filled in is enough: the key appears because the optional holds a
  // value, whatever is inside.
  a.source_silence = SourceSilence{};
  // Optional keys do not gather at the end but stand among the fixed ones: policies comes first of
  // all, group_key between links and count, and resolution_origin right after resolved_at.
  const std::vector<std::string> want = {"policies",
                                         "policy_initialized",
                                         "policy_next_at",
                                         "coverage_gap",
                                         "reminder_configured",
                                         "reminder_interval_seconds",
                                         "next_reminder_at",
                                         "reminder_count",
                                         "notification_severity",
                                         "ack_policy_seconds",
                                         "ack_repage_configured",
                                         "ack_repage_seconds",
                                         "ack_deadline",
                                         "ack_repage_count",
                                         "id",
                                         "source_id",
                                         "source_name",
                                         "fingerprint",
                                         "state",
                                         "severity",
                                         "service",
                                         "environment",
                                         "title",
                                         "description",
                                         "labels",
                                         "links",
                                         "group_key",
                                         "count",
                                         "revision",
                                         "created_at",
                                         "starts_at",
                                         "last_seen",
                                         "resolved_at",
                                         "resolution_origin",
                                         "acked_at",
                                         "acked_by",
                                         "acked_name",
                                         "first_acked_at",
                                         "first_acked_by",
                                         "first_acked_name",
                                         "assignee_id",
                                         "snooze_until",
                                         "escalate_at",
                                         "escalated",
                                         "recipients",
                                         "backup_ids",
                                         "merged_into",
                                         "source_silence"};
  EXPECT_EQ(keysOf(encodeAlert(a)), want);
}

TEST(AlertDocumentTest, NestedRecordsAreWrittenExactly) {
  ActivePolicy p;
  p.key = "service:api";
  p.policy.name = "Night";
  // The values are positional: delay, then users, then schedules. One step has only a user and the
  // other only a schedule, so swapped lists would show, and the empty list must still be written
  // as [].
  p.policy.steps = {EscalationStep{300, {"usr_a"}, {}}, EscalationStep{600, {}, {"ops_s"}}};
  p.policy.repeats = 1;
  // round and done are not set, and the expected text has them as 0 and false: a policy writes its
  // defaults too.
  p.step = 1;
  p.not_before = at("2026-03-01T10:00:00Z");
  p.next_at = at("2026-03-01T10:15:00Z");
  p.recipients = {"usr_b"};
  EXPECT_EQ(json::serialize(json::encode(p)),
            R"({"key":"service:api","policy":{"name":"Night","steps":[)"
            R"({"delay_seconds":300,"user_ids":["usr_a"],"schedule_ids":[]},)"
            R"({"delay_seconds":600,"user_ids":[],"schedule_ids":["ops_s"]}],"repeats":1},)"
            R"("step":1,"round":0,"not_before":"2026-03-01T10:00:00Z",)"
            R"("next_at":"2026-03-01T10:15:00Z","done":false,"recipients":["usr_b"]})");

  SourceSilence s;
  s.provider = "alertmanager";
  s.remote_id = "r1";
  s.state = "active";
  // Also positional: name, value, isRegex, isEqual. The two flags differ, so mixing them up would
  // change the text. Their keys are in camel case, unlike the snake case of the records around
  // them.
  s.matchers = {AlertmanagerMatcher{"job", "node", false, true}};
  s.starts_at = at("2026-03-01T10:00:00Z");
  s.ends_at = at("2026-03-01T11:00:00Z");
  s.created_by_id = "usr_a";
  s.created_by_name = "Anna";
  s.comment = "maintenance";
  // The expected text is cut in two because client_id, once set, belongs between remote_id and
  // state. Both halves serve the second check as well.
  const std::string head = R"({"provider":"alertmanager","remote_id":"r1",)";
  const std::string middle =
      R"("state":"active","matchers":[{"name":"job","value":"node","isRegex":false,)"
      R"("isEqual":true}],"starts_at":"2026-03-01T10:00:00Z","ends_at":"2026-03-01T11:00:00Z",)"
      R"("created_by_id":"usr_a","created_by_name":"Anna","comment":"maintenance")";
  // client_id, last_checked_at, check_after and last_error are still unset here, and none of them
  // may appear, not even as null or "".
  EXPECT_EQ(json::serialize(json::encode(s)), head + middle + "}");

  s.client_id = "c1";
  s.last_checked_at = at("2026-03-01T10:05:00Z");
  s.check_after = at("2026-03-01T10:06:00Z");
  s.last_error = "timeout";
  // With all four set, client_id lands in the gap between the halves and the other three follow
  // the comment.
  EXPECT_EQ(json::serialize(json::encode(s)),
            head + R"("client_id":"c1",)" + middle +
                R"(,"last_checked_at":"2026-03-01T10:05:00Z",)"
                R"("check_after":"2026-03-01T10:06:00Z","last_error":"timeout"})");
}

// A document as a newer version would store it: unknown keys at every level
// (after the known ones, where this version writes them), optional keys left
// out.
const char* kStoredByNewerVersion =
    R"({"policies":[{"key":"rule_1","policy":{"name":"P","steps":[{"delay_seconds":60,)"
    R"("user_ids":["usr_a"],"schedule_ids":[],"step_note":"n"}],"repeats":0,"policy_v":2},)"
    R"("step":0,"round":0,"not_before":"2026-03-01T10:00:00Z","next_at":"2026-03-01T10:01:00Z",)"
    R"("done":false,"recipients":["usr_a"],"paused":{"by":"usr_b"}}],)"
    R"("policy_initialized":true,"policy_next_at":"2026-03-01T10:01:00Z","coverage_gap":false,)"
    R"("reminder_configured":true,"reminder_interval_seconds":180,)"
    R"("next_reminder_at":"2026-03-01T10:03:00Z","reminder_count":2,)"
    R"("notification_severity":"critical","ack_policy_seconds":86400,)"
    R"("ack_repage_configured":true,"ack_repage_seconds":0,"ack_deadline":null,)"
    R"("ack_repage_count":0,"id":"alt_1","source_id":"srcid_1","source_name":"S",)"
    R"("fingerprint":"f","state":"snoozed","severity":"critical","service":"","environment":"",)"
    R"("title":"T","description":"D","labels":{"a":"1"},"links":{"runbook":"https://x"},)"
    R"("count":3,"revision":7,"created_at":"2026-03-01T10:00:00Z",)"
    R"("starts_at":"2026-03-01T10:00:00Z","last_seen":"2026-03-01T10:02:00.123456Z",)"
    R"("resolved_at":null,"acked_at":null,"acked_by":"","acked_name":"","assignee_id":"usr_a",)"
    R"("snooze_until":"2026-03-01T11:00:00Z","escalate_at":null,"escalated":false,)"
    R"("recipients":["usr_a"],"backup_ids":[],"source_silence":{"provider":"alertmanager",)"
    R"("remote_id":"r1","state":"active","matchers":[{"name":"job","value":"node",)"
    R"("isRegex":false,"isEqual":true,"matcher_v":1}],"starts_at":"2026-03-01T10:00:00Z",)"
    R"("ends_at":"2026-03-01T11:00:00Z","created_by_id":"usr_a","created_by_name":"A",)"
    R"("comment":"c","check_after":"2026-03-01T10:05:00Z","silence_v":[1,2]},)"
    R"("impact":"high","tags":["x",null,{"y":true}]})";

TEST(AlertDocumentTest, StoredDocumentRoundTripsExactly) {
  Alert alert = decodeAlert(json::parse(kStoredByNewerVersion));
  EXPECT_EQ(alert.state, "snoozed");
  EXPECT_EQ(alert.revision, 7);
  // at() throws if the policy or its step was lost in decoding, so the test fails cleanly instead
  // of reading past the end.
  EXPECT_EQ(alert.policies.at(0).policy.steps.at(0).user_ids, std::vector<std::string>{"usr_a"});
  EXPECT_EQ(alert.source_silence->check_after, at("2026-03-01T10:05:00Z"));
  // Only the unknown keys of the top level are kept here. Those of nested records, such as
  // step_note, paused or silence_v, must not show up in this object, yet the next check needs them
  // back in their own places.
  EXPECT_EQ(json::serialize(alert.extra), R"({"impact":"high","tags":["x",null,{"y":true}]})");
  // Byte equality also covers what is easy to lose: the microseconds of last_seen, the null inside
  // tags, and optional keys such as group_key that were absent and must stay so.
  EXPECT_EQ(json::serialize(encodeAlert(alert)), kStoredByNewerVersion);
}

TEST(AlertDocumentTest, KeysInAnyOrderComeBackWithoutLoss) {
  // The database hands documents back with keys in its own order.
  const char* stored =
      R"({"id":"alt_2","zeta":1,"state":"firing","revision":2,)"
      R"("policies":[{"extra_first":true,"key":"k","policy":{"x":1,"name":"P","steps":[]}}],)"
      R"("source_silence":{"v":2,"state":"expired","matchers":[{"q":1,"name":"a"}]},)"
      R"("created_at":"2026-03-01T10:00:00Z","alpha":{"nested":[1]}})";
  json::value in = json::parse(stored);
  Alert alert = decodeAlert(in);
  // The encoder writes keys in its own order, so in and out cannot be compared as text. "zeta",
  // for one, stands between id and state in the input.
  json::value out = encodeAlert(alert);
  // Every key that came in goes out with its value (known keys missing from
  // the input are added with their defaults, which is not a loss).
  std::function<void(const json::value&, const json::value&, std::string)> covers =
      [&](const json::value& inner, const json::value& outer, std::string path) {
        // Anything but an object is compared here. Arrays of equal length are walked element by
        // element, because an object inside one may have gained default keys: the stored policy
        // has no step, the written one does.
        if (!inner.is_object()) {
          if (inner.is_array() && outer.is_array() &&
              inner.get_array().size() == outer.get_array().size()) {
            for (std::size_t i = 0; i < inner.get_array().size(); ++i) {
              covers(inner.get_array()[i], outer.get_array()[i], path + "[]");
            }
            return;
          }
          // Plain values must be equal. Arrays of different length also get here and fail, so a
          // lost or added element is reported with its path.
          EXPECT_EQ(inner, outer) << path;
          return;
        }
        // A failed ASSERT leaves only this call of the lambda, so the callers further up still go
        // through their remaining keys.
        ASSERT_TRUE(outer.is_object()) << path;
        for (const auto& kv : inner.get_object()) {
          const json::value* o = outer.get_object().if_contains(kv.key());
          // Must stop here when the key is missing, since the next line dereferences the pointer.
          ASSERT_NE(o, nullptr) << path << "." << kv.key();
          // The path names the place in a failure message. The key x inside the stored policy, for
          // example, is reported as ".policies[].policy.x".
          covers(kv.value(), *o, path + "." + std::string(kv.key()));
        }
      };
  // The check runs one way only: out may hold more than in, never less.
  covers(in, out, "");
  // Missing keys took their defaults, and a second trip changes nothing.
  EXPECT_EQ(alert.count, 0);
  EXPECT_FALSE(alert.acked_at);
  EXPECT_TRUE(alert.labels.empty());
  // Here text can be compared, because out already has the encoder's key order and its defaults.
  // Any difference would mean that documents keep changing each time they are read and stored.
  EXPECT_EQ(json::serialize(encodeAlert(decodeAlert(out))), json::serialize(out));
}

TEST(AlertDocumentTest, KeysDifferingInCaseAreReadOrKept) {
  // Neither key is spelt as the encoder writes it, and there is no exact match beside them, so the
  // other spelling is accepted for the member.
  Alert alert = decodeAlert(json::parse(R"({"State":"resolved","ID":"alt_3"})"));
  EXPECT_EQ(alert.state, "resolved");
  EXPECT_EQ(alert.id, "alt_3");
  // A key that was read into a member must not be kept as unknown too, or the next write would
  // store the value twice under two spellings.
  EXPECT_TRUE(alert.extra.empty());

  // When both spellings are present the exact one is read; the other is not
  // dropped.
  alert = decodeAlert(json::parse(R"({"state":"firing","State":"resolved"})"));
  // The exact key wins although the other spelling comes later in the document.
  EXPECT_EQ(alert.state, "firing");
  EXPECT_EQ(json::serialize(alert.extra), R"({"State":"resolved"})");
}

TEST(AlertDocumentTest, CorruptDocumentsAreRefused) {
  // Every text is valid JSON, so the refusal has to come from decoding and not from the parser.
  // The cases go from a wrong type for the whole document, through a string for a number and a
  // time that does not parse, to wrong types inside a map, a policy and a matcher.
  for (const char* text :
       {R"([])", R"("alert")", R"({"revision":"7"})", R"({"created_at":"yesterday"})",
        R"({"labels":{"a":1}})", R"({"policies":[{"step":true}]})",
        R"({"source_silence":{"matchers":[{"isRegex":"no"}]}})"}) {
    SCOPED_TRACE(text);
    // Exceptions derived from runtime_error pass as well; what matters is that a wrong type is not
    // quietly replaced by a default.
    EXPECT_THROW(decodeAlert(json::parse(text)), std::runtime_error);
  }
}

TEST(AlertDocumentTest, OpenStates) {
  struct Case {
    std::string state;
    bool open;
  } cases[] = {{"firing", true}, {"acknowledged", true}, {"snoozed", true}, {"resolved", false}};
  for (const auto& c : cases) {
    Alert a;
    // Fills a.state from the text and reports whether the name is known. The checks below depend
    // on that state, so an unknown name ends the test.
    ASSERT_TRUE(fromWireName(c.state, a.state)) << c.state;
    EXPECT_EQ(isOpen(a), c.open) << c.state;
    // Turning the state back into text must give the name it came from, so both directions of the
    // conversion agree for each of the four states.
    EXPECT_EQ(wireName(a.state), c.state);
  }
}

TEST(AlertRowTest, MirrorColumnsEqualTheDocument) {
  Alert a = newAlert();
  // State, severity and revision are moved away from what newAlert gives, so a column filled with
  // a fixed or default value would not match.
  a.state = AlertState::Acknowledged;
  a.severity = "warning";
  a.revision = 5;
  // A key this version does not know must reach the stored data as well; the columns have no place
  // for it.
  a.extra["future"] = 1;
  AlertRow row = alertRow("ws_1", a);
  EXPECT_EQ(row.id, a.id);
  EXPECT_EQ(row.workspaceId, "ws_1");
  EXPECT_EQ(row.sourceId, "srcid_1");
  EXPECT_EQ(row.fingerprint, "fp-1");
  EXPECT_EQ(row.state, "acknowledged");
  EXPECT_EQ(row.severity, "warning");
  EXPECT_EQ(row.revision, 5);
  EXPECT_EQ(row.createdAt, a.created_at);
  // The data column must be exactly the text of encodeAlert, so that the row and the document
  // cannot tell different stories.
  EXPECT_EQ(row.data, json::serialize(encodeAlert(a)));
  // Decoding the column gives back an equal alert, the unknown key included.
  EXPECT_EQ(decodeAlert(json::parse(row.data)), a);
}

TEST(TimelineEntryTest, CarriesTheAlertRevisionAndNullForNoDevice) {
  Alert a = newAlert();
  // Differs from the revision 1 of newAlert, so the 4 expected below can only come from this
  // alert.
  a.revision = 4;
  TimelineEntry entry = timelineEntry("ws_1", timeline_kind::kActed, a, "usr_1", "", "ack");
  // The empty device id passed above must become an empty optional and not an empty string. The
  // alert's id and revision are taken from the alert itself.
  EXPECT_EQ(entry, (TimelineEntry{"ws_1", a.id, "acted", "usr_1", std::nullopt, 4, "ack"}));
  entry = timelineEntry("ws_1", timeline_kind::kDispatched, a, "", "dev_1", "");
  // A device id that is given is kept as it is, here with an empty user and an empty last
  // argument.
  EXPECT_EQ(entry.deviceId, "dev_1");
}

}  // namespace
}  // namespace ravenly
