#include "app/intake/event_formats.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>

#include "app/sources/source.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/links.h"
#include "core/numbers.h"
#include "core/text.h"

namespace ravenly {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Deep enough for every format and for the nested extras senders attach
// (Sentry event payloads), shallow enough to keep a hostile body cheap.
constexpr std::size_t kMaxDepth = 64;

constexpr std::size_t kMaxLabels = 64;
constexpr std::size_t kMaxLinks = 8;
constexpr std::size_t kMaxFingerprintBytes = 512;
constexpr std::size_t kMaxEventIDBytes = 256;
constexpr auto kFutureSlack = std::chrono::minutes(5);

// Senders write the zero time (year 1) to mean "not set".
constexpr Time kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
// Times outside years 1 to 9999 cannot be written back as RFC 3339.
constexpr Time kEndOfTime{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}};

// ---------------------------------------------------------------------------
// Reading JSON with the house rules: keys matched without regard to letter
// case, unknown keys ignored, null meaning "not given", and a value of the
// wrong type refusing the whole body with a message that says where it was.

// Where a value sits in the body, as a chain through the enclosing values;
// rendered only when an error needs it.
struct Where {
  const Where* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;

  Where member(std::string_view name) const { return Where{this, name, 0, false}; }
  Where element(std::size_t i) const { return Where{this, {}, i, true}; }

  std::string render() const {
    std::string out = parent ? parent->render() : std::string();
    if (isIndex) {
      out += '[' + std::to_string(index) + ']';
    } else if (!key.empty()) {
      if (!out.empty()) out += '.';
      // Map keys come from the sender: keep the message valid and short.
      out += utf8Prefix(toValidUTF8(key), 64);
    }
    return out;
  }
};

const Where kBody{};

std::string_view kindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

[[noreturn]] void refuse(const Where& at, std::string_view what) {
  std::string path = at.render();
  if (path.empty()) throw EventError("JSON body " + std::string(what));
  throw EventError("JSON value \"" + path + "\" " + std::string(what));
}

[[noreturn]] void wrongType(const Where& at, std::string_view expected, const value& got) {
  refuse(at, "must be " + std::string(expected) + ", not " + std::string(kindName(got)));
}

// Strings reach the database and other people's screens: invalid UTF-8 and
// NUL (which PostgreSQL text cannot hold) become U+FFFD.
std::string safeText(std::string_view raw) {
  // Nearly every string is plain ASCII without NUL, which needs no repair.
  if (std::all_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) - 1u < 0x7Fu; })) {
    return std::string(raw);
  }
  std::string out = toValidUTF8(raw);
  if (out.find('\0') == std::string::npos) return out;
  std::string replaced;
  replaced.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '\0') {
      replaced += "\xEF\xBF\xBD";
    } else {
      replaced += c;
    }
  }
  return replaced;
}

// The member `key` of `obj`, or nullptr when it is absent or null.
const value* member(const object& obj, std::string_view key) {
  const value* v = json::findKey(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string readText(const value* v, const Where& at) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) wrongType(at, "a string", *v);
  return safeText(v->get_string());
}

std::string textMember(const object& obj, std::string_view key, const Where& at) {
  return readText(member(obj, key), at.member(key));
}

// An identifier that senders write as a string or as a number.
std::string idMember(const object& obj, std::string_view key, const Where& at) {
  const value* v = member(obj, key);
  if (!v) return {};
  switch (v->kind()) {
    case boost::json::kind::string:
      return safeText(v->get_string());
    case boost::json::kind::int64:
      return std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v->get_uint64());
    case boost::json::kind::double_:
      if (!std::isfinite(v->get_double())) refuse(at.member(key), "is out of range");
      return formatPlainDecimal(v->get_double());
    default:
      wrongType(at.member(key), "a string or number", *v);
  }
}

const object* objectMember(const object& obj, std::string_view key, const Where& at) {
  const value* v = member(obj, key);
  if (!v) return nullptr;
  if (!v->is_object()) wrongType(at.member(key), "an object", *v);
  return &v->get_object();
}

