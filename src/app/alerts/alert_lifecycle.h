#pragma once
// The life of an alert: the named moves between its states, and the few
// other changes of its acknowledgement, pause and timers. Every writer
// changes these fields through the transitions below only, so that a move
// means the same wherever it is made. Each states which fields and timers
// it sets and which it clears; fields it does not name stay as they are.
//
// Routing, which most changes ask for after their move (AlertChanges),
// recomputes the timing fields from the new state: `escalate_at`,
// `next_reminder_at` and `ack_deadline` exist only for the states that use
// them, and `policy_next_at` only while firing. The transitions clear what
// must not survive the move whether routing follows or not.
//
// Pure: the instant of the change is passed in.
#include <string_view>

#include "app/alerts/alert.h"
#include "core/time.h"

namespace ravenly {

// A new alert from the first event of its problem.
//   sets: state firing, created_at = now, starts_at = `startsAt`
//   clears: recipients, backup_ids (routing names them)
void fire(Alert& alert, Time now, Time startsAt);

// An alert a person closed fires again in the same lifecycle: it starts
// over as if new, keeping its id and history.
//   sets: state firing; every policy restarted at now
//   clears: resolved_at, resolution_origin, acknowledgement (acked_at, acked_by,
//           acked_name), snooze_until, escalate_at, ack_deadline, escalated,
//           policy_next_at
void reopen(Alert& alert, Time now);

// Who closed an alert, and so what else the close resets.
enum class Resolution {
  // A resolving event from the source.
  //   sets: state resolved, resolved_at = `at`, resolution_origin "source"
  //   clears: snooze_until, escalate_at, ack_deadline
  SourceEvent,
  // A check of the source's silence found the problem gone there. The alert
  // was paused by that silence; it also drops the reminder and policy times
  // at once, so that nothing of the pause's timers outlives the close.
  //   sets: state resolved, resolved_at = `at`, resolution_origin "source_sync"
  //   clears: snooze_until, escalate_at, ack_deadline, next_reminder_at,
  //           policy_next_at
  SilenceCheck,
};
void resolve(Alert& alert, Resolution by, Time at);

// A duplicate of an alert that another site opened for the same problem,
// closed in favour of the one created first.
//   sets: state resolved, resolved_at = now, merged_into = `survivorId`
//   clears: snooze_until, escalate_at, next_reminder_at
void mergeInto(Alert& alert, std::string_view survivorId, Time now);

// A person takes the alert on.
//   sets: state acknowledged, acked_at = now, acked_by, acked_name; the first
//         acknowledgement (first_acked_*) once; the assignee when there is none
//   clears: snooze_until, escalate_at, policy_next_at, next_reminder_at
// (routing then sets the acknowledgement's re-page deadline)
void acknowledge(Alert& alert, Time now, std::string_view userId, std::string_view name);

// A person pauses paging until `until`. A running acknowledgement stays on
// record, but its deadline no longer applies: the pause decides when paging
// resumes.
//   sets: state snoozed, snooze_until = `until`
//   clears: escalate_at, ack_deadline, policy_next_at, next_reminder_at
void snooze(Alert& alert, Time until);

// The source's Alertmanager holds a silence for the problem: the alert is
// paused for as long as the silence lasts.
//   sets: source_silence = `silence`, state snoozed, snooze_until = silence.ends_at
//   clears: escalate_at, ack_deadline, policy_next_at, next_reminder_at
void silence(Alert& alert, SourceSilence silence);

// Paging starts over after a pause a person made ended, by a person or by
// its time running out: whoever is on call hears it as if new, and the
// acknowledgement that the pause held on record is dropped with it.
//   sets: state firing; every policy restarted at now
//   clears: snooze_until, acknowledgement (acked_at, acked_by, acked_name),
//           ack_deadline, next_reminder_at, escalate_at, escalated, policy_next_at
void resume(Alert& alert, Time now);

// Paging starts over after the source's silence ended early or was
// withdrawn, or no longer covers the problem. Unlike resume, an
// acknowledgement given before the silence stays on record: the silence, not
// a person, paused the alert.
//   sets: state firing; every policy restarted at now
//   clears: snooze_until, ack_deadline, next_reminder_at, escalate_at, escalated,
//           policy_next_at
void pageAgain(Alert& alert, Time now);

// A change at the source (a higher severity, labels the silence no longer
// covers) ends an active source silence: it is withdrawn at the
// Alertmanager by the next check, and the alert pages again (pageAgain).
//   sets: source_silence.state "cancel_pending", source_silence.check_after = now
void interruptSilence(Alert& alert, Time now);

// The problem is over while its source silence is active: the silence has
// served its purpose and is withdrawn by the next check.
//   sets: source_silence.state "cancel_pending", source_silence.check_after = now
void retireSilence(Alert& alert, Time now);

// A silence's life ends with `state` ("cancelled" or "expired").
//   sets: source_silence.state, source_silence.last_checked_at = now
//   clears: source_silence.check_after, source_silence.last_error
void closeSilence(Alert& alert, std::string_view state, Time now);

// A more severe problem than anybody acknowledged or paused: everything
// starts over as if it were new, its acknowledgement policy included.
//   sets: state firing, ack_policy_seconds = 0; every policy restarted at now
//   clears: acknowledgement (acked_at, acked_by, acked_name), snooze_until,
//           escalate_at, next_reminder_at, ack_deadline, escalated, policy_next_at
void upgradeSeverity(Alert& alert, Time now);

// Nobody dealt with the alert within the acknowledgement's re-page time:
// it fires again, and the re-page is counted.
//   sets: state firing, ack_repage_count + 1; every policy restarted at now
//   clears: acknowledgement (acked_at, acked_by, acked_name), ack_deadline,
//           next_reminder_at, escalate_at, escalated, policy_next_at
void expireAcknowledgement(Alert& alert, Time now);

// The alert waited long enough for its backups: they are paged from now on.
//   sets: escalated
//   clears: escalate_at
void escalateToBackups(Alert& alert);

// A reminder of a firing alert is due.
//   sets: reminder_count + 1, next_reminder_at = now + reminder interval
void remind(Alert& alert, Time now);

// Responsibility moves to `userId` (empty: nobody). Reminders and policy
// steps run only while an alert is firing, so outside that state their
// times stay cleared.
//   sets: assignee_id
//   clears (when not firing): policy_next_at, next_reminder_at
void assign(Alert& alert, std::string_view userId);

}  // namespace ravenly
