#pragma once
// Every statement about sources, and their row mapping.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sources/source.h"
#include "db/transaction.h"

namespace ravenly {

class SourceStore {
 public:
  // The sources of a workspace in creation order; a live Alertmanager
  // source carries its connector's public view (built from
  // `defaultAlertmanagerURL` where it has no URL of its own).
  static std::vector<Source> list(db::Executor& db, std::string_view workspaceId,
                                  std::string_view defaultAlertmanagerURL);
  static void insert(db::Executor& db, const Source& source, std::string_view tokenHash);
  // Replaces the token (and revives a revoked source) in one statement, so
  // the old token is dead the moment the new one exists. The kind, or
  // nothing when there is no such source in the workspace.
  static std::optional<std::string> rotate(db::Executor& db, std::string_view id,
                                           std::string_view workspaceId, std::string_view tokenHash,
                                           std::string_view hint);
  static bool revoke(db::Executor& db, std::string_view id, std::string_view workspaceId);
  // The live (not revoked) source with the token digest `tokenHash`, or the
  // one with `id` in the workspace: id, workspace, name and kind; nothing
  // when there is none.
  static std::optional<Source> findByToken(db::Executor& db, std::string_view tokenHash);
  static std::optional<Source> findLive(db::Executor& db, std::string_view id,
                                        std::string_view workspaceId);
};

// The last 8 characters of a token, shown to tell tokens apart.
std::string tokenHint(std::string_view token);

}  // namespace ravenly
