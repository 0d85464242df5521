// Every transition of an alert against every field it may touch: what it
// sets, what it clears and what it leaves alone, in one table.
#include "app/alerts/alert_lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace ravenly {
namespace {

using namespace std::chrono_literals;

// These two instants lie two hours apart on purpose. The fixture below fills its time fields with
// kBefore and the transitions get kNow, so a time that was rewritten can be told from one that was
// left alone.
const Time kBefore = *parseTime("2026-03-01T10:00:00Z");
const Time kNow = *parseTime("2026-03-01T12:00:00Z");

// An empty time reads as "", so the tables below can write a cleared time in the same way as a
// cleared string.
std::string text(const std::optional<Time>& t) { return t ? formatTime(*t) : ""; }

// The fields transitions deal with, written as text ("" when empty).
const std::map<std::string, std::function<std::string(const Alert&)>>& fields() {
  // The map is built on the first call and shared by later ones. The "policy" reader needs at
  // least one policy and the two silence readers need source_silence to be set, so these readers
  // suit alerts from everythingSet, not a default Alert. A false escalated reads as "" and so
  // looks cleared, while a reset counter reads as "0". "policy" shows just the not_before of the
  // first policy, and "recipients" just the size of the list. The table test compares what has a
  // reader here, so a new field needs an entry to be covered.
  static const std::map<std::string, std::function<std::string(const Alert&)>> kFields = {
      {"state", [](const Alert& a) { return std::string(wireName(a.state)); }},
      {"acked_at", [](const Alert& a) { return text(a.acked_at); }},
      {"acked_by", [](const Alert& a) { return a.acked_by; }},
      {"first_acked_by", [](const Alert& a) { return a.first_acked_by; }},
      {"assignee_id", [](const Alert& a) { return a.assignee_id; }},
      {"snooze_until", [](const Alert& a) { return text(a.snooze_until); }},
      {"escalate_at", [](const Alert& a) { return text(a.escalate_at); }},
      {"escalated", [](const Alert& a) { return std::string(a.escalated ? "true" : ""); }},
      {"ack_deadline", [](const Alert& a) { return text(a.ack_deadline); }},
      {"next_reminder_at", [](const Alert& a) { return text(a.next_reminder_at); }},
      {"policy_next_at", [](const Alert& a) { return text(a.policy_next_at); }},
      {"policy", [](const Alert& a) { return text(a.policies.at(0).not_before); }},
      {"resolved_at", [](const Alert& a) { return text(a.resolved_at); }},
      {"resolution_origin", [](const Alert& a) { return a.resolution_origin; }},
      {"merged_into", [](const Alert& a) { return a.merged_into; }},
      {"ack_policy_seconds", [](const Alert& a) { return std::to_string(a.ack_policy_seconds); }},
      {"ack_repage_count", [](const Alert& a) { return std::to_string(a.ack_repage_count); }},
      {"reminder_count", [](const Alert& a) { return std::to_string(a.reminder_count); }},
      {"silence", [](const Alert& a) { return a.source_silence->state; }},
      {"silence_check_after", [](const Alert& a) { return text(a.source_silence->check_after); }},
      {"recipients", [](const Alert& a) { return std::to_string(a.recipients.size()); }},
  };
  return kFields;
}

// An alert with every field a transition may touch set to something.
Alert everythingSet(AlertState state) {
  Alert a;
  a.id = "alt_1";
  // Only the state differs between cases. The other fields are filled regardless of whether they
  // fit it, so a firing alert also carries a resolved_at, and a transition that leaves that field
  // alone must hand it back as kBefore.
  a.state = state;
  a.acked_at = kBefore;
  a.acked_by = "usr_acker";
  a.acked_name = "Acker";
  a.first_acked_at = kBefore;
  a.first_acked_by = "usr_first";
  a.assignee_id = "usr_owner";
  a.snooze_until = kBefore;
  a.escalate_at = kBefore;
  // True is needed here because false reads as "", which is also the text expected from a
  // transition that clears the flag.
  a.escalated = true;
  a.ack_deadline = kBefore;
  a.next_reminder_at = kBefore;
  a.policy_next_at = kBefore;
  // One policy that is already at step 1 and holds kBefore as its not_before. Transitions that
  // start paging again are expected to move that time to kNow, which the table lists as "policy".
  a.policies = {ActivePolicy{.key = "rule_1",
                             .policy = {.name = "p", .steps = {{.delay_seconds = 60}}},
                             .step = 1,
                             .not_before = kBefore}};
  a.resolved_at = kBefore;
  a.resolution_origin = "operator";
  a.ack_policy_seconds = 300;
  // Expiring an acknowledgement is expected to count up from this value, so its case lists "3".
  a.ack_repage_count = 2;
  a.reminder_count = 3;
  // The interval has no reader in the table but decides the result of remind: 600 seconds after
  // kNow is the kNow + 10min listed there, while reminder_count goes from 3 to 4.
  a.reminder_interval_seconds = 600;
  a.recipients = {"usr_a"};
  a.backup_ids = {"usr_b"};
  // The state is already "active", so the "silence" case, which puts in another active silence,
  // lists no change of state. It lists only the check time, which the new silence does not have.
  a.source_silence = SourceSilence{.state = "active", .check_after = kBefore};
  return a;
}

// Each case runs on a fresh fixture and is checked twice: first the alert after the move against
// the table, then the table itself against the fixture. Leaving a change out of a case fails just
// as listing a wrong one does.
TEST(AlertLifecycle, EachTransitionSetsAndClearsItsFields) {
  // Transitions that stamp a time are given kNow, so this text is what their stamped fields must
  // read as.
  const std::string now = formatTime(kNow);
  struct Case {
    const char* name;
    // Goes to everythingSet as the starting state. When a move leaves the state alone, as remind
    // does, the case does not list "state", and the loop then expects this one.
    AlertState from;
    std::function<void(Alert&)> move;
    // Fields whose text must change to the given one; every other field of
    // the table must keep its value.
    std::map<std::string, std::string> changed;
  } cases[] = {
      {"fire",
       AlertState::Resolved,
       [](Alert& a) { fire(a, kNow, kBefore); },
       {{"state", "firing"}, {"recipients", "0"}}},
      {"reopen",
       AlertState::Resolved,
       [](Alert& a) { reopen(a, kNow); },
       {{"state", "firing"},
        {"resolved_at", ""},
        {"resolution_origin", ""},
        {"acked_at", ""},
        {"acked_by", ""},
        {"snooze_until", ""},
        {"escalate_at", ""},
        {"ack_deadline", ""},
        {"escalated", ""},
        {"policy_next_at", ""},
        {"policy", now}}},
      {"resolve by the source",
       AlertState::Acknowledged,
       [](Alert& a) { resolve(a, Resolution::SourceEvent, kNow); },
       {{"state", "resolved"},
        {"resolved_at", now},
        {"resolution_origin", "source"},
        {"snooze_until", ""},
        {"escalate_at", ""},
        {"ack_deadline", ""}}},
      {"resolve by a silence check",
       AlertState::Snoozed,
       [](Alert& a) { resolve(a, Resolution::SilenceCheck, kNow); },
       {{"state", "resolved"},
        {"resolved_at", now},
        {"resolution_origin", "source_sync"},
        {"snooze_until", ""},
        {"escalate_at", ""},
        {"ack_deadline", ""},
        {"next_reminder_at", ""},
        {"policy_next_at", ""}}},
      {"merge",
       AlertState::Firing,
       [](Alert& a) { mergeInto(a, "alt_2", kNow); },
       {{"state", "resolved"},
        {"resolved_at", now},
        {"merged_into", "alt_2"},
        {"snooze_until", ""},
        {"escalate_at", ""},
        {"next_reminder_at", ""}}},
      {"acknowledge",
       AlertState::Firing,
       [](Alert& a) { acknowledge(a, kNow, "usr_new", "New"); },
       {{"state", "acknowledged"},
        {"acked_at", now},
        {"acked_by", "usr_new"},
        {"snooze_until", ""},
        {"escalate_at", ""},
        {"policy_next_at", ""},
        {"next_reminder_at", ""}}},
      {"snooze",
       AlertState::Acknowledged,
       [](Alert& a) { snooze(a, kNow + 1h); },
       {{"state", "snoozed"},
        {"snooze_until", formatTime(kNow + 1h)},
        {"escalate_at", ""},
        {"ack_deadline", ""},
        {"policy_next_at", ""},
        {"next_reminder_at", ""}}},
      {"silence",
       AlertState::Firing,
       [](Alert& a) { silence(a, SourceSilence{.state = "active", .ends_at = kNow + 2h}); },
       {{"state", "snoozed"},
        {"snooze_until", formatTime(kNow + 2h)},
        {"escalate_at", ""},
        {"ack_deadline", ""},
        {"policy_next_at", ""},
        {"next_reminder_at", ""},
        {"silence_check_after", ""}}},
      {"resume",
       AlertState::Snoozed,
       [](Alert& a) { resume(a, kNow); },
       {{"state", "firing"},
        {"snooze_until", ""},
        {"acked_at", ""},
        {"acked_by", ""},
        {"ack_deadline", ""},
        {"next_reminder_at", ""},
        {"escalate_at", ""},
        {"escalated", ""},
        {"policy_next_at", ""},
        {"policy", now}}},
      // The silence paused the alert, not a person: the acknowledgement stays.
      {"page again",
       AlertState::Snoozed,
       [](Alert& a) { pageAgain(a, kNow); },
       {{"state", "firing"},
        {"snooze_until", ""},
        {"ack_deadline", ""},
        {"next_reminder_at", ""},
        {"escalate_at", ""},
        {"escalated", ""},
        {"policy_next_at", ""},
        {"policy", now}}},
      {"interrupt the silence",
       AlertState::Snoozed,
       [](Alert& a) { interruptSilence(a, kNow); },
       {{"state", "firing"},
        {"snooze_until", ""},
        {"ack_deadline", ""},
        {"next_reminder_at", ""},
        {"escalate_at", ""},
        {"escalated", ""},
        {"policy_next_at", ""},
        {"policy", now},
        {"silence", "cancel_pending"},
        {"silence_check_after", now}}},
      {"retire the silence",
       AlertState::Snoozed,
       [](Alert& a) { retireSilence(a, kNow); },
       {{"silence", "cancel_pending"}, {"silence_check_after", now}}},
      {"close the silence",
       AlertState::Snoozed,
       [](Alert& a) { closeSilence(a, "expired", kNow); },
       {{"silence", "expired"}, {"silence_check_after", ""}}},
      {"upgrade the severity",
       AlertState::Acknowledged,
       [](Alert& a) { upgradeSeverity(a, kNow); },
       {{"state", "firing"},
        {"acked_at", ""},
        {"acked_by", ""},
        {"snooze_until", ""},
        {"escalate_at", ""},
        {"next_reminder_at", ""},
        {"ack_deadline", ""},
        {"escalated", ""},
        {"ack_policy_seconds", "0"},
        {"policy_next_at", ""},
        {"policy", now}}},
      {"expire the acknowledgement",
       AlertState::Acknowledged,
       [](Alert& a) { expireAcknowledgement(a, kNow); },
       {{"state", "firing"},
        {"acked_at", ""},
        {"acked_by", ""},
        {"ack_deadline", ""},
        {"next_reminder_at", ""},
        {"escalate_at", ""},
        {"escalated", ""},
        {"ack_repage_count", "3"},
        {"policy_next_at", ""},
        {"policy", now}}},
      {"escalate to the backups",
       AlertState::Firing,
       [](Alert& a) { escalateToBackups(a); },
       {{"escalate_at", ""}}},
      {"remind",
       AlertState::Firing,
       [](Alert& a) { remind(a, kNow); },
       {{"reminder_count", "4"}, {"next_reminder_at", formatTime(kNow + 10min)}}},
      {"assign a firing alert",
       AlertState::Firing,
       [](Alert& a) { assign(a, "usr_x"); },
       {{"assignee_id", "usr_x"}}},
      {"assign a paused alert",
       AlertState::Snoozed,
       [](Alert& a) { assign(a, ""); },
       {{"assignee_id", ""}, {"policy_next_at", ""}, {"next_reminder_at", ""}}},
  };
  // A failed EXPECT lets the remaining fields and cases run, so one run shows all such
  // differences, each under the case name given to SCOPED_TRACE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The untouched copy is needed after the move, both as the expected value of unlisted fields
    // and to prove that the listed ones changed.
    const Alert start = everythingSet(c.from);
    Alert a = start;
    c.move(a);
    for (const auto& [field, read] : fields()) {
      auto want = c.changed.find(field);
      // A field that is not listed must read the same as in start. For remind, "reminder_count" is
      // listed and must read "4", while "ack_policy_seconds" is not and must still read "300".
      EXPECT_EQ(read(a), want == c.changed.end() ? read(start) : want->second) << field;
    }
    // A listed change is a real one: the field held something else before.
    for (const auto& [field, value] : c.changed) {
      // The loop above walks the readers, so it would pass over a misspelt name in a case without
      // a word. This has to be an ASSERT, because at() on the next line throws for a name that has
      // no reader.
      ASSERT_TRUE(fields().contains(field)) << "unknown field " << field;
      // This reads start and not the moved alert. Listing "state" as "firing" for remind would
      // fail here, since that case already starts out firing.
      EXPECT_NE(fields().at(field)(start), value) << field << " was already " << value;
    }
  }
}