const array* arrayMember(const object& obj, std::string_view key, const Where& at) {
  const value* v = member(obj, key);
  if (!v) return nullptr;
  if (!v->is_array()) wrongType(at.member(key), "an array", *v);
  return &v->get_array();
}

std::map<std::string, std::string> stringMapMember(const object& obj, std::string_view key,
                                                   const Where& at) {
  std::map<std::string, std::string> out;
  const object* map = objectMember(obj, key, at);
  if (!map) return out;
  Where here = at.member(key);
  for (const auto& kv : *map) {
    out[safeText(kv.key())] = readText(&kv.value(), here.member(kv.key()));
  }
  return out;
}

int offsetOf(std::string_view text) {
  char last = text.back();
  if (last == 'Z' || last == 'z') return 0;
  // parseTime accepted the text, so it ends in "+hh:mm" or "-hh:mm".
  std::string_view tail = text.substr(text.size() - 6);
  int seconds = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 3600 +
                ((tail[4] - '0') * 10 + (tail[5] - '0')) * 60;
  return tail[0] == '-' ? -seconds : seconds;
}

// Reads an RFC 3339 time; the zero time counts as absent.
std::optional<Time> timeMember(const object& obj, std::string_view key, const Where& at,
                               int* offset) {
  const value* v = member(obj, key);
  *offset = 0;
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(at.member(key), "an RFC 3339 time string", *v);
  std::string_view text = v->get_string();
  std::optional<Time> t = parseTime(text);
  if (!t) refuse(at.member(key), "must be an RFC 3339 time");
  if (*t == kZeroTime) return std::nullopt;
  if (*t < kZeroTime || *t >= kEndOfTime) refuse(at.member(key), "is out of range");
  *offset = offsetOf(text);
  return t;
}

const object& asObject(const value& v, const Where& at) {
  if (!v.is_object()) wrongType(at, "an object", v);
  return v.get_object();
}

std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!c.empty()) return std::string(c);
  }
  return {};
}

std::string_view lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string_view() : std::string_view(it->second);
}

// ---------------------------------------------------------------------------
// The formats.

Event readGeneric(const object& body) {
  Event e;
  e.eventId = textMember(body, "event_id", kBody);
  e.fingerprint = textMember(body, "fingerprint", kBody);
  e.status = textMember(body, "status", kBody);
  e.severity = textMember(body, "severity", kBody);
  e.service = textMember(body, "service", kBody);
  e.environment = textMember(body, "environment", kBody);
  e.title = textMember(body, "title", kBody);
  e.description = textMember(body, "description", kBody);
  e.labels = stringMapMember(body, "labels", kBody);
  e.links = stringMapMember(body, "links", kBody);
  e.startsAt = timeMember(body, "starts_at", kBody, &e.startsAtOffset);
  e.endsAt = timeMember(body, "ends_at", kBody, &e.endsAtOffset);
  e.groupKey = textMember(body, "group_key", kBody);
  return e;
}

