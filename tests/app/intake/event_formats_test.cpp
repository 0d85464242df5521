#include "app/intake/event_formats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/ids.h"
#include "core/json.h"

namespace ravenly {
namespace {

const Time kNow = *parseTime("2026-03-01T12:00:00Z");

// The message of the EventError thrown by `f`, or "" when it succeeds.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EventError& e) {
    return e.what();
  }
  return "";
}

Event validEvent() {
  Event e;
  e.title = "Disk full";
  e.service = "db";
  return e;
}

Event one(std::string_view kind, std::string_view body) {
  auto events = parseEvents(kind, body);
  EXPECT_EQ(events.size(), 1u) << body;
  return events.empty() ? Event{} : events.front();
}

Event normalized(Event e) {
  normalize(e, kNow);
  return e;
}

// ---------------------------------------------------------------------------
// Normalisation

TEST(Normalize, StatusAndSeverity) {
  struct Case {
    std::string status, severity;
    std::string wantStatus, wantSeverity, wantError;
  };
  const Case cases[] = {
      {"FIRING", "CRITICAL", "firing", "critical", ""},
      {"", "", "firing", "warning", ""},
      {"Resolved", "Error", "resolved", "warning", ""},
      {"firing", "eRRoR", "firing", "warning", ""},
      {"firing", "Disaster", "firing", "critical", ""},
      {"firing", "fatal", "firing", "critical", ""},
      {"firing", "High", "firing", "critical", ""},
      {"firing", "page", "firing", "critical", ""},
      {"firing", "warn", "firing", "warning", ""},
      {"firing", "Average", "firing", "warning", ""},
      {"firing", "INFORMATIONAL", "firing", "info", ""},
      {"firing", "ok", "firing", "info", ""},
      {"firing", "None", "firing", "info", ""},
      {"ok", "critical", "", "", "status must be firing or resolved"},
      {" firing", "critical", "", "", "status must be firing or resolved"},
      {"firing", "debug", "", "", "severity must be critical, warning or info"},
      {"firing", " critical", "", "", "severity must be critical, warning or info"},
      // The status is checked first.
      {"open", "debug", "", "", "status must be firing or resolved"},
  };
  for (const auto& c : cases) {
    Event e = validEvent();
    e.status = c.status;
    e.severity = c.severity;
    std::string err = errorOf([&] { normalize(e, kNow); });
    EXPECT_EQ(err, c.wantError) << c.status << "/" << c.severity;
    if (!c.wantError.empty()) continue;
    EXPECT_EQ(e.status, c.wantStatus) << c.status;
    EXPECT_EQ(e.severity, c.wantSeverity) << c.severity;
  }
}

TEST(Normalize, Refusals) {
  auto entries = [](int n, std::string_view prefix) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < n; ++i) out[std::string(prefix) + std::to_string(i)] = "v";
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    std::string wantError;
  };
  const Case cases[] = {
      {"blank title", [](Event& e) { e.title = " \t\n "; }, "title is required"},
      {"64 labels", [&](Event& e) { e.labels = entries(64, "k"); }, ""},
      {"65 labels", [&](Event& e) { e.labels = entries(65, "k"); }, "maximum 64 labels"},
      // Counted as received: all of these would be dropped as secrets.
      {"65 secret labels", [&](Event& e) { e.labels = entries(65, "token"); }, "maximum 64 labels"},
      {"8 links", [&](Event& e) { e.links = entries(8, "l"); }, ""},
      {"9 unsafe links", [&](Event& e) { e.links = entries(9, "l"); }, "maximum 8 links"},
      {"fingerprint 512 bytes", [](Event& e) { e.fingerprint.assign(512, 'f'); }, ""},
      {"fingerprint 513 bytes", [](Event& e) { e.fingerprint.assign(513, 'f'); },
       "fingerprint or event_id too long"},
      // Bytes, not characters: 129 Cyrillic letters are 258 bytes.
      {"event id 256 bytes", [](Event& e) { e.eventId.assign(256, 'e'); }, ""},
      {"event id 258 bytes",
       [](Event& e) {
         for (int i = 0; i < 129; ++i) e.eventId += "ж";
       },
       "fingerprint or event_id too long"},
      {"starts 5 minutes ahead", [](Event& e) { e.startsAt = kNow + std::chrono::seconds(300); },
       ""},
      {"starts 301 seconds ahead", [](Event& e) { e.startsAt = kNow + std::chrono::seconds(301); },
       "starts_at is in the future"},
      {"equal times",
       [](Event& e) {
         e.startsAt = kNow;
         e.endsAt = kNow;
       },
       ""},
      {"ends before start",
       [](Event& e) {
         e.startsAt = kNow;
         e.endsAt = kNow - std::chrono::microseconds(1);
       },
       "ends_at precedes starts_at"},
      {"ends without start", [](Event& e) { e.endsAt = kNow - std::chrono::hours(1); }, ""},
  };
  for (const auto& c : cases) {
    Event e = validEvent();
    c.change(e);
    EXPECT_EQ(errorOf([&] { normalize(e, kNow); }), c.wantError) << c.name;
  }
}

