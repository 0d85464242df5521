// Feeds arbitrary bodies of every intake kind through parseEvents and
// normalize. Besides crashes, hangs and unbounded memory, it traps when a
// normalised event breaks a promise acceptance relies on: the closed sets of
// status and severity, the bounds, safe links, idempotency, and that the
// JSON shape of an event reads back as the same event.
//
// The first byte picks the kind; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/intake/event_formats.h"
#include "core/json.h"
#include "core/text.h"

namespace {

using ravenly::Event;
using ravenly::EventError;

constexpr std::string_view kKinds[] = {"generic", "alertmanager", "grafana",
                                       "sentry",  "zabbix",       "unknown"};

const ravenly::Time kNow = *ravenly::parseTime("2026-03-01T12:00:00Z");

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken promise: %s\n", what);
  __builtin_trap();
}

bool storable(std::string_view text) {
  return ravenly::toValidUTF8(text) == text && text.find('\0') == std::string_view::npos;
}

bool boundedText(std::string_view text, std::size_t max) {
  return storable(text) && ravenly::utf8Length(text) <= max;
}

void checkNormalized(const Event& e) {
  require(e.status == "firing" || e.status == "resolved", "status");
  require(e.severity == "critical" || e.severity == "warning" || e.severity == "info", "severity");
  require(!e.title.empty() && boundedText(e.title, 240), "title");
  require(boundedText(e.description, 8000), "description");
  require(boundedText(e.service, 128), "service");
  require(boundedText(e.environment, 64), "environment");
  require(boundedText(e.group_key, 1024), "group_key");
  require(e.labels.size() <= 64, "label count");
  for (const auto& [key, value] : e.labels) {
    require(boundedText(key, 64) && boundedText(value, 256), "label");
  }
  require(e.links.size() <= 8, "link count");
  for (const auto& [key, value] : e.links) {
    require(boundedText(key, 32) && storable(value), "link");
    require(ravenly::equalFoldASCII(value.substr(0, 8), "https://"), "https link");
  }
  require(!e.fingerprint.empty() && e.fingerprint.size() <= 512 && storable(e.fingerprint),
          "fingerprint");
  require(e.event_id.size() <= 256 && storable(e.event_id), "event_id");
  require(!e.starts_at || !e.ends_at || *e.ends_at >= *e.starts_at, "time order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view kind = kKinds[data[0] % std::size(kKinds)];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<Event> events;
  try {
    events = ravenly::parseEvents(kind, body);
  } catch (const EventError&) {
    return 0;  // refusals are answered 400; anything else escapes and is a finding
  }

  for (Event& e : events) {
    // What acceptance derives its idempotency key from must always be writable.
    require(!ravenly::startsAtJSON(e).empty(), "starts_at text");
    try {
      ravenly::normalize(e, kNow);
    } catch (const EventError&) {
      continue;
    }
    checkNormalized(e);

    Event again = e;
    ravenly::normalize(again, kNow);
    require(again == e, "idempotent");

    std::string text = ravenly::json::serialize(ravenly::toJSON(e));
    std::vector<Event> back = ravenly::parseEvents("generic", text);
    require(back.size() == 1 && back.front() == e, "JSON shape reads back");
  }
  return 0;
}