// A first acknowledgement is kept for the reports; a first one of an alert
// nobody had acknowledged yet becomes its assignee.
TEST(AlertLifecycle, TheFirstAcknowledgementStays) {
  // A default alert is used instead of the fixture, which already has a first acknowledger and an
  // assignee and so could not show either of them being filled in.
  Alert a;
  acknowledge(a, kBefore, "usr_1", "One");
  EXPECT_EQ(a.first_acked_by, "usr_1");
  EXPECT_EQ(a.first_acked_at, kBefore);
  EXPECT_EQ(a.assignee_id, "usr_1");
  // Resuming clears the current acknowledgement, as its case in the table shows, but must leave
  // the first one and the assignee for the checks below.
  resume(a, kNow);
  acknowledge(a, kNow, "usr_2", "Two");
  // The current acknowledger follows the latest call, unlike the three values checked after it.
  EXPECT_EQ(a.acked_by, "usr_2");
  EXPECT_EQ(a.first_acked_by, "usr_1");
  // The second call passed kNow, so kBefore here shows that the time is kept along with the name.
  EXPECT_EQ(a.first_acked_at, kBefore);
  // By the second call the alert has an assignee, so usr_2 does not take it over.
  EXPECT_EQ(a.assignee_id, "usr_1");
}

}  // namespace
}  // namespace ravenly
