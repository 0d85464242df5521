// How an event folds into the alert of its problem, without a database: the
// decision between a new alert, an update, a reopen and a stale event, and
// what each does to the document, the timeline kind and the sound of the
// page.
#include "app/intake/event_folding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/alerts/timeline_entry.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;

const Time kNow = *parseTime("2026-03-01T10:00:00Z");
const Time kStart = kNow - 2h;

Event event(std::string status, std::optional<Time> startsAt = std::nullopt,
            std::string severity = "warning") {
  Event e;
  e.fingerprint = "disk-full";
  e.status = std::move(status);
  e.severity = std::move(severity);
  e.title = "Disk full";
  e.description = "95% used";
  e.service = "db";
  e.environment = "prod";
  e.labels = {{"host", "db1"}};
  e.links = {{"runbook", "https://runbooks.example/disk"}};
  e.startsAt = startsAt;
  return e;
}

Alert alert(std::string_view state, std::string_view origin = "") {
  Alert a;
  a.id = "alt_1";
  a.source_id = "srcid_1";
  a.source_name = "Prometheus";
  a.fingerprint = "disk-full";
  EXPECT_TRUE(fromWireName(state, a.state)) << state;
  a.severity = "warning";
  a.title = "Old title";
  a.description = "old";
  a.service = "old-service";
  a.labels = {{"old", "label"}};
  a.group_key = "old-group";
  a.count = 3;
  a.revision = 5;
  a.created_at = kStart;
  a.starts_at = kStart;
  a.last_seen = kStart;
  a.resolution_origin = std::string(origin);
  if (a.state == AlertState::Resolved) a.resolved_at = kStart + 1h;
  return a;
}

TEST(DecideFold, Table) {
  const Time before = kStart - 1min;
  const Time after = kStart + 1min;
  struct Case {
    const char* name;
    std::optional<Alert> current;
    Event event;
    Fold fold;
  } cases[] = {
      {"no alert, firing", std::nullopt, event("firing"), Fold::kNew},
      {"no alert, resolving", std::nullopt, event("resolved", kStart), Fold::kNew},
      {"open, no start", alert("firing"), event("firing"), Fold::kUpdate},
      {"open, same start", alert("acknowledged"), event("firing", kStart), Fold::kUpdate},
      {"open, later start", alert("snoozed"), event("firing", after), Fold::kUpdate},
      {"open, earlier start", alert("firing"), event("firing", before), Fold::kStale},
      {"open, resolving earlier start", alert("firing"), event("resolved", before), Fold::kStale},
      {"open, resolving", alert("firing"), event("resolved", kStart), Fold::kUpdate},
      {"resolved by source, firing later", alert("resolved", "source"), event("firing", after),
       Fold::kNew},
      {"resolved by source, firing same start", alert("resolved", "source"),
       event("firing", kStart), Fold::kStale},
      {"resolved by source, firing without start", alert("resolved", "source"), event("firing"),
       Fold::kNew},
      {"resolved by source, resolving again", alert("resolved", "source"),
       event("resolved", kStart), Fold::kAlreadyResolved},
      {"resolved by source, resolving later", alert("resolved", "source"), event("resolved", after),
       Fold::kAlreadyResolved},
      {"resolved by operator, resolving", alert("resolved", "operator"), event("resolved"),
       Fold::kAlreadyResolved},
      {"resolved by source, resolving earlier", alert("resolved", "source"),
       event("resolved", before), Fold::kStale},
      {"resolved by operator, firing without start", alert("resolved", "operator"), event("firing"),
       Fold::kReopen},
      {"resolved by operator, firing same start", alert("resolved", "operator"),
       event("firing", kStart), Fold::kReopen},
      {"resolved by operator, firing earlier", alert("resolved", "operator"),
       event("firing", before), Fold::kReopen},
      {"resolved by operator, firing later", alert("resolved", "operator"), event("firing", after),
       Fold::kNew},
      {"resolved by a silence check, firing same start", alert("resolved", "source_sync"),
       event("firing", kStart), Fold::kStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decideFold(c.current ? &*c.current : nullptr, c.event), c.fold);
  }
}