// A tool that sends a group of alerts treats a 400 as final, so what one
// element gets wrong is repaired there; the generic format (the caller can
// fix its call) keeps every refusal above.
TEST(Normalize, LeniencyRepairsWhatWouldLoseAGroup) {
  const Leniency group = leniencyOf("alertmanager");
  const Leniency sentry = leniencyOf("sentry");
  EXPECT_TRUE(leniencyOf("grafana").repairs);
  EXPECT_FALSE(leniencyOf("generic").severity);
  EXPECT_FALSE(leniencyOf("zabbix").severity);

  struct SeverityCase {
    std::string given, want;
  };
  const SeverityCase severities[] = {
      {"P1", "critical"},    {"p2", "critical"},   {"P3", "warning"}, {"p4", "info"},
      {"P5", "info"},        {"debug", "info"},    {"TRACE", "info"}, {"test-alert", "warning"},
      {"Fatal", "critical"}, {"bogus", "warning"},
  };
  for (const auto& c : severities) {
    for (Leniency leniency : {group, sentry}) {
      Event e = validEvent();
      e.severity = c.given;
      e.labels = {{"severity", c.given}};
      normalize(e, kNow, leniency);
      EXPECT_EQ(e.severity, c.want) << c.given;
      // The label stays as it came, so the unknown word can still be routed on.
      EXPECT_EQ(e.labels.at("severity"), c.given);
    }
  }

  auto entries = [](int n, std::string_view prefix) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < n; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "%.*s%02d", static_cast<int>(prefix.size()), prefix.data(), i);
      out[key] = "https://example.com/" + std::to_string(i);
    }
    return out;
  };
  Event e = validEvent();
  e.labels = entries(70, "k");
  e.links = entries(10, "l");
  e.startsAt = kNow + std::chrono::hours(2);  // a clock running ahead
  e.endsAt = kNow + std::chrono::minutes(1);
  normalize(e, kNow, group);
  ASSERT_EQ(e.labels.size(), 64u);
  EXPECT_EQ(e.labels.begin()->first, "k00");
  EXPECT_EQ(e.labels.rbegin()->first, "k63");
  ASSERT_EQ(e.links.size(), 8u);
  EXPECT_EQ(e.links.rbegin()->first, "l07");
  EXPECT_EQ(e.startsAt, kNow);
  EXPECT_EQ(e.endsAt, kNow + std::chrono::minutes(1));

  Event ends = validEvent();
  ends.startsAt = kNow - std::chrono::minutes(5);
  ends.endsAt = kNow - std::chrono::minutes(10);
  normalize(ends, kNow, group);
  EXPECT_FALSE(ends.endsAt.has_value());

  // A repaired event passes again unchanged, as strictly as acceptance asks.
  Event again = e;
  normalize(again, kNow);
  EXPECT_EQ(again, e);
  // Sentry's leniency covers its levels only.
  Event many = validEvent();
  many.labels = entries(65, "k");
  EXPECT_EQ(errorOf([&] { normalize(many, kNow, sentry); }), "maximum 64 labels");
}