// Prometheus Alertmanager's webhook, which Grafana's alerting also speaks.
std::vector<Event> readAlertmanager(const object& body) {
  std::string status = textMember(body, "status", kBody);
  std::string groupKey = textMember(body, "groupKey", kBody);
  std::string title = textMember(body, "title", kBody);
  std::string message = textMember(body, "message", kBody);
  textMember(body, "externalURL", kBody);  // type-checked only
  std::vector<Event> events;
  const array* alerts = arrayMember(body, "alerts", kBody);
  // A notification always carries its alerts; one without any is not one.
  if (!alerts || alerts->empty()) throw EventError(kMsgNoAlerts);
  Where list = kBody.member("alerts");
  events.reserve(alerts->size());
  for (std::size_t i = 0; i < alerts->size(); ++i) {
    const value& item = (*alerts)[i];
    Where at = list.element(i);
    static const object kEmpty;
    const object& alert = item.is_null() ? kEmpty : asObject(item, at);

    std::string alertStatus = textMember(alert, "status", at);
    std::string fingerprint = textMember(alert, "fingerprint", at);
    std::string generatorURL = textMember(alert, "generatorURL", at);
    std::string dashboardURL = textMember(alert, "dashboardURL", at);
    textMember(alert, "panelURL", at);  // type-checked only
    auto labels = stringMapMember(alert, "labels", at);
    auto annotations = stringMapMember(alert, "annotations", at);

    Event e;
    e.fingerprint = std::move(fingerprint);
    e.status = firstNonEmpty({alertStatus, status});
    e.severity = lookup(labels, "severity");
    e.service = firstNonEmpty({lookup(labels, "service"), lookup(labels, "job")});
    e.environment = firstNonEmpty({lookup(labels, "environment"), lookup(labels, "env")});
    e.title = firstNonEmpty({lookup(annotations, "summary"), lookup(annotations, "title"),
                             lookup(labels, "alertname"), title});
    e.description = firstNonEmpty({lookup(annotations, "description"), message});
    // Empty links are created on purpose; normalisation drops them.
    e.links["source"] = std::move(generatorURL);
    e.links["dashboard"] = std::move(dashboardURL);
    e.links["runbook"] = lookup(annotations, "runbook_url");
    e.labels = std::move(labels);
    e.startsAt = timeMember(alert, "startsAt", at, &e.startsAtOffset);
    e.endsAt = timeMember(alert, "endsAt", at, &e.endsAtOffset);
    e.groupKey = groupKey;
    events.push_back(std::move(e));
  }
  return events;
}

// Grafana's legacy dashboard alerting: one rule's state per message, with
// no `alerts` list.
std::vector<Event> readGrafanaLegacy(const object& body) {
  std::string ruleId = idMember(body, "ruleId", kBody);
  std::string ruleName = textMember(body, "ruleName", kBody);
  std::string state = toLowerASCII(textMember(body, "state", kBody));
  std::string title = textMember(body, "title", kBody);
  std::string message = textMember(body, "message", kBody);
  std::string ruleURL = textMember(body, "ruleUrl", kBody);
  auto tags = stringMapMember(body, "tags", kBody);
  // A paused rule or one still pending says nothing about the problem.
  if (state == "paused" || state == "pending") return {};

  Event e;
  // Every state but "ok" is a problem (alerting, no_data): a state this
  // reader does not know pages rather than being lost.
  e.status = state == "ok" ? "resolved" : "firing";
  if (!ruleId.empty()) e.fingerprint = "grafana:rule:" + ruleId;
  e.severity = lookup(tags, "severity");
  e.service = firstNonEmpty({lookup(tags, "service"), lookup(tags, "job")});
  e.environment = firstNonEmpty({lookup(tags, "environment"), lookup(tags, "env")});
  e.title = firstNonEmpty({ruleName, title});
  e.description = std::move(message);
  e.links["source"] = std::move(ruleURL);
  e.labels = std::move(tags);
  return {std::move(e)};
}

std::vector<Event> readGrafana(const object& body) {
  if (!json::findKey(body, "alerts") && json::findKey(body, "state")) {
    return readGrafanaLegacy(body);
  }
  return readAlertmanager(body);
}

// Sentry's project may be a slug, a numeric id or a project object.
std::string sentryProject(const value* project, const Where& at) {
  if (!project) return {};
  if (project->is_string()) return safeText(project->get_string());
  if (project->is_int64()) return std::to_string(project->get_int64());
  if (project->is_uint64()) return std::to_string(project->get_uint64());
  if (project->is_double()) {
    if (!std::isfinite(project->get_double())) refuse(at, "is out of range");
    return formatPlainDecimal(project->get_double());
  }
  if (project->is_object()) {
    const value* slug = member(project->get_object(), "slug");
    if (slug && slug->is_string()) return safeText(slug->get_string());
  }
  return {};
}

