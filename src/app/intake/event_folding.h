#pragma once
// How one normalised event folds into the alert of its problem: the
// decision (a new alert, an update, a reopen, or a stale event that is only
// recorded) and the change of the document, with what the change means for
// the timeline and for the page. Pure: the instant is passed in, and the
// caller supplies the one workspace setting a resolve needs.
#include <map>
#include <string>
#include <string_view>

#include "app/alerts/alert.h"
#include "app/intake/event_formats.h"
#include "core/time.h"

namespace ravenly {

enum class Fold {
  kNew,     // a new alert (no alert yet, or a new lifecycle after a resolved one)
  kUpdate,  // the current alert takes the event
  kReopen,  // an alert a person closed fires again in the same lifecycle
  kStale,   // the event belongs to an earlier lifecycle: recorded, nothing changes
  // A resolution of an alert that is already resolved (a repeated resolved
  // notification, a comment sent after recovery): recorded, nothing changes.
  kAlreadyResolved,
  // An event that may not open an alert, with none open: nothing at all.
  kNothing,
};

// Decides for event `event` and the current alert `current` (the newest
// alert of the source and fingerprint, resolved or not; null when there is
// none).
Fold decideFold(const Alert* current, const Event& event);

// The rank of a severity, smaller for more severe: critical 0, warning 1,
// anything else 2.
int severityRank(std::string_view severity);

// Whether a source silence still covers an event with these labels: every
// matcher is a plain equality matcher whose value equals the label of that
// name (a missing label counts as empty).
bool silenceCovers(const SourceSilence& silence, const std::map<std::string, std::string>& labels);

// What a fold did, for the timeline entry and the page.
struct FoldOutcome {
  bool upgraded = false;     // a higher severity on an existing alert
  bool interrupted = false;  // an active source silence no longer covers the problem
  // The timeline kind of the change (first match: source_silence_interrupted,
  // severity_upgraded, reopened, resolved, accepted, deduplicated).
  std::string_view timelineKind;
  // The page sounds: the alert is firing and it is new, reopened, upgraded,
  // or its source silence was interrupted.
  bool sound = false;
};

// Applies a non-stale event to `alert` at `now`: the reopen, the event's
// fields and count, a severity upgrade, the source silence, the resolution
// (erasing the description when `eraseDescriptionOnResolve`). A new alert
// arrives as a draft with its id, source and fingerprint set; it gets its
// state, creation and start times here. The revision is the caller's
// (the alert change pattern adds one).
FoldOutcome foldEvent(Alert& alert, const Event& event, Fold fold, Time now,
                      bool eraseDescriptionOnResolve);

}  // namespace ravenly