TEST(Normalize, LinksAreReadAsABrowserReadsThem) {
  struct Case {
    std::string link;
    bool kept;
  };
  const Case cases[] = {
      {"https://wiki.example.ru/Регламент/База данных", true},
      {"https://grafana.example.com/d/x?var-host={host}&panel=a|b", true},
      {"https://example.com/%zz 100%", true},
      {"https://example.com/a#b#c", true},
      {"HTTPS://Example.com/", true},
      {"https://пример.рф/путь", true},
      {"http://example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https:///no-host", false},
      {"javascript:alert(1)", false},
      {"mailto:ops@example.com", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    Event e = validEvent();
    e.links = {{"runbook", c.link}};
    normalize(e, kNow);
    ASSERT_EQ(e.links.size(), c.kept ? 1u : 0u) << c.link;
    // Kept exactly as received.
    if (c.kept) EXPECT_EQ(e.links.at("runbook"), c.link);
  }
}

TEST(Normalize, CleansAndBoundsTexts) {
  Event e = validEvent();
  e.title = "  " + std::string(300, 'x') + "  ";
  e.description = "Request failed.\nAuthorization: Bearer eyJhbGciOi.abc-def";
  e.service = std::string(200, 's');
  e.environment = std::string(30, 'e') + std::string(50, 'y');  // 80 code points
  e.groupKey = "  {}:{alertname=\"x\"}  ";
  normalize(e, kNow);
  EXPECT_EQ(e.title, std::string(240, 'x'));
  EXPECT_EQ(e.description, "Request failed.\nAuthorization: [REDACTED]");
  EXPECT_EQ(e.service, std::string(128, 's'));
  EXPECT_EQ(e.environment, std::string(30, 'e') + std::string(34, 'y'));
  EXPECT_EQ(e.groupKey, "{}:{alertname=\"x\"}");
}

TEST(Normalize, ScrubsLabels) {
  struct Case {
    std::string key;
    bool kept;
  };
  const Case cases[] = {
      {"team", true},           {"api_key", false},
      {"X-Auth-Token", false},  {"db_password", false},
      {"APIKEY", false},        {"Api-Key", false},
      {"passwd_file", false},   {"ClientSecret", false},
      {"Authorization", false}, {"session_cookie", false},
      {"Credentials", false},   {"api__key", true},
      {"tokenizer", false},     {"pass", true},
  };
  Event e = validEvent();
  for (const auto& c : cases) e.labels[c.key] = "value";
  normalize(e, kNow);
  for (const auto& c : cases) EXPECT_EQ(e.labels.count(c.key), c.kept ? 1u : 0u) << c.key;
}

TEST(Normalize, BoundsLabelKeysAndValues) {
  Event e = validEvent();
  e.labels["  " + std::string(70, 'k') + " "] = std::string(300, 'v');
  e.labels["note"] = "see password=hunter2 here";
  normalize(e, kNow);
  std::map<std::string, std::string> want = {
      {std::string(64, 'k'), std::string(256, 'v')},
      {"note", "see [REDACTED] here"},
  };
  EXPECT_EQ(e.labels, want);
}

TEST(Normalize, KeepsOnlySafeLinks) {
  struct Case {
    std::string url;
    bool kept;
  };
  const Case cases[] = {
      {"https://grafana.example.com/d/abc?orgId=1&from=now-1h", true},
      {"HTTPS://Example.COM/runbook#step-2", true},
      {"https://[2001:db8::1]:8443/x", true},
      {"http://example.com/", false},
      {"javascript:alert(1)", false},
      {"mailto:ops@example.com", false},
      {"https:///path", false},
      {"https:example.com", false},
      {"https://:443/", false},
      {"https://user@example.com/", false},
      {"https://user:secret@example.com/", false},
      {"https://@example.com/", false},
      // Read as a browser reads an address typed into it.
      {"https://example.com/a b", true},
      {"", false},
  };
  for (const auto& c : cases) {
    Event e = validEvent();
    e.links["doc"] = c.url;
    normalize(e, kNow);  // an unsafe link never refuses the event
    auto want = c.kept ? std::map<std::string, std::string>{{"doc", c.url}}
                       : std::map<std::string, std::string>{};
    EXPECT_EQ(e.links, want) << c.url;
  }
}

TEST(Normalize, LinkKeysAreCleaned) {
  Event e = validEvent();
  e.links[" " + std::string(40, 'k')] = "https://example.com/";
  normalize(e, kNow);
  EXPECT_EQ(e.links,
            (std::map<std::string, std::string>{{std::string(32, 'k'), "https://example.com/"}}));
}

TEST(Normalize, DerivedFingerprint) {
  auto fingerprintOf = [](std::string_view body) {
    return normalized(one("generic", body)).fingerprint;
  };
  std::string base = fingerprintOf(
      R"({"title":"Disk full","service":"db","environment":"prod","labels":{"a":"1","b":"2"}})");
  // Derived from the cleaned texts and the kept labels in byte order of
  // their keys; alerts opened by earlier versions depend on this exact text.
  EXPECT_EQ(base, hash(std::string_view("db\0prod\0Disk full\0a=1\0b=2", 25)));

  struct Case {
    const char* body;
    bool same;
  };
  const Case cases[] = {
      {R"({"labels":{"b":"2","a":"1"},"environment":"prod","service":"db","title":"Disk full"})",
       true},
      {R"({"title":"  Disk full ","service":"db ","environment":"prod",)"
       R"("labels":{"a":"1","b":"2","api_key":"x"}})",
       true},
      {R"({"title":"Disk full","service":"db","environment":"prod","labels":{"a":"1","b":"3"}})",
       false},
      {R"({"title":"Disk full","service":"db","environment":"prod","labels":{"a":"1"}})", false},
      {R"({"title":"Disk full","service":"dbprod","environment":"","labels":{"a":"1","b":"2"}})",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprintOf(c.body) == base, c.same) << c.body;
  }
  // A fingerprint the sender gave is kept.
  EXPECT_EQ(fingerprintOf(R"({"title":"x","fingerprint":"mine"})"), "mine");
}

TEST(Normalize, IsIdempotent) {
  Event e = one("generic", R"({
    "event_id":"e1","status":"Resolved","severity":"HIGH","service":" api ",
    "title":"token: abc is here","description":"Bearer xyz",
    "labels":{" team ":"core","api_key":"x","k":"  v  "},
    "links":{"a":"https://example.com/","b":"http://example.com/"},
    "starts_at":"2026-03-01T10:00:00+03:00","ends_at":"2026-03-01T11:00:00Z",
    "group_key":"  g "})");
  // Cutting at the limit must not leave white space for the next pass to trim.
  e.labels[std::string(63, 'k') + " tail"] = std::string(255, 'v') + "\u3000tail";
  e.links[std::string(31, 'l') + "\ttail"] = "https://example.com/";
  Event once = normalized(e);
  EXPECT_EQ(normalized(once), once);
}