std::map<std::string, std::string> sentryTags(const object& event, const Where& at) {
  std::map<std::string, std::string> labels;
  const array* tags = arrayMember(event, "tags", at);
  if (!tags) return labels;
  Where list = at.member("tags");
  for (std::size_t i = 0; i < tags->size(); ++i) {
    const value& tag = (*tags)[i];
    if (tag.is_null()) continue;
    Where here = list.element(i);
    if (!tag.is_array()) wrongType(here, "an array", tag);
    const array& pair = tag.get_array();
    // Every part is type-checked, even of the tags that are not pairs.
    std::array<std::string, 2> parts;
    for (std::size_t k = 0; k < pair.size(); ++k) {
      std::string part = readText(&pair[k], here.element(k));
      if (k < 2) parts[k] = std::move(part);
    }
    if (pair.size() == 2) labels[std::move(parts[0])] = std::move(parts[1]);
  }
  return labels;
}

// One Sentry occurrence of an issue: an issue webhook, an issue alert's
// event, an error webhook's error. `issue` and `event` may be empty objects.
Event sentryOccurrence(std::string_view action, const object& issue, const Where& issueAt,
                       const object& event, const Where& eventAt) {
  std::string issueID = idMember(issue, "id", issueAt);
  std::string issueTitle = textMember(issue, "title", issueAt);
  std::string issueCulprit = textMember(issue, "culprit", issueAt);
  std::string issueLevel = textMember(issue, "level", issueAt);
  std::string issueStatus = textMember(issue, "status", issueAt);
  std::string permalink = textMember(issue, "permalink", issueAt);
  std::string issueWebURL = textMember(issue, "web_url", issueAt);
  std::string projectSlug;
  if (const object* project = objectMember(issue, "project", issueAt)) {
    projectSlug = textMember(*project, "slug", issueAt.member("project"));
  }

  std::string eventID = textMember(event, "event_id", eventAt);
  std::string eventIssueID = idMember(event, "issue_id", eventAt);
  std::string webURL = textMember(event, "web_url", eventAt);
  std::string eventProject = sentryProject(member(event, "project"), eventAt.member("project"));
  std::string eventTitle = textMember(event, "title", eventAt);
  std::string eventMessage = textMember(event, "message", eventAt);
  std::string eventLevel = textMember(event, "level", eventAt);
  std::string eventEnvironment = textMember(event, "environment", eventAt);
  std::string eventCulprit = textMember(event, "culprit", eventAt);
  auto labels = sentryTags(event, eventAt);

  std::string issueKey = firstNonEmpty({issueID, eventIssueID});
  if (issueKey.empty()) throw EventError("Sentry issue.id or event.issue_id is required");

  Event e;
  e.eventId = std::move(eventID);
  e.fingerprint = "sentry:" + issueKey;
  if (action == "archived" || action == "ignored" || issueStatus == "ignored" ||
      issueStatus == "archived") {
    // Somebody decided in Sentry that this issue needs no one: it closes an
    // open incident and opens none.
    e.status = "resolved";
    e.opensAlert = false;
  } else {
    e.status = action == "resolved" || issueStatus == "resolved" ? "resolved" : "firing";
  }
  e.severity = firstNonEmpty({issueLevel, eventLevel});
  e.service = firstNonEmpty({projectSlug, eventProject});
  e.environment = firstNonEmpty({eventEnvironment, lookup(labels, "environment")});
  e.title = firstNonEmpty({issueTitle, eventTitle, eventMessage});
  e.description = firstNonEmpty({issueCulprit, eventCulprit});
  e.links["source"] = firstNonEmpty({permalink, issueWebURL, webURL});
  e.labels = std::move(labels);
  return e;
}