// An event that may only close an open alert (a Sentry issue archived)
// opens none, and closes the open one like any resolution.
TEST(DecideFold, AnEventThatMayNotOpenOnlyClosesWhatIsOpen) {
  Event closing = event("resolved");
  closing.opensAlert = false;
  Event firing = event("firing", kStart + 1h);
  firing.opensAlert = false;
  const Alert open = alert("firing");
  const Alert resolved = alert("resolved", "source");
  EXPECT_EQ(decideFold(nullptr, closing), Fold::kNothing);
  EXPECT_EQ(decideFold(&open, closing), Fold::kUpdate);
  EXPECT_EQ(decideFold(&resolved, closing), Fold::kAlreadyResolved);
  EXPECT_EQ(decideFold(&resolved, firing), Fold::kNothing);
}

TEST(FoldEvent, ANewAlertTakesTheEventAndSounds) {
  Alert a;
  a.id = "alt_new";
  FoldOutcome out = foldEvent(a, event("firing", kStart), Fold::kNew, kNow, false);
  EXPECT_EQ(a.state, "firing");
  EXPECT_EQ(a.created_at, kNow);
  EXPECT_EQ(a.starts_at, kStart);
  EXPECT_EQ(a.last_seen, kNow);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.title, "Disk full");
  EXPECT_EQ(a.labels, (std::map<std::string, std::string>{{"host", "db1"}}));
  EXPECT_EQ(out.timelineKind, timeline_kind::kAccepted);
  EXPECT_TRUE(out.sound);
  EXPECT_FALSE(out.upgraded);

  Alert noStart;
  foldEvent(noStart, event("firing"), Fold::kNew, kNow, false);
  EXPECT_EQ(noStart.starts_at, kNow);

  // A resolving event without any alert opens one that is resolved at once.
  Alert resolved;
  out = foldEvent(resolved, event("resolved", kStart), Fold::kNew, kNow, false);
  EXPECT_EQ(resolved.state, "resolved");
  EXPECT_EQ(resolved.resolution_origin, "source");
  EXPECT_EQ(resolved.resolved_at, kNow);
  EXPECT_EQ(out.timelineKind, timeline_kind::kResolved);
  EXPECT_FALSE(out.sound);
}

TEST(FoldEvent, AnUpdateReplacesTheEventFieldsQuietly) {
  Alert a = alert("acknowledged");
  a.acked_at = kStart;
  a.acked_by = "usr_1";
  Event e = event("firing");
  e.description.clear();
  e.links.clear();
  FoldOutcome out = foldEvent(a, e, Fold::kUpdate, kNow, false);
  EXPECT_EQ(a.state, "acknowledged");
  EXPECT_EQ(a.acked_by, "usr_1");
  EXPECT_EQ(a.count, 4);
  EXPECT_EQ(a.revision, 5) << "the revision is the alert change pattern's";
  EXPECT_EQ(a.created_at, kStart);
  EXPECT_EQ(a.starts_at, kStart);
  EXPECT_EQ(a.last_seen, kNow);
  EXPECT_EQ(a.title, "Disk full");
  EXPECT_EQ(a.description, "") << "empty values replace the old ones too";
  EXPECT_EQ(a.service, "db");
  EXPECT_EQ(a.group_key, "");
  EXPECT_TRUE(a.links.empty());
  EXPECT_EQ(out.timelineKind, timeline_kind::kDeduplicated);
  EXPECT_FALSE(out.sound);
}

TEST(FoldEvent, AReopenStartsOverAndSounds) {
  Alert a = alert("resolved", "operator");
  a.acked_at = kStart;
  a.acked_by = "usr_1";
  a.acked_name = "Ann";
  a.snooze_until = kNow + 1h;
  a.escalated = true;
  a.policies.push_back(ActivePolicy{.key = "rule_1", .step = 2, .round = 1, .done = true});
  FoldOutcome out = foldEvent(a, event("firing"), Fold::kReopen, kNow, false);
  EXPECT_EQ(a.id, "alt_1");
  EXPECT_EQ(a.state, "firing");
  EXPECT_FALSE(a.resolved_at);
  EXPECT_EQ(a.resolution_origin, "");
  EXPECT_FALSE(a.acked_at);
  EXPECT_EQ(a.acked_by, "");
  EXPECT_EQ(a.acked_name, "");
  EXPECT_FALSE(a.snooze_until);
  EXPECT_FALSE(a.escalated);
  EXPECT_EQ(a.policies[0].step, 0);
  EXPECT_FALSE(a.policies[0].done);
  EXPECT_EQ(a.policies[0].not_before, kNow);
  EXPECT_EQ(out.timelineKind, timeline_kind::kReopened);
  EXPECT_TRUE(out.sound);
}

