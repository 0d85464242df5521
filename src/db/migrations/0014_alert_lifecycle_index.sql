------------------------------------------------------------------------------
-- Version 14: the lifecycle lookup of event acceptance.
------------------------------------------------------------------------------

-- Every accepted event reads the newest alert of its source and fingerprint,
-- resolved ones included, which alerts_active_fingerprint (open alerts only)
-- cannot answer: without this index each event scans every alert of the
-- installation, so intake slows down as history grows and a storm's large
-- groups run into the request deadline.
CREATE INDEX IF NOT EXISTS alerts_lifecycle
  ON alerts (workspace_id, source_id, fingerprint, created_at DESC, id DESC);

INSERT INTO schema_migrations(version) VALUES (14) ON CONFLICT DO NOTHING;