// ---------------------------------------------------------------------------
// Reading bodies

TEST(ParseEvents, RefusesUnknownKindsAndMalformedBodies) {
  struct Case {
    const char* kind;
    std::string body;
    std::string wantError;  // "*" for any message
  };
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"Generic", "{}", "unsupported integration"},
      {"prometheus", "{}", "unsupported integration"},
      {"", "{}", "unsupported integration"},
      {"generic", "", "*"},
      {"generic", "{", "*"},
      {"generic", "{} {}", "*"},
      {"generic", "[{\"title\":\"x\"}]", "*"},
      {"generic", R"({"deep":)" + deep + "}", "*"},
      {"alertmanager", "\"x\"", "*"},
      {"sentry", "null", "*"},
      {"zabbix", "[]", "*"},
  };
  for (const auto& c : cases) {
    std::string err = errorOf([&] { parseEvents(c.kind, c.body); });
    if (c.wantError == "*") {
      EXPECT_FALSE(err.empty()) << c.kind << " " << c.body.substr(0, 40);
    } else {
      EXPECT_EQ(err, c.wantError) << c.kind;
    }
  }
}

TEST(ParseEvents, RefusesWrongJSONTypes) {
  struct Case {
    const char* kind;
    const char* body;
  };
  const Case cases[] = {
      {"generic", R"({"title":1})"},
      {"generic", R"({"Status":true})"},
      {"generic", R"({"labels":[]})"},
      {"generic", R"({"labels":{"a":1}})"},
      {"generic", R"({"links":{"a":{"url":"https://x"}}})"},
      {"generic", R"({"starts_at":1767225600})"},
      {"generic", R"({"starts_at":"yesterday"})"},
      {"generic", R"({"ends_at":""})"},
      {"generic", R"({"starts_at":"0000-01-01T00:00:00+01:00"})"},
      {"alertmanager", R"({"alerts":{}})"},
      {"alertmanager", R"({"alerts":[1]})"},
      {"grafana", R"({"alerts":[{"labels":{"severity":2}}]})"},
      {"grafana", R"({"alerts":[{"annotations":"x"}]})"},
      {"alertmanager", R"({"externalURL":5,"alerts":[]})"},
      {"alertmanager", R"({"alerts":[{"panelURL":5}]})"},
      {"alertmanager", R"({"alerts":[{"startsAt":"2026-01-01"}]})"},
      {"sentry", R"({"data":{"issue":{"id":true}}})"},
      {"sentry", R"({"data":[]})"},
      {"sentry", R"({"data":{"issue":{"id":"1","project":"p"}}})"},
      {"sentry", R"({"data":{"event":{"issue_id":"1","tags":[["a",1]]}}})"},
      {"sentry", R"({"data":{"event":{"issue_id":"1","tags":["a"]}}})"},
      {"zabbix", R"({"event_value":"1","event_id":"7","event_name":{"x":1}})"},
      {"zabbix", R"({"event_value":[],"event_id":"7"})"},
  };
  for (const auto& c : cases) {
    std::string err = errorOf([&] { parseEvents(c.kind, c.body); });
    EXPECT_NE(err, "") << c.kind << " " << c.body;
    EXPECT_EQ(err.rfind("JSON", 0), 0u) << err;
  }
}

TEST(ParseEvents, GenericKeysIgnoreLetterCase) {
  Event e = one("generic", R"({
    "EVENT_ID":"e-1","Fingerprint":"fp","STATUS":"firing","severity":"info",
    "Service":"api","environment":null,"title":"Up","Description":"d",
    "Labels":{"Team":"core"},"LINKS":{"Doc":"https://example.com/"},
    "Starts_At":"2026-03-01T09:30:00.250+03:00","group_KEY":"g","unknown":[1,{"x":null}]})");
  Event want;
  want.eventId = "e-1";
  want.fingerprint = "fp";
  want.status = "firing";
  want.severity = "info";
  want.service = "api";
  want.title = "Up";
  want.description = "d";
  want.labels = {{"Team", "core"}};
  want.links = {{"Doc", "https://example.com/"}};
  want.startsAt = *parseTime("2026-03-01T06:30:00.25Z");
  want.startsAtOffset = 3 * 3600;
  want.groupKey = "g";
  EXPECT_EQ(e, want);
}

