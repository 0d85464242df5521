/*
 * Works out what an event means for the newest alert of its problem, then applies it. The Fold
 * from decideFold is handed to foldEvent with the same alert. There the order is fixed: lifecycle
 * start or reopen, event fields, source silence, resolution, severity upgrade, and last the
 * timeline kind and sound, which depend on the state those steps leave.
 */
#include "app/intake/event_folding.h"

#include <chrono>
#include <stdexcept>

#include "app/alerts/alert_lifecycle.h"
#include "app/alerts/timeline_entry.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kResolvedStatus = "resolved";
constexpr std::string_view kFiringStatus = "firing";

// A sender's clock may run a little ahead; an end further out than this is
// not believed and the resolution is taken as happening now.
constexpr auto kEndsAtSlack = 5min;

bool isResolving(const Event& e) { return e.status == kResolvedStatus; }

void takeEventFields(Alert& a, const Event& e, Time now) {
  a.count += 1;
  a.last_seen = now;
  a.title = e.title;
  a.description = e.description;
  if (!e.keepsSeverity || a.severity.empty()) a.severity = e.severity;
  a.service = e.service;
  a.environment = e.environment;
  a.labels = e.labels;
  a.links = e.links;
  a.group_key = e.groupKey;
}

bool silenceActive(const Alert& a) {
  return a.source_silence && a.source_silence->state == silence_state::kActive;
}

}  // namespace

Fold decideFold(const Alert* current, const Event& e) {
  if (!current) return e.opensAlert ? Fold::kNew : Fold::kNothing;
  const bool resolved = current->state == AlertState::Resolved;
  const bool firing = e.status == kFiringStatus;
  const bool notAfterStart = !e.startsAt || *e.startsAt <= current->starts_at;
  // Tested before staleness, which would otherwise swallow it. Take a resolved alert that started
  // at 10:00 and a firing event with the same start: closed by an operator it reopens, closed
  // otherwise it is stale. A start of 10:05 opens a new lifecycle in both cases.
  if (resolved && current->resolution_origin == resolution_origin::kOperator && firing &&
      notAfterStart) {
    return Fold::kReopen;
  }
  if (e.startsAt && (*e.startsAt < current->starts_at ||
                     (resolved && firing && *e.startsAt <= current->starts_at))) {
    return Fold::kStale;
  }
  if (resolved && firing) return e.opensAlert ? Fold::kNew : Fold::kNothing;
  // Resolving again would move the resolution time that reports measure
  // and page everybody about a problem that is already over.
  if (resolved) return Fold::kAlreadyResolved;
  return Fold::kUpdate;
}

int severityRank(std::string_view severity) {
  if (severity == "critical") return 0;
  if (severity == "warning") return 1;
  return 2;
}

bool silenceCovers(const SourceSilence& silence, const std::map<std::string, std::string>& labels) {
  for (const auto& m : silence.matchers) {
    // Only plain equality is evaluated here; any other matcher counts as not covering, so the
    // alert pages rather than stays quiet. An empty matcher list covers every event.
    if (!m.isEqual || m.isRegex) return false;
    auto label = labels.find(m.name);
    std::string_view value = label == labels.end() ? std::string_view() : label->second;
    if (m.value != value) return false;
  }
  return true;
}

FoldOutcome foldEvent(Alert& a, const Event& e, Fold fold, Time now,
                      bool eraseDescriptionOnResolve) {
  if (fold == Fold::kStale || fold == Fold::kAlreadyResolved || fold == Fold::kNothing) {
    throw std::logic_error("this event changes no alert");
  }
  if (fold == Fold::kNew) fire(a, now, e.startsAt.value_or(now));
  if (fold == Fold::kReopen) reopen(a, now);

  // Saved before takeEventFields overwrites it. From warning to critical the rank falls from 1 to
  // 0, an upgrade; the reverse is none.
  const std::string oldSeverity = a.severity;
  takeEventFields(a, e, now);

  FoldOutcome out;
  out.upgraded = fold != Fold::kNew && severityRank(a.severity) < severityRank(oldSeverity);
  if (silenceActive(a)) {
    if (isResolving(e)) {
      retireSilence(a, now);
    } else if (out.upgraded || !silenceCovers(*a.source_silence, e.labels)) {
      interruptSilence(a, now);
      out.interrupted = true;
    }
  }
  if (isResolving(e)) {
    // With now at 12:00, an end of 12:04 is kept, while 12:06 or no end at all gives 12:00.
    const bool believable = e.endsAt && *e.endsAt <= now + kEndsAtSlack;
    resolve(a, Resolution::SourceEvent, believable ? *e.endsAt : now);
    // Has to follow takeEventFields, which has just copied the event's description in.
    if (eraseDescriptionOnResolve) a.description.clear();
  }
  if (out.upgraded && a.state != AlertState::Resolved) upgradeSeverity(a, now);

  // Several of these can hold at once: a reopen that also raises the severity is filed as the
  // upgrade.
  if (out.interrupted) {
    out.timelineKind = timeline_kind::kSourceSilenceInterrupted;
  } else if (out.upgraded) {
    out.timelineKind = timeline_kind::kSeverityUpgraded;
  } else if (fold == Fold::kReopen) {
    out.timelineKind = timeline_kind::kReopened;
  } else if (isResolving(e)) {
    out.timelineKind = timeline_kind::kResolved;
  } else if (fold == Fold::kNew) {
    out.timelineKind = timeline_kind::kAccepted;
  } else {
    out.timelineKind = timeline_kind::kDeduplicated;
  }
  // The state is read after every change, so a resolving event stays silent even if it raised the
  // severity, and so does a plain repeat.
  out.sound = a.state == AlertState::Firing &&
              (fold == Fold::kNew || fold == Fold::kReopen || out.upgraded || out.interrupted);
  return out;
}

}  // namespace ravenly
