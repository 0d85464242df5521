/*
 * Reads and replaces a workspace's name and settings with one statement each, run on the executor
 * the caller passes in.
 */
#include "app/admin/workspace_store.h"

namespace ravenly {
namespace {

constexpr std::string_view kReadWorkspace = R"sql(
SELECT name, settings FROM workspaces WHERE id = $1)sql";

constexpr std::string_view kUpdateWorkspace = R"sql(
UPDATE workspaces SET name = $2, settings = $3::jsonb WHERE id = $1)sql";

}  // namespace

std::optional<WorkspaceView> WorkspaceStore::read(db::Executor& db, std::string_view workspaceId) {
  return db.exec(kReadWorkspace, workspaceId).optionalOne<WorkspaceView>();
}

bool WorkspaceStore::update(db::Executor& db, std::string_view workspaceId, std::string_view name,
                            const Settings& settings) {
  // An UPDATE counts a matched row even when its values stay the same, so false means no row has
  // this id.
  return db.exec(kUpdateWorkspace, workspaceId, name, json::encode(settings)).affected() > 0;
}

}  // namespace ravenly