TEST(FoldEvent, ResolutionTimes) {
  struct Case {
    const char* name;
    std::optional<Time> endsAt;
    Time resolvedAt;
  } cases[] = {
      {"an hour ago", kNow - 1h, kNow - 1h},
      {"absent", std::nullopt, kNow},
      {"an hour ahead", kNow + 1h, kNow},
      {"a little ahead of a slow clock", kNow + 3min, kNow + 3min},
      {"exactly at the limit", kNow + 5min, kNow + 5min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Alert a = alert("snoozed");
    a.snooze_until = kNow + 1h;
    a.escalate_at = kNow + 10min;
    a.ack_deadline = kNow + 20min;
    Event e = event("resolved", kStart);
    e.endsAt = c.endsAt;
    FoldOutcome out = foldEvent(a, e, Fold::kUpdate, kNow, false);
    EXPECT_EQ(a.state, "resolved");
    EXPECT_EQ(a.resolved_at, c.resolvedAt);
    EXPECT_EQ(a.resolution_origin, "source");
    EXPECT_FALSE(a.snooze_until);
    EXPECT_FALSE(a.escalate_at);
    EXPECT_FALSE(a.ack_deadline);
    EXPECT_EQ(a.description, "95% used");
    EXPECT_EQ(out.timelineKind, timeline_kind::kResolved);
    EXPECT_FALSE(out.sound);
  }
  Alert erased = alert("firing");
  foldEvent(erased, event("resolved"), Fold::kUpdate, kNow, true);
  EXPECT_EQ(erased.description, "");
  // The setting concerns resolutions only.
  Alert kept = alert("firing");
  foldEvent(kept, event("firing"), Fold::kUpdate, kNow, true);
  EXPECT_EQ(kept.description, "95% used");
}

TEST(FoldEvent, SeverityUpgrades) {
  // A critical event on an acknowledged warning alert pages again from the start.
  Alert a = alert("acknowledged");
  a.acked_at = kStart;
  a.acked_by = "usr_1";
  a.acked_name = "Ann";
  a.ack_deadline = kNow + 1h;
  a.next_reminder_at = kNow + 1h;
  a.escalate_at = kNow + 1h;
  a.escalated = true;
  a.ack_policy_seconds = 300;
  a.first_acked_by = "usr_1";
  FoldOutcome out =
      foldEvent(a, event("firing", std::nullopt, "critical"), Fold::kUpdate, kNow, false);
  EXPECT_TRUE(out.upgraded);
  EXPECT_EQ(a.state, "firing");
  EXPECT_FALSE(a.acked_at);
  EXPECT_EQ(a.acked_by, "");
  EXPECT_FALSE(a.ack_deadline);
  EXPECT_FALSE(a.next_reminder_at);
  EXPECT_FALSE(a.escalate_at);
  EXPECT_FALSE(a.escalated);
  EXPECT_EQ(a.ack_policy_seconds, 0);
  EXPECT_EQ(a.first_acked_by, "usr_1") << "the first acknowledgement is history";
  EXPECT_EQ(out.timelineKind, timeline_kind::kSeverityUpgraded);
  EXPECT_TRUE(out.sound);

  struct Case {
    const char* from;
    const char* to;
    bool upgraded;
  } ranks[] = {
      {"warning", "critical", true}, {"info", "warning", true},
      {"info", "critical", true},    {"critical", "warning", false},
      {"warning", "warning", false}, {"warning", "info", false},
      {"", "info", false},           {"", "warning", true},
  };
  for (const auto& c : ranks) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    Alert b = alert("acknowledged");
    b.severity = c.from;
    b.acked_by = "usr_1";
    EXPECT_EQ(
        foldEvent(b, event("firing", std::nullopt, c.to), Fold::kUpdate, kNow, false).upgraded,
        c.upgraded);
    EXPECT_EQ(b.state, c.upgraded ? "firing" : "acknowledged");
    EXPECT_EQ(b.severity, c.to);
  }

  // A new alert has nothing to upgrade; a resolving upgrade is recorded as
  // an upgrade but the alert stays resolved and silent.
  Alert fresh;
  EXPECT_FALSE(foldEvent(fresh, event("firing", std::nullopt, "critical"), Fold::kNew, kNow, false)
                   .upgraded);
  Alert closing = alert("acknowledged");
  out = foldEvent(closing, event("resolved", std::nullopt, "critical"), Fold::kUpdate, kNow, false);
  EXPECT_TRUE(out.upgraded);
  EXPECT_EQ(closing.state, "resolved");
  EXPECT_EQ(out.timelineKind, timeline_kind::kSeverityUpgraded);
  EXPECT_FALSE(out.sound);
}

