/*
 * Rewrites the state, acknowledgement, pause and timer fields of an Alert in memory; storing the
 * result is left to the caller. The moves do not check which state the alert is in, so the caller
 * must pick one that fits. A source silence runs through several of them: silence attaches it and
 * pauses the alert, interruptSilence or retireSilence marks it for withdrawal, and closeSilence
 * records its end.
 */
#include "app/alerts/alert_lifecycle.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/alerts/policy_walk.h"

namespace ravenly {
namespace {

void clearAcknowledgement(Alert& a) {
  // The first_acked fields are left alone, so the record of the first response outlives every
  // restart of paging.
  a.acked_at.reset();
  a.acked_by.clear();
  a.acked_name.clear();
}

// Reminders and policy steps run only while an alert is firing.
void holdFiringTimers(Alert& a) {
  a.policy_next_at.reset();
  a.next_reminder_at.reset();
}

SourceSilence& silenceOf(Alert& a) {
  if (!a.source_silence) throw std::logic_error("alert " + a.id + " has no source silence");
  return *a.source_silence;
}

void markSilenceLeaving(Alert& a, Time now) {
  SourceSilence& s = silenceOf(a);
  s.state = std::string(silence_state::kCancelPending);
  // Due at once, so the next silence check picks it up without waiting for an earlier schedule.
  s.check_after = now;
}

}  // namespace

void fire(Alert& a, Time now, Time startsAt) {
  a.state = AlertState::Firing;
  a.created_at = now;
  a.starts_at = startsAt;
  a.recipients.clear();
  a.backup_ids.clear();
}

void reopen(Alert& a, Time now) {
  a.state = AlertState::Firing;
  a.resolved_at.reset();
  a.resolution_origin.clear();
  clearAcknowledgement(a);
  a.snooze_until.reset();
  a.escalate_at.reset();
  a.ack_deadline.reset();
  a.escalated = false;
  resetPolicies(a, now);
}

void resolve(Alert& a, Resolution by, Time at) {
  a.state = AlertState::Resolved;
  a.resolved_at = at;
  a.snooze_until.reset();
  a.escalate_at.reset();
  a.ack_deadline.reset();
  switch (by) {
    // The reminder and policy times are not touched in this case; routing after the move settles
    // them.
    case Resolution::SourceEvent:
      a.resolution_origin = std::string(resolution_origin::kSource);
      break;
    case Resolution::SilenceCheck:
      a.resolution_origin = std::string(resolution_origin::kSourceSync);
      holdFiringTimers(a);
      break;
  }
}

void mergeInto(Alert& a, std::string_view survivorId, Time now) {
  // A peer merge is not routed, so no later step recomputes the times: what is cleared here stays
  // cleared.
  a.state = AlertState::Resolved;
  a.resolved_at = now;
  a.merged_into = std::string(survivorId);
  a.escalate_at.reset();
  a.next_reminder_at.reset();
  a.snooze_until.reset();
}

void acknowledge(Alert& a, Time now, std::string_view userId, std::string_view name) {
  a.state = AlertState::Acknowledged;
  a.acked_at = now;
  a.acked_by = std::string(userId);
  a.acked_name = std::string(name);
  // If u1 acknowledges, the acknowledgement expires and u2 then acknowledges, acked_by becomes u2
  // while first_acked_by stays u1.
  if (!a.first_acked_at) {
    a.first_acked_at = now;
    a.first_acked_by = std::string(userId);
    a.first_acked_name = std::string(name);
  }
  a.snooze_until.reset();
  a.escalate_at.reset();
  // An assignee chosen earlier keeps the alert even when somebody else acknowledges it.
  if (a.assignee_id.empty()) a.assignee_id = std::string(userId);
  holdFiringTimers(a);
}

void snooze(Alert& a, Time until) {
  a.state = AlertState::Snoozed;
  a.snooze_until = until;
  a.escalate_at.reset();
  a.ack_deadline.reset();
  holdFiringTimers(a);
}

void silence(Alert& a, SourceSilence silence) {
  // Read before the move below, after which the parameter must not be relied on.
  const Time until = silence.ends_at;
  a.source_silence = std::move(silence);
  snooze(a, until);
}

void resume(Alert& a, Time now) {
  clearAcknowledgement(a);
  pageAgain(a, now);
}

void pageAgain(Alert& a, Time now) {
  a.state = AlertState::Firing;
  a.snooze_until.reset();
  a.ack_deadline.reset();
  a.next_reminder_at.reset();
  a.escalate_at.reset();
  a.escalated = false;
  resetPolicies(a, now);
}

void interruptSilence(Alert& a, Time now) {
  // Comes first because it throws when there is no source silence, and the alert is then still
  // unchanged.
  markSilenceLeaving(a, now);
  pageAgain(a, now);
}

void retireSilence(Alert& a, Time now) { markSilenceLeaving(a, now); }

void closeSilence(Alert& a, std::string_view state, Time now) {
  SourceSilence& s = silenceOf(a);
  s.state = std::string(state);
  s.last_checked_at = now;
  s.check_after.reset();
  s.last_error.clear();
}

void upgradeSeverity(Alert& a, Time now) {
  clearAcknowledgement(a);
  pageAgain(a, now);
  a.ack_policy_seconds = 0;
}

void expireAcknowledgement(Alert& a, Time now) {
  a.state = AlertState::Firing;
  clearAcknowledgement(a);
  a.ack_deadline.reset();
  a.next_reminder_at.reset();
  a.escalate_at.reset();
  a.escalated = false;
  // The assignee is kept; only the acknowledgement is dropped.
  ++a.ack_repage_count;
  resetPolicies(a, now);
}

void escalateToBackups(Alert& a) {
  // Stays set until a move that restarts paging clears it, which lets the next round escalate
  // again.
  a.escalated = true;
  a.escalate_at.reset();
}

void remind(Alert& a, Time now) {
  ++a.reminder_count;
  // Counted from now, not from the time that was due: a reminder due at 10:00 but handled at 10:02
  // with an interval of 300 seconds is next due at 10:07, so a late run causes no burst of missed
  // reminders.
  a.next_reminder_at = now + std::chrono::seconds(a.reminder_interval_seconds);
}

void assign(Alert& a, std::string_view userId) {
  a.assignee_id = std::string(userId);
  // While firing, the running times are kept, so handing the alert over does not delay its next
  // reminder.
  if (a.state != AlertState::Firing) holdFiringTimers(a);
}

}  // namespace ravenly
