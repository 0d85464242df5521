/*
 * Restarts paging inside the caller's edit, timed by e.now, and saves nothing itself.
 */
#include "app/connectors/source_silence.h"

#include "app/alerts/alert_lifecycle.h"

namespace ravenly {

void releaseFromSilence(AlertEdit& e) {
  pageAgain(e.alert, e.now);
  e.route = true;
  e.page = Page::kTargets;
  e.sound = true;
}

}  // namespace ravenly
