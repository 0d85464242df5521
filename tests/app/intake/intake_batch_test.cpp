// A whole intake body checked before anything is accepted: the event count,
// the Idempotency-Key and the event ids it gives each event of a batch, and
// one bad event refusing the whole body.
#include "app/intake/intake_batch.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "app/api/errors.h"
#include "core/ids.h"
#include "core/json.h"

namespace ravenly {
namespace {

const Time kNow = *parseTime("2026-03-01T10:00:00Z");

// An Alertmanager webhook with one element per title; an empty title leaves
// the element without any title source.
json::value webhook(const std::vector<std::string>& titles, bool fingerprints = true) {
  json::array alerts;
  int n = 0;
  for (const auto& title : titles) {
    json::object labels{{"alertname", title}, {"instance", "host" + std::to_string(n)}};
    if (title.empty()) labels.erase("alertname");
    json::object alert{{"status", "firing"},
                       {"fingerprint", "fp" + std::to_string(n++)},
                       {"labels", labels},
                       {"startsAt", "2026-03-01T11:00:00.5+01:00"},
                       {"endsAt", "0001-01-01T00:00:00Z"}};
    if (!fingerprints) alert.erase("fingerprint");
    alerts.push_back(alert);
  }
  return json::object{{"status", "firing"}, {"groupKey", "{}:{}"}, {"alerts", alerts}};
}

std::string refusal(std::string_view kind, const json::value& body, std::string_view key = "") {
  try {
    readBatch(kind, body, key, kNow);
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, 400);
    return e.message;
  }
  return "accepted";
}

TEST(IntakeBatch, EventIdsFromTheIdempotencyKey) {
  Event e;
  e.fingerprint = "fp";
  e.status = "FIRING";  // as parsed: the text before normalisation counts
  EXPECT_EQ(batchEventId("key-1", 1, e), "key-1");
  EXPECT_EQ(batchEventId("key-1", 2, e), "key-1:" + hash("fpFIRINGnull").substr(0, 24));
  e.startsAt = parseTime("2026-03-01T11:00:00.5+01:00");
  e.startsAtOffset = 3600;
  EXPECT_EQ(batchEventId("key-1", 2, e),
            "key-1:" + hash(R"(fpFIRING"2026-03-01T11:00:00.5+01:00")").substr(0, 24));

  // Three alerts of one webhook under one key: three ids, each the key, a
  // colon and 24 hexadecimal digits; the same body gives the same ids again.
  auto events = readBatch("alertmanager", webhook({"A", "B", "C"}), "delivery-7", kNow);
  ASSERT_EQ(events.size(), 3u);
  std::set<std::string> ids;
  for (const auto& event : events) {
    EXPECT_TRUE(std::regex_match(event.eventId, std::regex("delivery-7:[0-9a-f]{24}")))
        << event.eventId;
    ids.insert(event.eventId);
  }
  EXPECT_EQ(ids.size(), 3u);
  auto again = readBatch("alertmanager", webhook({"A", "B", "C"}), "delivery-7", kNow);
  EXPECT_EQ(again[0].eventId, events[0].eventId);

  // Alerts sent without fingerprints, all of one status and start, still
  // get an id each, from the fingerprints derived from their labels, and
  // the same ones every time.
  auto bare = readBatch("grafana", webhook({"A", "B", "C"}, false), "delivery-8", kNow);
  std::set<std::string> bareIds;
  for (const auto& event : bare) {
    EXPECT_EQ(event.eventId, batchEventId("delivery-8", 3, [&] {
                Event derived;
                derived.fingerprint = event.fingerprint;
                derived.status = "firing";
                derived.startsAt = event.startsAt;
                derived.startsAtOffset = 3600;
                return derived;
              }()));
    bareIds.insert(event.eventId);
  }
  EXPECT_EQ(bareIds.size(), 3u);
  EXPECT_EQ(readBatch("grafana", webhook({"A", "B", "C"}, false), "delivery-8", kNow)[2].eventId,
            bare[2].eventId);

  // Without a key the sender's own ids stay, and a single event takes the key.
  auto generic = json::parse(R"({"event_id":"e-1","title":"Disk full"})");
  EXPECT_EQ(readBatch("generic", generic, "", kNow)[0].eventId, "e-1");
  EXPECT_EQ(readBatch("generic", generic, "k", kNow)[0].eventId, "k");
  // The events come back normalised.
  EXPECT_EQ(readBatch("generic", generic, "", kNow)[0].status, "firing");
}

TEST(IntakeBatch, RefusesTheWholeBody) {
  std::vector<std::string> thousand(1000, "A");
  std::string longKey(201, 'k');
  struct Case {
    const char* name;
    std::string kind;
    json::value body;
    std::string key;
    std::string message;
  } cases[] = {
      {"no alerts", "alertmanager", webhook({}), "", kMsgNoAlerts},
      {"one bad event of three", "grafana", webhook({"A", "", "C"}), "", "title is required"},
      {"key of 201 bytes", "generic", json::parse(R"({"title":"x"})"), longKey,
       kMsgIdempotencyKeyTooLong},
      {"key that is not UTF-8", "generic", json::parse(R"({"title":"x"})"), "k\xff",
       kMsgIdempotencyKeyText},
      {"format before key", "alertmanager", webhook({}), longKey, kMsgNoAlerts},
      {"bad status", "generic", json::parse(R"({"title":"x","status":"ok"})"), "",
       "status must be firing or resolved"},
      {"sentry without issue", "sentry", json::parse(R"({"action":"created","data":{}})"), "",
       "Sentry issue.id or event.issue_id is required"},
      {"zabbix without event id", "zabbix", json::parse(R"({"event_value":"1"})"), "",
       "Zabbix event_id is required"},
      {"unknown kind", "nagios", json::parse(R"({"title":"x"})"), "", "unsupported integration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.kind, c.body, c.key), c.message);
  }
  EXPECT_EQ(refusal("alertmanager", webhook(thousand), std::string(200, 'k')), "accepted");
  // A JSON type error answers the format's own text.
  std::string typeError = refusal("generic", json::parse(R"({"title":5})"));
  EXPECT_NE(typeError, "accepted");
  EXPECT_NE(typeError.find("title"), std::string::npos) << typeError;
}

}  // namespace
}  // namespace ravenly
