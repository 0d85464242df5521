------------------------------------------------------------------------------
-- Version 11: Alertmanager connectors on sources and source silences.
------------------------------------------------------------------------------

-- The connector travels with the source row to other sites; its secret stays
-- encrypted with this installation's integration key.
ALTER TABLE sources ADD COLUMN IF NOT EXISTS connector jsonb NOT NULL DEFAULT '{}'::jsonb;
ALTER TABLE sources ADD COLUMN IF NOT EXISTS connector_secret bytea NOT NULL DEFAULT ''::bytea;

CREATE INDEX IF NOT EXISTS alerts_source_silence_candidates
  ON alerts (updated_at, id)
  WHERE data @> '{"source_silence":{"state":"active"}}'
     OR data @> '{"source_silence":{"state":"cancel_pending"}}';

INSERT INTO schema_migrations(version) VALUES (11) ON CONFLICT DO NOTHING;