// A metric alert: one incident per alert rule, opened at warning or
// critical, raised from warning to critical, and resolved.
Event sentryMetricAlert(std::string_view action, const object& data, const Where& dataAt) {
  const object* metric = objectMember(data, "metric_alert", dataAt);
  Where metricAt = dataAt.member("metric_alert");
  static const object kEmpty;
  if (!metric) metric = &kEmpty;
  const object* rule = objectMember(*metric, "alert_rule", metricAt);
  Where ruleAt = metricAt.member("alert_rule");
  if (!rule) rule = &kEmpty;

  std::string ruleID = idMember(*rule, "id", ruleAt);
  std::string ruleName = textMember(*rule, "name", ruleAt);
  std::string environment = textMember(*rule, "environment", ruleAt);
  std::string metricTitle = textMember(*metric, "title", metricAt);
  std::string started = textMember(*metric, "date_started", metricAt);
  std::string title = textMember(data, "description_title", dataAt);
  std::string text = textMember(data, "description_text", dataAt);
  std::string webURL = textMember(data, "web_url", dataAt);
  std::string project;
  for (const object* holder : {rule, metric}) {
    const array* projects = arrayMember(*holder, "projects", holder == rule ? ruleAt : metricAt);
    if (project.empty() && projects && !projects->empty() && (*projects)[0].is_string()) {
      project = safeText((*projects)[0].get_string());
    }
  }
  if (ruleID.empty()) throw EventError("Sentry metric_alert.alert_rule.id is required");

  Event e;
  e.fingerprint = "sentry:metric:" + ruleID;
  if (action == "resolved") {
    e.status = "resolved";
    e.keepsSeverity = true;
  } else {
    e.status = "firing";
    e.severity = std::string(action);
  }
  // The rule's name stays the same through the incident; the description
  // title ("Critical: …", "Resolved: …") does not.
  e.title = firstNonEmpty({ruleName, metricTitle, title});
  e.description = std::move(text);
  e.service = std::move(project);
  e.environment = std::move(environment);
  e.links["source"] = std::move(webURL);
  // Each incident of the rule starts a lifecycle of its own. A start time
  // that cannot be read costs nothing but that distinction.
  if (auto start = parseTime(started); start && *start > kZeroTime && *start < kEndOfTime) {
    e.startsAt = start;
    e.startsAtOffset = offsetOf(started);
  }
  return e;
}

// The body of Sentry's legacy WebHooks plugin: the issue's fields at the top
// level, its latest event below.
Event sentryLegacyPlugin(const object& body) {
  std::string issueID = idMember(body, "id", kBody);
  std::string projectSlug = textMember(body, "project_slug", kBody);
  std::string project = sentryProject(member(body, "project"), kBody.member("project"));
  std::string level = textMember(body, "level", kBody);
  std::string culprit = textMember(body, "culprit", kBody);
  std::string message = textMember(body, "message", kBody);
  std::string url = textMember(body, "url", kBody);
  static const object kEmpty;
  const object* event = objectMember(body, "event", kBody);
  Where eventAt = kBody.member("event");
  if (!event) event = &kEmpty;
  std::string eventID = textMember(*event, "event_id", eventAt);
  std::string eventTitle = textMember(*event, "title", eventAt);
  std::string eventLevel = textMember(*event, "level", eventAt);
  std::string environment = textMember(*event, "environment", eventAt);
  auto labels = sentryTags(*event, eventAt);
  if (issueID.empty()) throw EventError("Sentry issue.id or event.issue_id is required");

  Event e;
  e.eventId = std::move(eventID);
  e.fingerprint = "sentry:" + issueID;
  e.status = "firing";
  e.severity = firstNonEmpty({level, eventLevel});
  e.service = firstNonEmpty({projectSlug, project});
  e.environment = firstNonEmpty({environment, lookup(labels, "environment")});
  e.title = firstNonEmpty({eventTitle, message});
  e.description = std::move(culprit);
  e.links["source"] = std::move(url);
  e.labels = std::move(labels);
  return e;
}

