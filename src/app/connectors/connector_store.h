#pragma once
// Every statement about a source's connector columns (`connector` and the
// sealed `connector_secret`) and the alerts a silence concerns.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert.h"
#include "core/json.h"
#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

// The connector columns of a live source.
struct ConnectorRow {
  std::string kind;
  json::value connector;
  std::string secret;
};

// A source whose credential blob is of the first format.
struct SourceBoundSecret {
  std::string sourceId;
  json::value connector;
  std::string secret;
};

// An alert that a silence check may pick: its workspace and document.
struct SilenceCandidate {
  std::string workspaceId;
  Alert alert;
};

class ConnectorStore {
 public:
  // The source `sourceId` of the workspace unless it is revoked; with
  // `forUpdate` its row stays locked until the transaction ends.
  static std::optional<ConnectorRow> find(db::Executor& db, std::string_view sourceId,
                                          std::string_view workspaceId, bool forUpdate);

  // Replaces the stored connector and its sealed credentials.
  static void save(db::Executor& db, std::string_view sourceId, std::string_view workspaceId,
                   const json::value& connector, std::string_view secret);

  // Locks and returns every source (of any workspace, revoked or not) whose
  // credential blob is of the first format.
  static std::vector<SourceBoundSecret> lockSourceBoundSecrets(db::Tx& tx);
  // Replaces the credential blob alone.
  static void saveSecret(db::Executor& db, std::string_view sourceId, std::string_view secret);

  // Writes back the stored connector alone (the outcome of a test call).
  static void saveConnector(db::Executor& db, std::string_view sourceId,
                            std::string_view workspaceId, const json::value& connector);

  // The alert of the workspace, as stored; nothing when there is none.
  static std::optional<Alert> findAlert(db::Executor& db, std::string_view workspaceId,
                                        std::string_view alertId);

  // REQUIRES: `tx` is the claim's own short transaction. Claims the next
  // alert whose silence needs a check, leasing it to the caller until
  // `leaseUntil`, and returns it with its row locked until `tx` ends: an
  // active or withdrawn ("cancel_pending") silence, and either the alert is
  // no longer snoozed or the silence's check is due at `now`; the least
  // recently changed first, alerts another check holds (locked or leased)
  // passed over, and those in `skip` (already checked in this pass) left
  // out.
  static std::optional<SilenceCandidate> claimNextCheck(db::Tx& tx, Time now,
                                                        const std::vector<std::string>& skip,
                                                        Time leaseUntil);

  // Ends the lease of a check of `alertId`.
  static void releaseCheck(db::Executor& db, std::string_view alertId);
};

}  // namespace ravenly
