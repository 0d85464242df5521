------------------------------------------------------------------------------
-- Version 6: operations records and incident comments.
------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS operations_records (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  kind         text NOT NULL CHECK (kind IN ('schedules','policies','teams','services','postmortems')),
  revision     bigint NOT NULL DEFAULT 1,
  data         jsonb NOT NULL,
  updated_at   timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS operations_workspace_kind
  ON operations_records (workspace_id, kind);

CREATE TABLE IF NOT EXISTS alert_comments (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  alert_id     text NOT NULL REFERENCES alerts(id) ON DELETE CASCADE,
  author_id    text NOT NULL,
  author_name  text NOT NULL,
  -- Chosen by the client so that a retried post does not comment twice.
  client_id    text NOT NULL,
  body         text NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, author_id, client_id)
);

CREATE INDEX IF NOT EXISTS comments_alert
  ON alert_comments (workspace_id, alert_id, created_at, id);

DO $$
DECLARE
  t record;
BEGIN
  FOR t IN
    SELECT * FROM (VALUES
      ('operations_records', 'id', ''),
      ('alert_comments',     'id', '')
    ) AS v(tbl, key_columns, ignored_columns)
  LOOP
    IF NOT EXISTS (SELECT 1 FROM pg_trigger
                    WHERE tgname = 'ravenly_peer_v1'
                      AND tgrelid = t.tbl::regclass) THEN
      EXECUTE format('CREATE TRIGGER ravenly_peer_v1 AFTER INSERT OR UPDATE OR DELETE ON %I FOR EACH ROW EXECUTE FUNCTION ravenly_peer_capture(%L,%L)',
                     t.tbl, t.key_columns, t.ignored_columns);
    END IF;
  END LOOP;
END
$$;

INSERT INTO schema_migrations(version) VALUES (6) ON CONFLICT DO NOTHING;