TEST(ParseEvents, TimesKeepTheSendersOffset) {
  struct Case {
    const char* startsAt;
    const char* wantJSON;
  };
  const Case cases[] = {
      {R"("2026-03-01T09:30:00.250+03:00")", R"("2026-03-01T09:30:00.25+03:00")"},
      {R"("2026-03-01T06:30:00-05:30")", R"("2026-03-01T06:30:00-05:30")"},
      {R"("2026-03-01T06:30:00.000000Z")", R"("2026-03-01T06:30:00Z")"},
      {R"("2026-03-01T06:30:00+00:00")", R"("2026-03-01T06:30:00Z")"},
      {"null", "null"},
      {R"("0001-01-01T00:00:00Z")", "null"},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"({"title":"t","starts_at":)") + c.startsAt + "}";
    Event e = one("generic", body);
    EXPECT_EQ(startsAtJSON(e), c.wantJSON) << c.startsAt;
    // The JSON shape reads back as the same event.
    EXPECT_EQ(one("generic", json::serialize(toJSON(e))), e) << c.startsAt;
  }
}

TEST(ParseEvents, JSONShapeOmitsAbsentFields) {
  Event e = validEvent();
  EXPECT_EQ(json::serialize(toJSON(e)),
            R"({"event_id":"","fingerprint":"","status":"","severity":"","service":"db",)"
            R"("environment":"","title":"Disk full","description":"","labels":{},"links":{}})");
  e.groupKey = "g";
  e.endsAt = *parseTime("2026-03-01T12:00:00Z");
  e.labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(json::serialize(toJSON(e)),
            R"({"event_id":"","fingerprint":"","status":"","severity":"","service":"db",)"
            R"("environment":"","title":"Disk full","description":"","labels":{"a":"1","b":"2"},)"
            R"("links":{},"ends_at":"2026-03-01T12:00:00Z","group_key":"g"})");
}

