#pragma once
// The background side of source silences, one pass per worker cycle: each
// active silence is watched at its Alertmanager, and both sides are kept
// consistent.
//
//   the silence ended early there, the problem goes on  → expired; the alert
//                                                          fires and pages again
//   no matching alert is left there                      → silence removed there;
//                                                          the incident resolves
//   the alert changed here (resolved, re-fired, severity → silence removed there
//     upgraded: "cancel_pending"; no longer snoozed)
//   the Alertmanager cannot be asked                     → the error is kept on the
//                                                          silence; retried later
#include <string>
#include <vector>

#include "app/alerts/alert_changes.h"
#include "app/connectors/alertmanager_connectors.h"
#include "core/clock.h"
#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

class SilenceChecks {
 public:
  static constexpr int kChecksPerPass = 20;

  SilenceChecks(db::Pool& pool, const Clock& clock, AlertChanges& changes,
                const AlertmanagerConnectors& connectors)
      : pool_(pool), clock_(clock), changes_(changes), connectors_(connectors) {}

  // One pass: up to 20 checks, until no alert is due. Each alert is checked
  // at most once per pass. A failure at the Alertmanager is recorded on the
  // silence and the pass goes on; any other error ends the pass and is
  // thrown.
  void tickAlertmanagerSilences(const Context& ctx);

  // One check; false when no alert was due. `checked` holds the alerts this
  // pass has already checked and gains the one checked now. No transaction
  // or row lock is open while the Alertmanager is asked: a short
  // transaction claims the alert with a lease, the Alertmanager is asked,
  // and another short transaction records what it said, unless what the
  // check decided on changed meanwhile (the alert is then checked again at
  // the next cycle).
  bool tickAlertmanagerSilence(const Context& ctx, std::vector<std::string>& checked);

 private:
  struct Verdict;
  Verdict ask(const Context& ctx, const AlertmanagerRuntimeConnector& connector,
              const Alert& alert) const;
  void record(db::Tx& tx, const std::string& workspaceId, Alert& alert, const Verdict& verdict);

  db::Pool& pool_;
  const Clock& clock_;
  AlertChanges& changes_;
  const AlertmanagerConnectors& connectors_;
};

}  // namespace ravenly