// Sentry sends one kind of webhook per resource. The Sentry-Hook-Resource
// header names it when present; otherwise the body's shape tells.
std::vector<Event> readSentry(const object& body, std::string_view resourceHeader) {
  std::string action = textMember(body, "action", kBody);
  static const object kEmpty;
  const object* data = objectMember(body, "data", kBody);
  Where dataAt = kBody.member("data");
  auto part = [&](std::string_view key) {
    return data ? objectMember(*data, key, dataAt) : nullptr;
  };

  std::string resource = toLowerASCII(resourceHeader);
  const bool paging = resource.empty() || resource == "issue" || resource == "event_alert" ||
                      resource == "error" || resource == "metric_alert";
  // An installation, a comment, or any resource that is not about a
  // problem: answered, and nothing opens.
  if (!paging || part("installation")) return {};

  if (resource == "metric_alert" || part("metric_alert")) {
    return {sentryMetricAlert(action, data ? *data : kEmpty, dataAt)};
  }
  if (const object* error = part("error")) {
    return {
        sentryOccurrence(action, kEmpty, dataAt.member("issue"), *error, dataAt.member("error"))};
  }
  const object* issue = part("issue");
  const object* event = part("event");
  if (!data && (json::findKey(body, "id") || json::findKey(body, "event"))) {
    return {sentryLegacyPlugin(body)};
  }
  // An assignment is about who works on the issue, not a new occurrence.
  if (issue && action == "assigned") return {};
  return {sentryOccurrence(action, issue ? *issue : kEmpty, dataAt.member("issue"),
                           event ? *event : kEmpty, dataAt.member("event"))};
}

// Zabbix media types send macros, which arrive as strings or as numbers
// depending on how the media type was written; every value is read as text.
std::string zabbixText(const object& body, std::string_view key) {
  const value* v = member(body, key);
  if (!v) return {};
  switch (v->kind()) {
    case boost::json::kind::string:
      return safeText(v->get_string());
    case boost::json::kind::int64:
      return std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v->get_uint64());
    case boost::json::kind::double_:
      if (!std::isfinite(v->get_double())) refuse(kBody.member(key), "is out of range");
      return formatShortestDecimal(v->get_double());
    case boost::json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    default:
      wrongType(kBody.member(key), "a string, number or boolean", *v);
  }
}

// A decimal integer as Zabbix writes severities; anything else counts as 0.
long long readInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

Event readZabbix(const object& body) {
  // Read every member first so that a wrong type is reported before a
  // missing event id, whatever the order.
  std::string eventValue = zabbixText(body, "event_value");
  std::string nseverity = zabbixText(body, "event_nseverity");
  std::string name = zabbixText(body, "event_name");
  std::string subject = zabbixText(body, "alert_subject");
  std::string eventID = zabbixText(body, "event_id");
  std::string deliveryID = zabbixText(body, "delivery_id");
  std::string updated = zabbixText(body, "event_update_timestamp");
  std::string message = zabbixText(body, "alert_message");
  std::string host = zabbixText(body, "host_name");
  std::string environment = zabbixText(body, "environment");
  std::string url = zabbixText(body, "event_url");

  if (eventID.empty()) throw EventError("Zabbix event_id is required");
  Event e;
  e.status = eventValue == "0" ? "resolved" : "firing";
  long long severity = readInteger(nseverity);
  e.severity = severity >= 4 ? "critical" : severity >= 2 ? "warning" : "info";
  e.title = firstNonEmpty({name, subject});
  e.fingerprint = "zabbix:" + eventID;
  // Without a delivery id, each update of a problem is its own occurrence.
  e.eventId = deliveryID.empty() ? eventID + ":" + e.status + ":" + updated : deliveryID;
  e.description = std::move(message);
  e.service = host;
  e.environment = std::move(environment);
  e.labels["host"] = std::move(host);
  e.links["source"] = std::move(url);
  return e;
}

// ---------------------------------------------------------------------------
// Normalisation.

// clean trims before it cuts, so a cut can leave white space at the end,
// which a second normalisation would trim; trimming it now keeps
// normalisation idempotent. Only a text cut to `max` can end that way.
std::string cleanBounded(std::string_view text, std::size_t max) {
  std::string out = clean(text, max);
  if (utf8Length(out) == max) out = clean(out, max);
  return out;
}

std::string_view mapSeverity(std::string_view lowered) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"critical", "critical"}, {"disaster", "critical"}, {"fatal", "critical"},
      {"high", "critical"},     {"page", "critical"},     {"warning", "warning"},
      {"warn", "warning"},      {"average", "warning"},   {"error", "warning"},
      {"", "warning"},          {"info", "info"},         {"informational", "info"},
      {"ok", "info"},           {"none", "info"},
  };
  for (const auto& [input, severity] : kTable) {
    if (input == lowered) return severity;
  }
  return {};
}