TEST(ParseEvents, RepairsTextThatCannotBeStored) {
  Event e = one("generic", "{\"title\":\"a\\u0000b\xff\",\"event_id\":\"x\\u0000\"}");
  EXPECT_EQ(e.title,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(e.eventId, "x\xEF\xBF\xBD");
}

TEST(ParseEvents, Alertmanager) {
  const char* body = R"({
    "status":"firing","groupKey":"{}:{alertname=\"HighLoad\"}","title":"[FIRING:3] HighLoad",
    "message":"group message","externalURL":"https://am.example.com",
    "alerts":[
      {"status":"resolved","fingerprint":"fp1",
       "labels":{"alertname":"HighLoad","severity":"critical","service":"api","job":"node",
                 "environment":"prod","env":"stage"},
       "annotations":{"summary":"Load is high","title":"t","description":"load 9",
                      "runbook_url":"https://runbooks.example.com/load"},
       "generatorURL":"https://prom.example.com/graph","dashboardURL":"",
       "panelURL":"https://grafana.example.com/p",
       "startsAt":"2026-03-01T10:00:00Z","endsAt":"0001-01-01T00:00:00Z"},
      {"labels":{"alertname":"HighLoad","job":"node","env":"stage"},
       "annotations":{"title":"From title annotation"},
       "startsAt":"0001-01-01T00:00:00Z","endsAt":"2026-03-01T11:00:00+01:00"},
      {"labels":{"alertname":"HighLoad"}},
      {"LABELS":{},"Annotations":null}
    ]})";
  for (const char* kind : {"alertmanager", "grafana"}) {
    auto events = parseEvents(kind, body);
    ASSERT_EQ(events.size(), 4u) << kind;

    Event want;
    want.fingerprint = "fp1";
    want.status = "resolved";
    want.severity = "critical";
    want.service = "api";
    want.environment = "prod";
    want.title = "Load is high";
    want.description = "load 9";
    want.labels = {{"alertname", "HighLoad"}, {"severity", "critical"}, {"service", "api"},
                   {"job", "node"},           {"environment", "prod"},  {"env", "stage"}};
    want.links = {{"source", "https://prom.example.com/graph"},
                  {"dashboard", ""},
                  {"runbook", "https://runbooks.example.com/load"}};
    want.startsAt = *parseTime("2026-03-01T10:00:00Z");
    want.groupKey = "{}:{alertname=\"HighLoad\"}";
    EXPECT_EQ(events[0], want) << kind;

    // Fallbacks: top-level status, job for service, env for environment.
    EXPECT_EQ(events[1].status, "firing");
    EXPECT_EQ(events[1].service, "node");
    EXPECT_EQ(events[1].environment, "stage");
    EXPECT_EQ(events[1].title, "From title annotation");
    EXPECT_EQ(events[1].description, "group message");
    EXPECT_FALSE(events[1].startsAt);
    EXPECT_EQ(events[1].endsAt, parseTime("2026-03-01T10:00:00Z"));
    EXPECT_EQ(events[2].title, "HighLoad");
    EXPECT_EQ(events[3].title, "[FIRING:3] HighLoad");
    for (const auto& e : events) EXPECT_EQ(e.eventId, "");

    // The zero endsAt is absent, so it cannot precede starts_at; empty links
    // fall away.
    Event first = normalized(events[0]);
    EXPECT_FALSE(first.endsAt);
    EXPECT_EQ(first.links, (std::map<std::string, std::string>{
                               {"source", "https://prom.example.com/graph"},
                               {"runbook", "https://runbooks.example.com/load"}}));
  }
}

TEST(ParseEvents, AlertmanagerBatchesKeepTheirOrder) {
  auto events = parseEvents("grafana", R"({"alerts":[
    {"labels":{"alertname":"A"}},{"labels":{"alertname":"B"}},{"labels":{"alertname":"C"}}]})");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].title + events[1].title + events[2].title, "ABC");
  // Distinct problems even without a sender fingerprint.
  EXPECT_NE(normalized(events[0]).fingerprint, normalized(events[1]).fingerprint);

  EXPECT_EQ(errorOf([] { parseEvents("alertmanager", R"({"alerts":[]})"); }), kMsgNoAlerts);
  EXPECT_EQ(errorOf([] { parseEvents("alertmanager", R"({"status":"firing"})"); }), kMsgNoAlerts);
  EXPECT_EQ(errorOf([] { parseEvents("grafana", R"({"alerts":[]})"); }), kMsgNoAlerts);
}

