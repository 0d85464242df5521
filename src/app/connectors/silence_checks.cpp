#include "app/connectors/silence_checks.h"

#include <chrono>
#include <optional>

#include "app/alerts/alert_lifecycle.h"
#include "app/alerts/timeline_entry.h"
#include "app/api/errors.h"
#include "app/connectors/connector_store.h"
#include "app/connectors/source_silence.h"
#include "core/text.h"
#include "db/error.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckPeriod = 30s;
constexpr auto kRetryAfterFailure = 60s;
constexpr std::size_t kMaxErrorChars = 500;

// Keeps a failed check on the silence: the state stays, the next check of a
// snoozed alert waits a minute. Bookkeeping: no new revision.
void recordFailure(AlertChanges& changes, db::Tx& tx, const std::string& workspaceId, Alert& alert,
                   std::string_view error) {
  changes.apply(tx, workspaceId, alert, [&](AlertEdit& e) {
    SourceSilence& s = *e.alert.source_silence;
    s.last_checked_at = e.now;
    s.check_after = e.now + kRetryAfterFailure;
    s.last_error = clean(error, kMaxErrorChars);
    e.write = Write::kSameRevision;
  });
}

}  // namespace

void SilenceChecks::tickAlertmanagerSilences(const Context& ctx) {
  std::vector<std::string> checked;
  for (int i = 0; i < kChecksPerPass; ++i) {
    if (!tickAlertmanagerSilence(ctx, checked)) return;
  }
}

bool SilenceChecks::tickAlertmanagerSilence(const Context& ctx, std::vector<std::string>& checked) {
  db::Tx tx(pool_, ctx);
  std::optional<SilenceCandidate> candidate =
      ConnectorStore::lockNextCandidate(tx, clock_.now(), checked);
  if (!candidate) return false;
  const std::string& workspaceId = candidate->workspaceId;
  Alert& alert = candidate->alert;
  checked.push_back(alert.id);

  AlertmanagerRuntimeConnector connector;
  try {
    connector = connectors_.load(tx, alert.source_id, workspaceId);
  } catch (const db::Error&) {
    throw;  // the transaction is unusable; the pass ends here
  } catch (const std::exception& e) {
    recordFailure(changes_, tx, workspaceId, alert, e.what());
    tx.commit();
    return true;
  }
  const AlertmanagerAPI& api = connectors_.api();
  const SourceSilence& silence = *alert.source_silence;

  // Withdrawn here (the alert changed at its source, or is no longer
  // paused): the silence goes at the Alertmanager too. Nobody is paged; the
  // change that withdrew it already did what was needed.
  if (alert.state != AlertState::Snoozed || silence.state == silence_state::kCancelPending) {
    try {
      api.deleteSilence(ctx, connector, silence.remote_id);
    } catch (const AlertmanagerError& e) {
      recordFailure(changes_, tx, workspaceId, alert, e.what());
      tx.commit();
      return true;
    }
    changes_.apply(tx, workspaceId, alert, [](AlertEdit& e) {
      closeSilence(e.alert, silence_state::kCancelled, e.now);
      e.note(timeline_kind::kSourceSilenceCancelled, kSystemActor, "",
             "Alertmanager silence снят после изменения источника");
    });
    tx.commit();
    return true;
  }

  // Active and snoozed: how do things stand at the Alertmanager? Both are
  // asked; when the silence's state cannot be learnt, that is the error.
  std::string remoteState;
  std::size_t matching = 0;
  std::optional<std::string> stateError;
  std::optional<std::string> listError;
  try {
    remoteState = api.silenceState(ctx, connector, silence.remote_id);
  } catch (const AlertmanagerError& e) {
    stateError = e.what();
  }
  try {
    matching = api.listAlerts(ctx, connector, silence.matchers).size();
  } catch (const AlertmanagerError& e) {
    listError = e.what();
  }
  if (stateError || listError) {
    recordFailure(changes_, tx, workspaceId, alert, stateError ? *stateError : *listError);
    tx.commit();
    return true;
  }

  if (matching > 0 && (remoteState == "active" || remoteState == "pending")) {
    // All as it should be: look again in 30 seconds, or at the silence's end.
    changes_.apply(tx, workspaceId, alert, [](AlertEdit& e) {
      SourceSilence& s = *e.alert.source_silence;
      Time next = std::min(e.now + kCheckPeriod, s.ends_at);
      s.check_after = next > e.now ? next : e.now + kCheckPeriod;
      s.last_checked_at = e.now;
      s.last_error.clear();
      e.write = Write::kSameRevision;
    });
  } else if (matching > 0) {
    // The silence ended early there while the problem goes on.
    changes_.apply(tx, workspaceId, alert, [](AlertEdit& e) {
      closeSilence(e.alert, silence_state::kExpired, e.now);
      releaseFromSilence(e);
      e.note(timeline_kind::kSourceSilenceExpired, kSystemActor, "",
             "Silence Alertmanager завершён; активный алерт снова пейджится");
    });
  } else {
    // The problem is gone at its source: the silence has nothing left to do
    // there, and the incident is over.
    try {
      api.deleteSilence(ctx, connector, silence.remote_id);
    } catch (const AlertmanagerError& e) {
      recordFailure(changes_, tx, workspaceId, alert, e.what());
      tx.commit();
      return true;
    }
    changes_.apply(tx, workspaceId, alert, [](AlertEdit& e) {
      closeSilence(e.alert, silence_state::kCancelled, e.now);
      resolve(e.alert, Resolution::SilenceCheck, e.now);
      // Everyone routing names learns it at once, without a sound.
      e.route = true;
      e.page = Page::kTargets;
      e.note(timeline_kind::kResolved, "Alertmanager API", "",
             "Активный алерт больше не найден; silence снят");
    });
  }
  tx.commit();
  return true;
}

}  // namespace ravenly