// Words that tools use for severities beyond the table: priorities (P1 is
// the most urgent) and log levels. Any other word is taken as a warning,
// which pages and can be told apart by its label, rather than refused.
std::string_view mapSeverityLeniently(std::string_view lowered) {
  std::string_view known = mapSeverity(lowered);
  if (!known.empty()) return known;
  if (lowered == "p1" || lowered == "p2") return "critical";
  if (lowered == "p3") return "warning";
  if (lowered == "p4" || lowered == "p5" || lowered == "debug" || lowered == "trace") return "info";
  return "warning";
}

// Keeps the first `limit` entries in key order.
void keepFirst(std::map<std::string, std::string>& map, std::size_t limit) {
  if (map.size() <= limit) return;
  map.erase(std::next(map.begin(), static_cast<std::ptrdiff_t>(limit)), map.end());
}

// Labels are shown to responders and sent to phones: credential-like keys
// are dropped whole, whatever their value.
bool secretLabelKey(std::string_view key) {
  static const RE2 pattern(
      "(?i)(password|passwd|secret|token|authorization|api.?key|cookie|credential)");
  return RE2::PartialMatch(key, pattern);
}

std::string deriveFingerprint(const Event& e) {
  std::string text;
  text.reserve(e.service.size() + e.environment.size() + e.title.size() + 64);
  text += e.service;
  text += '\0';
  text += e.environment;
  text += '\0';
  text += e.title;
  // std::map orders keys by unsigned bytes, which keeps this independent of
  // the order in which the sender wrote the labels.
  for (const auto& [key, label] : e.labels) {
    text += '\0';
    text += key;
    text += '=';
    text += label;
  }
  return hash(text);
}

std::string formatWithOffset(Time t, int offsetSeconds) {
  std::string text = formatTime(t + std::chrono::seconds(offsetSeconds));
  if (offsetSeconds == 0) return text;
  int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  text.pop_back();  // the 'Z'
  text += zone;
  return text;
}

std::vector<Event> readBody(std::string_view kind, const value& body, const IntakeHints& hints) {
  if (kind == "generic") return {readGeneric(asObject(body, kBody))};
  if (kind == "alertmanager") return readAlertmanager(asObject(body, kBody));
  if (kind == "grafana") return readGrafana(asObject(body, kBody));
  if (kind == "sentry") return readSentry(asObject(body, kBody), hints.sentryResource);
  if (kind == "zabbix") {
    const object& obj = asObject(body, kBody);
    if (!json::findKey(obj, "event_value")) return {readGeneric(obj)};
    return {readZabbix(obj)};
  }
  throw EventError("unsupported integration");
}

}  // namespace

std::vector<Event> parseEvents(std::string_view kind, std::string_view body,
                               const IntakeHints& hints) {
  if (!knownSourceKind(kind)) throw EventError("unsupported integration");
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Senders are not always careful with encodings; bad bytes are repaired
  // as the strings are read rather than refusing the whole body.
  options.allow_invalid_utf8 = true;
  // The parsed tree lives only while events are read out of it.
  boost::json::monotonic_resource memory;
  boost::system::error_code ec;
  value parsed = boost::json::parse(body, ec, &memory, options);
  if (ec) throw EventError("invalid JSON: " + ec.message());
  return readBody(kind, parsed, hints);
}

std::vector<Event> parseEvents(std::string_view kind, const char* body, const IntakeHints& hints) {
  return parseEvents(kind, std::string_view(body), hints);
}

std::vector<Event> parseEvents(std::string_view kind, const value& body, const IntakeHints& hints) {
  return readBody(kind, body, hints);
}

Leniency leniencyOf(std::string_view kind) {
  if (kind == "alertmanager" || kind == "grafana") return {.severity = true, .repairs = true};
  if (kind == "sentry") return {.severity = true, .repairs = false};
  return {};
}