TEST(ParseEvents, LargeBatchesAreReadWhole) {
  auto batch = [](int n, std::string_view last) {
    std::string body = R"({"alerts":[)";
    for (int i = 0; i < n - 1; ++i) body += R"({"labels":{"alertname":"A"}},)";
    return body + std::string(last) + "]}";
  };
  const std::string good = R"({"labels":{"alertname":"Z"}})";
  auto events = parseEvents("alertmanager", batch(5000, good));
  ASSERT_EQ(events.size(), 5000u);
  EXPECT_EQ(events.back().title, "Z");
  EXPECT_NE(errorOf([&] { parseEvents("alertmanager", batch(5000, R"({"labels":[]})")); }), "");
}

TEST(ParseEvents, Sentry) {
  struct Case {
    const char* name;
    const char* body;
    std::function<void(const Event&)> check;
  };
  const Case cases[] = {
      {"issue webhook",
       R"({"action":"created","data":{"issue":{"id":"1170820242","title":"ZeroDivisionError",
          "culprit":"app.views in index","level":"fatal","status":"unresolved",
          "permalink":"https://sentry.example.com/issues/1170820242/",
          "project":{"slug":"backend"}}}})",
       [](const Event& e) {
         Event want;
         want.fingerprint = "sentry:1170820242";
         want.status = "firing";
         want.severity = "fatal";
         want.service = "backend";
         want.title = "ZeroDivisionError";
         want.description = "app.views in index";
         want.links = {{"source", "https://sentry.example.com/issues/1170820242/"}};
         EXPECT_EQ(e, want);
       }},
      {"event alert with only the event's issue id",
       R"({"data":{"event":{"event_id":"ev1","issue_id":"77","project":42,"title":"Boom",
          "level":"error","culprit":"worker","environment":"",
          "web_url":"https://sentry.example.com/e/ev1",
          "tags":[["environment","prod"],["level","error"],["bad"],["a","b","c"],
                  ["environment","production"],null]}}})",
       [](const Event& e) {
         Event want;
         want.eventId = "ev1";
         want.fingerprint = "sentry:77";
         want.status = "firing";
         want.severity = "error";
         want.service = "42";
         want.environment = "production";
         want.title = "Boom";
         want.description = "worker";
         want.labels = {{"environment", "production"}, {"level", "error"}};
         want.links = {{"source", "https://sentry.example.com/e/ev1"}};
         EXPECT_EQ(e, want);
       }},
      {"issue id wins over the event's",
       R"({"data":{"issue":{"id":"1"},"event":{"issue_id":"2","title":"t"}}})",
       [](const Event& e) { EXPECT_EQ(e.fingerprint, "sentry:1"); }},
      {"resolved action", R"({"action":"resolved","data":{"issue":{"id":"1"}}})",
       [](const Event& e) { EXPECT_EQ(e.status, "resolved"); }},
      {"resolved issue", R"({"action":"x","data":{"issue":{"id":"1","status":"resolved"}}})",
       [](const Event& e) { EXPECT_EQ(e.status, "resolved"); }},
      {"resolution is case-sensitive", R"({"action":"Resolved","data":{"issue":{"id":"1"}}})",
       [](const Event& e) { EXPECT_EQ(e.status, "firing"); }},
      {"message as title", R"({"data":{"event":{"issue_id":"1","message":"m"}}})",
       [](const Event& e) { EXPECT_EQ(e.title, "m"); }},
      {"fractional project", R"({"data":{"event":{"issue_id":"1","project":1e21}}})",
       [](const Event& e) { EXPECT_EQ(e.service, "1000000000000000000000"); }},
      {"project object", R"({"data":{"event":{"issue_id":"1","project":{"slug":"web"}}}})",
       [](const Event& e) { EXPECT_EQ(e.service, "web"); }},
      {"unusable project", R"({"data":{"event":{"issue_id":"1","project":[1]}}})",
       [](const Event& e) { EXPECT_EQ(e.service, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(one("sentry", c.body));
  }
  EXPECT_EQ(errorOf([] { parseEvents("sentry", R"({"data":{"issue":{"id":""},"event":{}}})"); }),
            "Sentry issue.id or event.issue_id is required");
}

TEST(ParseEvents, Zabbix) {
  struct Case {
    const char* body;
    std::string status, severity, eventID, fingerprint;
  };
  const Case cases[] = {
      {R"({"event_value":0,"event_id":"10","event_nseverity":"5","event_update_timestamp":"100"})",
       "resolved", "critical", "10:resolved:100", "zabbix:10"},
      {R"({"event_value":"0","event_id":10,"event_nseverity":4,"event_update_timestamp":"100"})",
       "resolved", "critical", "10:resolved:100", "zabbix:10"},
      {R"({"event_value":"1","event_id":"10","event_nseverity":"3","event_update_timestamp":"200"})",
       "firing", "warning", "10:firing:200", "zabbix:10"},
      {R"({"event_value":1,"event_id":"10","event_nseverity":2,"delivery_id":"d-9"})", "firing",
       "warning", "d-9", "zabbix:10"},
      {R"({"event_value":"00","event_id":"10","event_nseverity":"1"})", "firing", "info",
       "10:firing:", "zabbix:10"},
      {R"({"event_value":null,"event_id":"10","event_nseverity":"+4"})", "firing", "critical",
       "10:firing:", "zabbix:10"},
      {R"({"event_value":false,"event_id":"10","event_nseverity":"4.0"})", "firing", "info",
       "10:firing:", "zabbix:10"},
      {R"({"event_value":0.0,"event_id":1e21,"event_nseverity":"High"})", "resolved", "info",
       "1e+21:resolved:", "zabbix:1e+21"},
      {R"({"event_value":1,"event_id":0.00001,"event_nseverity":99999999999999999999})", "firing",
       "info", "1e-05:firing:", "zabbix:1e-05"},
      {R"({"event_value":1,"event_id":123.5,"event_nseverity":-1,"delivery_id":true})", "firing",
       "info", "true", "zabbix:123.5"},
  };
  for (const auto& c : cases) {
    Event e = one("zabbix", c.body);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(e.severity, c.severity) << c.body;
    EXPECT_EQ(e.eventId, c.eventID) << c.body;
    EXPECT_EQ(e.fingerprint, c.fingerprint) << c.body;
  }

  Event e = one("zabbix", R"({"Event_Value":"1","event_id":"5","alert_subject":"Subject",
    "alert_message":"Free space 2%","host_name":"db-1","environment":"prod",
    "event_url":"https://zabbix.example.com/tr_events.php?eventid=5"})");
  EXPECT_EQ(e.title, "Subject");
  EXPECT_EQ(e.description, "Free space 2%");
  EXPECT_EQ(e.service, "db-1");
  EXPECT_EQ(e.environment, "prod");
  EXPECT_EQ(e.labels, (std::map<std::string, std::string>{{"host", "db-1"}}));
  EXPECT_EQ(e.links, (std::map<std::string, std::string>{
                         {"source", "https://zabbix.example.com/tr_events.php?eventid=5"}}));
  EXPECT_EQ(one("zabbix", R"({"event_value":1,"event_id":"5","event_name":"Name",
                              "alert_subject":"Subject"})")
                .title,
            "Name");

  EXPECT_EQ(errorOf([] { parseEvents("zabbix", R"({"event_value":"1","event_id":""})"); }),
            "Zabbix event_id is required");
  EXPECT_EQ(errorOf([] { parseEvents("zabbix", R"({"event_value":"1"})"); }),
            "Zabbix event_id is required");
}

TEST(ParseEvents, ZabbixWithoutEventValueIsGeneric) {
  Event e = one("zabbix", R"({"title":"Generic","event_id":"g1","status":"resolved"})");
  EXPECT_EQ(e.title, "Generic");
  EXPECT_EQ(e.eventId, "g1");
  EXPECT_EQ(e.status, "resolved");
  EXPECT_EQ(e.fingerprint, "");
}

}  // namespace
}  // namespace ravenly
