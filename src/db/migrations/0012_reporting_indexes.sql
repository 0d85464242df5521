------------------------------------------------------------------------------
-- Version 12: indexes for the reporting reads.
------------------------------------------------------------------------------

-- The audit view and the diagnostics list read a workspace's newest rows;
-- without these they sort every row of the table (all workspaces) per call.
CREATE INDEX IF NOT EXISTS audit_workspace_newest
  ON audit (workspace_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS deliveries_workspace_newest
  ON deliveries (workspace_id, created_at DESC, id DESC);

-- Reports read the incidents a workspace accepted during a period.
CREATE INDEX IF NOT EXISTS alerts_workspace_created
  ON alerts (workspace_id, created_at);

INSERT INTO schema_migrations(version) VALUES (12) ON CONFLICT DO NOTHING;