SourceSilence activeSilence(std::vector<AlertmanagerMatcher> matchers) {
  SourceSilence s;
  s.provider = "alertmanager";
  s.remote_id = "silence-1";
  s.state = std::string(silence_state::kActive);
  s.matchers = std::move(matchers);
  s.starts_at = kStart;
  s.ends_at = kNow + 1h;
  return s;
}

AlertmanagerMatcher equal(std::string name, std::string value) {
  return {.name = std::move(name), .value = std::move(value), .isRegex = false, .isEqual = true};
}

TEST(FoldEvent, SourceSilences) {
  struct Case {
    const char* name;
    std::vector<AlertmanagerMatcher> matchers;
    std::string status;
    std::string severity;
    bool interrupted;
    const char* silenceState;
    const char* alertState;
    std::string_view kind;
  } cases[] = {
      {"still covered",
       {equal("host", "db1")},
       "firing",
       "warning",
       false,
       "active",
       "snoozed",
       timeline_kind::kDeduplicated},
      {"no matchers cover everything",
       {},
       "firing",
       "warning",
       false,
       "active",
       "snoozed",
       timeline_kind::kDeduplicated},
      {"label changed",
       {equal("host", "db2")},
       "firing",
       "warning",
       true,
       "cancel_pending",
       "firing",
       timeline_kind::kSourceSilenceInterrupted},
      {"missing label counts as empty",
       {equal("team", "")},
       "firing",
       "warning",
       false,
       "active",
       "snoozed",
       timeline_kind::kDeduplicated},
      {"missing label against a value",
       {equal("team", "ops")},
       "firing",
       "warning",
       true,
       "cancel_pending",
       "firing",
       timeline_kind::kSourceSilenceInterrupted},
      {"regex matcher",
       {{.name = "host", .value = "db1", .isRegex = true, .isEqual = true}},
       "firing",
       "warning",
       true,
       "cancel_pending",
       "firing",
       timeline_kind::kSourceSilenceInterrupted},
      {"negative matcher",
       {{.name = "host", .value = "db2", .isRegex = false, .isEqual = false}},
       "firing",
       "warning",
       true,
       "cancel_pending",
       "firing",
       timeline_kind::kSourceSilenceInterrupted},
      {"severity upgrade",
       {equal("host", "db1")},
       "firing",
       "critical",
       true,
       "cancel_pending",
       "firing",
       timeline_kind::kSourceSilenceInterrupted},
      {"resolved at the source",
       {equal("host", "db2")},
       "resolved",
       "warning",
       false,
       "cancel_pending",
       "resolved",
       timeline_kind::kResolved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Alert a = alert("snoozed");
    a.snooze_until = kNow + 1h;
    a.next_reminder_at = kNow + 10min;
    a.escalated = true;
    a.source_silence = activeSilence(c.matchers);
    FoldOutcome out =
        foldEvent(a, event(c.status, std::nullopt, c.severity), Fold::kUpdate, kNow, false);
    EXPECT_EQ(out.interrupted, c.interrupted);
    EXPECT_EQ(a.source_silence->state, c.silenceState);
    EXPECT_EQ(a.source_silence->check_after, std::string_view(c.silenceState) == "active"
                                                 ? std::nullopt
                                                 : std::optional<Time>(kNow));
    EXPECT_EQ(a.state, c.alertState);
    EXPECT_EQ(out.timelineKind, c.kind);
    EXPECT_EQ(out.sound, c.interrupted);
    if (c.interrupted) {
      EXPECT_FALSE(a.snooze_until);
      EXPECT_FALSE(a.next_reminder_at);
      EXPECT_FALSE(a.escalated);
    }
  }
  // A silence that is already on its way out is left alone.
  Alert a = alert("snoozed");
  a.source_silence = activeSilence({equal("host", "db2")});
  a.source_silence->state = std::string(silence_state::kCancelPending);
  FoldOutcome out = foldEvent(a, event("firing"), Fold::kUpdate, kNow, false);
  EXPECT_FALSE(out.interrupted);
  EXPECT_EQ(a.state, "snoozed");
  EXPECT_FALSE(a.source_silence->check_after);
}

}  // namespace
}  // namespace ravenly
