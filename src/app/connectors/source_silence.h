#pragma once
// The changes a silence makes to its alert, shared by the requests of
// responders and the background checks. Each is a piece of an AlertEdit.
#include <string_view>

#include "app/alerts/alert.h"
#include "app/alerts/alert_changes.h"
#include "core/time.h"

namespace ravenly {

inline constexpr std::string_view kSilenceProvider = "alertmanager";
// The actor of checks that act on their own.
inline constexpr std::string_view kSystemActor = "system";

// The silence no longer holds the alert back: it fires again from the first
// step of its policies (pageAgain), routed and paged with sound.
void releaseFromSilence(AlertEdit& edit);

}  // namespace ravenly
