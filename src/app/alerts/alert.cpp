#include "app/alerts/alert.h"

#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace ravenly {
namespace {

// The keys of `obj` that no described member of T reads, in their order.
// A key counts as read when it is the one json::decodeInto picked for a
// member (an exact match wins over one differing only in letter case), so a
// stray "State" beside "state" is kept rather than silently dropped.
template <class T>
json::object unknownKeys(const json::object& obj) {
  std::unordered_set<const json::value*> read;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto member) {
        if (const json::value* v = json::findKey(obj, json::fieldName(member.name))) {
          read.insert(v);
        }
      });
  json::object extra;
  for (const auto& kv : obj) {
    if (!read.contains(&kv.value())) extra.emplace(kv.key(), kv.value());
  }
  return extra;
}

// Appends the kept keys after the known ones. A kept key never equals a
// written one: it would have been read into its member.
void appendExtra(json::value& out, const json::object& extra) {
  if (extra.empty() || !out.is_object()) return;
  auto& obj = out.as_object();
  for (const auto& kv : extra) obj.emplace(kv.key(), kv.value());
}

// The JSON member `name` of `obj` as an object, as the decoder chose it.
const json::object* memberObject(const json::object& obj, std::string_view name) {
  const json::value* v = json::findKey(obj, name);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const json::array* memberArray(const json::object& obj, std::string_view name) {
  const json::value* v = json::findKey(obj, name);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// Keeps the unknown keys of each element of a decoded array; the decoder
// makes one element per JSON element (null included), so indices line up.
template <class T, class Fill>
void keepElementExtras(const json::object& obj, std::string_view name, std::vector<T>& items,
                       Fill fill) {
  const json::array* arr = memberArray(obj, name);
  if (!arr || arr->size() != items.size()) return;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if ((*arr)[i].is_object()) fill((*arr)[i].get_object(), items[i]);
  }
}

void keepExtras(const json::object& obj, EscalationStep& step) {
  step.extra = unknownKeys<EscalationStep>(obj);
}

void keepExtras(const json::object& obj, EscalationPolicy& policy) {
  policy.extra = unknownKeys<EscalationPolicy>(obj);
  keepElementExtras(obj, "steps", policy.steps,
                    [](const json::object& o, EscalationStep& s) { keepExtras(o, s); });
}

void keepExtras(const json::object& obj, ActivePolicy& active) {
  active.extra = unknownKeys<ActivePolicy>(obj);
  if (const json::object* p = memberObject(obj, "policy")) keepExtras(*p, active.policy);
}

void keepExtras(const json::object& obj, SourceSilence& silence) {
  silence.extra = unknownKeys<SourceSilence>(obj);
  keepElementExtras(obj, "matchers", silence.matchers,
                    [](const json::object& o, AlertmanagerMatcher& m) {
                      m.extra = unknownKeys<AlertmanagerMatcher>(o);
                    });
}

void writeExtras(json::value& out, const EscalationPolicy& policy) {
  appendExtra(out, policy.extra);
  auto& steps = out.as_object()["steps"].as_array();
  for (std::size_t i = 0; i < policy.steps.size(); ++i)
    appendExtra(steps[i], policy.steps[i].extra);
}

void writeExtras(json::value& out, const ActivePolicy& active) {
  appendExtra(out, active.extra);
  writeExtras(out.as_object()["policy"], active.policy);
}

void writeExtras(json::value& out, const SourceSilence& silence) {
  appendExtra(out, silence.extra);
  auto& matchers = out.as_object()["matchers"].as_array();
  for (std::size_t i = 0; i < silence.matchers.size(); ++i) {
    appendExtra(matchers[i], silence.matchers[i].extra);
  }
}

}  // namespace

json::value encodeAlert(const Alert& alert) {
  json::value out = json::encode(alert);
  auto& obj = out.as_object();
  if (!alert.policies.empty()) {
    auto& policies = obj["policies"].as_array();
    for (std::size_t i = 0; i < alert.policies.size(); ++i) {
      writeExtras(policies[i], alert.policies[i]);
    }
  }
  if (alert.source_silence) writeExtras(obj["source_silence"], *alert.source_silence);
  appendExtra(out, alert.extra);
  return out;
}

Alert decodeAlert(const json::value& document) {
  if (!document.is_object()) throw std::runtime_error("alert document is not a JSON object");
  Alert alert;
  if (!json::decodeInto(document, alert)) {
    throw std::runtime_error("alert document has a value of the wrong type");
  }
  const json::object& obj = document.get_object();
  alert.extra = unknownKeys<Alert>(obj);
  keepElementExtras(obj, "policies", alert.policies,
                    [](const json::object& o, ActivePolicy& p) { keepExtras(o, p); });
  if (alert.source_silence) {
    if (const json::object* s = memberObject(obj, "source_silence")) {
      keepExtras(*s, *alert.source_silence);
    }
  }
  return alert;
}

namespace {

constexpr std::pair<AlertState, std::string_view> kStateNames[] = {
    {AlertState::Firing, "firing"},
    {AlertState::Acknowledged, "acknowledged"},
    {AlertState::Snoozed, "snoozed"},
    {AlertState::Resolved, "resolved"},
};

}  // namespace

std::string_view wireName(AlertState state) {
  for (const auto& [value, name] : kStateNames) {
    if (value == state) return name;
  }
  return "firing";  // unreachable: every value is in the table
}

bool fromWireName(std::string_view text, AlertState& state) {
  for (const auto& [value, name] : kStateNames) {
    if (name == text) {
      state = value;
      return true;
    }
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, AlertState state) { return out << wireName(state); }

bool isOpen(const Alert& alert) { return alert.state != AlertState::Resolved; }

}  // namespace ravenly