NormalizedEvent normalize(Event& e, Time now, Leniency leniency) {
  e.status = toLowerASCII(e.status);
  if (e.status.empty()) e.status = "firing";
  if (e.status != "firing" && e.status != "resolved") {
    throw EventError("status must be firing or resolved");
  }

  const std::string lowered = toLowerASCII(e.severity);
  std::string_view severity =
      leniency.severity ? mapSeverityLeniently(lowered) : mapSeverity(lowered);
  if (severity.empty()) throw EventError("severity must be critical, warning or info");
  e.severity = severity;

  if (leniency.repairs) {
    // A sender's clock running ahead is common; the event is simply taken
    // as starting when it arrived.
    if (e.startsAt && *e.startsAt > now + kFutureSlack) {
      e.startsAt = now;
      e.startsAtOffset = 0;
    }
    if (e.startsAt && e.endsAt && *e.endsAt < *e.startsAt) {
      e.endsAt.reset();
      e.endsAtOffset = 0;
    }
    keepFirst(e.labels, kMaxLabels);
    keepFirst(e.links, kMaxLinks);
  }

  e.title = cleanBounded(e.title, 240);
  e.description = cleanBounded(e.description, 8000);
  e.service = cleanBounded(e.service, 128);
  e.environment = cleanBounded(e.environment, 64);
  e.groupKey = cleanBounded(e.groupKey, 1024);
  if (e.title.empty()) throw EventError("title is required");

  // Counted as received, so that a sender cannot slip past the limit with
  // entries that are about to be dropped.
  if (e.labels.size() > kMaxLabels) throw EventError("maximum 64 labels");
  if (e.links.size() > kMaxLinks) throw EventError("maximum 8 links");

  std::map<std::string, std::string> labels;
  for (const auto& [key, label] : e.labels) {
    if (secretLabelKey(key)) continue;
    labels[cleanBounded(key, 64)] = cleanBounded(label, 256);
  }
  e.labels = std::move(labels);

  std::map<std::string, std::string> links;
  for (const auto& [key, link] : e.links) {
    if (isSafeLink(link)) links[cleanBounded(key, 32)] = link;
  }
  e.links = std::move(links);

  if (e.fingerprint.size() > kMaxFingerprintBytes || e.eventId.size() > kMaxEventIDBytes) {
    throw EventError("fingerprint or event_id too long");
  }
  if (e.startsAt && *e.startsAt > now + kFutureSlack) {
    throw EventError("starts_at is in the future");
  }
  if (e.startsAt && e.endsAt && *e.endsAt < *e.startsAt) {
    throw EventError("ends_at precedes starts_at");
  }
  if (e.fingerprint.empty()) e.fingerprint = deriveFingerprint(e);
  return NormalizedEvent(e);
}

boost::json::value toJSON(const Event& e) {
  auto stringMap = [](const std::map<std::string, std::string>& map) {
    object out;
    out.reserve(map.size());
    for (const auto& [key, v] : map) out.emplace(key, v);
    return out;
  };
  object out;
  out.reserve(13);
  out.emplace("event_id", e.eventId);
  out.emplace("fingerprint", e.fingerprint);
  out.emplace("status", e.status);
  out.emplace("severity", e.severity);
  out.emplace("service", e.service);
  out.emplace("environment", e.environment);
  out.emplace("title", e.title);
  out.emplace("description", e.description);
  out.emplace("labels", stringMap(e.labels));
  out.emplace("links", stringMap(e.links));
  if (e.startsAt) out.emplace("starts_at", formatWithOffset(*e.startsAt, e.startsAtOffset));
  if (e.endsAt) out.emplace("ends_at", formatWithOffset(*e.endsAt, e.endsAtOffset));
  if (!e.groupKey.empty()) out.emplace("group_key", e.groupKey);
  return out;
}

std::string startsAtJSON(const Event& e) {
  if (!e.startsAt) return "null";
  return json::serialize(value(formatWithOffset(*e.startsAt, e.startsAtOffset)));
}

}  // namespace ravenly
