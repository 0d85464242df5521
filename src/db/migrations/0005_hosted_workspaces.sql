------------------------------------------------------------------------------
-- Version 5: hosted workspaces. Never replicated, so no trigger.
------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS cloud_accounts (
  workspace_id text PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE
);

INSERT INTO schema_migrations(version) VALUES (5) ON CONFLICT DO NOTHING;
