#pragma once
// The `workspaces` row as its members see it: the display name and the
// settings.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/admin/workspace_settings.h"
#include "core/json.h"
#include "db/transaction.h"

namespace ravenly {

struct WorkspaceView {
  std::string name;
  json::value settings;  // exactly as stored
};
BOOST_DESCRIBE_STRUCT(WorkspaceView, (), (name, settings))

struct WorkspaceStore {
  static std::optional<WorkspaceView> read(db::Executor& db, std::string_view workspaceId);
  // Replaces name and settings (the settings object with exactly the keys
  // of Settings); false when there is no such workspace.
  static bool update(db::Executor& db, std::string_view workspaceId, std::string_view name,
                     const Settings& settings);
};

}  // namespace ravenly
