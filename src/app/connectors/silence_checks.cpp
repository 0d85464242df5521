#include "app/connectors/silence_checks.h"

#include <chrono>
#include <optional>
#include <string>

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

// Longer than a check can take (three calls of 10 seconds at most); once
// it lapses, a check that never came back is made again.
constexpr auto kCheckLease = 90s;

// What the Alertmanager told a check, learnt with no transaction open.
enum class Finding {
  Failed,      // it could not be asked; the verdict's error says why
  Withdrawn,   // the silence was withdrawn here and is now removed there
  AllWell,     // the silence and the problem are both still there
  EndedThere,  // the silence ended early there while the problem goes on
  GoneThere,   // no matching alert is left there; the silence is removed there
};

// What a check decides on: which silence, in which state, and whether the
// alert is still paused by it. When any of it changed while the
// Alertmanager was asked (a person cancelled the silence, a change at the
// source withdrew it), the verdict no longer applies; the alert is due
// again and the next cycle checks it afresh. Other changes of the alert
// meanwhile (an event's repeat, an assignment) leave the verdict standing.
struct Basis {
  std::string remoteId;
  std::string silenceState;
  bool snoozed = false;
  bool operator==(const Basis&) const = default;
};

Basis basisOf(const Alert& a) {
  return {a.source_silence ? a.source_silence->remote_id : std::string(),
          a.source_silence ? a.source_silence->state : std::string(),
          a.state == AlertState::Snoozed};
}

}  // namespace

struct SilenceChecks::Verdict {
  Finding finding = Finding::Failed;
  std::string error;
};

void SilenceChecks::tickAlertmanagerSilences(const Context& ctx) {
  std::vector<std::string> checked;
  for (int i = 0; i < kChecksPerPass; ++i) {
    if (!tickAlertmanagerSilence(ctx, checked)) return;
  }
}

bool SilenceChecks::tickAlertmanagerSilence(const Context& ctx, std::vector<std::string>& checked) {
  std::string workspaceId;
  Alert claimed;
  AlertmanagerRuntimeConnector connector;
  {
    // A short transaction claims the alert: nobody acting on it waits for
    // the Alertmanager.
    db::Tx tx(pool_, ctx);
    const Time now = clock_.now();
    std::optional<SilenceCandidate> candidate =
        ConnectorStore::claimNextCheck(tx, now, checked, now + kCheckLease);
    if (!candidate) return false;
    workspaceId = std::move(candidate->workspaceId);
    claimed = std::move(candidate->alert);
    checked.push_back(claimed.id);
    try {
      connector = connectors_.load(tx, claimed.source_id, workspaceId);
    } catch (const db::Error&) {
      throw;  // the transaction is unusable; the pass ends here
    } catch (const std::exception& e) {
      recordFailure(changes_, tx, workspaceId, claimed, e.what());
      ConnectorStore::releaseCheck(tx, claimed.id);
      tx.commit();
      return true;
    }
    tx.commit();
  }

  const Verdict verdict = ask(ctx, connector, claimed);

  db::Tx tx(pool_, ctx);
  ConnectorStore::releaseCheck(tx, claimed.id);
  std::optional<Alert> alert = AlertChanges::lockAlert(tx, workspaceId, claimed.id);
  if (alert && basisOf(*alert) == basisOf(claimed)) record(tx, workspaceId, *alert, verdict);
  tx.commit();
  return true;
}

SilenceChecks::Verdict SilenceChecks::ask(const Context& ctx,
                                          const AlertmanagerRuntimeConnector& connector,
                                          const Alert& alert) const {
  const AlertmanagerAPI& api = connectors_.api();
  const SourceSilence& silence = *alert.source_silence;

  // Withdrawn here (the alert changed at its source, or is no longer
  // paused): the silence goes at the Alertmanager too.
  if (alert.state != AlertState::Snoozed || silence.state == silence_state::kCancelPending) {
    try {
      api.deleteSilence(ctx, connector, silence.remote_id);
    } catch (const AlertmanagerError& e) {
      return {Finding::Failed, e.what()};
    }
    return {Finding::Withdrawn, {}};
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
  if (stateError || listError) return {Finding::Failed, stateError ? *stateError : *listError};
  if (matching > 0 && (remoteState == "active" || remoteState == "pending")) {
    return {Finding::AllWell, {}};
  }
  if (matching > 0) return {Finding::EndedThere, {}};
  // The problem is gone at its source: the silence has nothing left to do
  // there.
  try {
    api.deleteSilence(ctx, connector, silence.remote_id);
  } catch (const AlertmanagerError& e) {
    return {Finding::Failed, e.what()};
  }
  return {Finding::GoneThere, {}};
}

void SilenceChecks::record(db::Tx& tx, const std::string& workspaceId, Alert& alert,
                           const Verdict& verdict) {
  switch (verdict.finding) {
    case Finding::Failed:
      recordFailure(changes_, tx, workspaceId, alert, verdict.error);
      return;
    case Finding::Withdrawn:
      // Nobody is paged; the change that withdrew it already did what was
      // needed.
      changes_.apply(tx, workspaceId, alert, [](AlertEdit& e) {
        closeSilence(e.alert, silence_state::kCancelled, e.now);
        e.note(timeline_kind::kSourceSilenceCancelled, kSystemActor, "",
               "Alertmanager silence снят после изменения источника");
      });
      return;
    case Finding::AllWell:
      // Look again in 30 seconds, or at the silence's end.
      changes_.apply(tx, workspaceId, alert, [](AlertEdit& e) {
        SourceSilence& s = *e.alert.source_silence;
        Time next = std::min(e.now + kCheckPeriod, s.ends_at);
        s.check_after = next > e.now ? next : e.now + kCheckPeriod;
        s.last_checked_at = e.now;
        s.last_error.clear();
        e.write = Write::kSameRevision;
      });
      return;
    case Finding::EndedThere:
      changes_.apply(tx, workspaceId, alert, [](AlertEdit& e) {
        closeSilence(e.alert, silence_state::kExpired, e.now);
        releaseFromSilence(e);
        e.note(timeline_kind::kSourceSilenceExpired, kSystemActor, "",
               "Silence Alertmanager завершён; активный алерт снова пейджится");
      });
      return;
    case Finding::GoneThere:
      // The incident is over: everyone routing names learns it at once,
      // without a sound.
      changes_.apply(tx, workspaceId, alert, [](AlertEdit& e) {
        closeSilence(e.alert, silence_state::kCancelled, e.now);
        resolve(e.alert, Resolution::SilenceCheck, e.now);
        e.route = true;
        e.page = Page::kTargets;
        e.note(timeline_kind::kResolved, "Alertmanager API", "",
               "Активный алерт больше не найден; silence снят");
      });
      return;
  }
}

}  // namespace ravenly
