#pragma once
// Members of a workspace: listing, creation, access changes and passwords.
#include <string_view>

namespace ravenly {

class App;

// The workspace row lock taken first by every access change, password change
// and sign-in, so that they run one after another per workspace.
inline constexpr std::string_view kLockWorkspace =
    "SELECT id FROM workspaces WHERE id=$1 FOR UPDATE";

// GET/POST /v1/users, PATCH /v1/users/{id}, and both password endpoints.
void registerUserRoutes(App& app);

}  // namespace ravenly
