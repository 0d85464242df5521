------------------------------------------------------------------------------
-- Version 9: who closed each resolved incident.
------------------------------------------------------------------------------

-- Older incidents predate resolution_origin. A source recovery is
-- authoritative; an operator close may later be reopened by a firing repeat.
-- Default everything to "source" first, then mark the incidents an operator
-- closed, as the audit trail shows.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version = 9) THEN
    UPDATE alerts
       SET data = data || '{"resolution_origin":"source"}'::jsonb
     WHERE state = 'resolved'
       AND NOT (data ? 'resolution_origin');

    UPDATE alerts a
       SET data = a.data || '{"resolution_origin":"operator"}'::jsonb
     WHERE a.state = 'resolved'
       AND EXISTS (SELECT 1 FROM audit au
                    WHERE au.workspace_id = a.workspace_id
                      AND au.action = 'alert.resolve'
                      AND au.target = a.id);
  END IF;
END
$$;

INSERT INTO schema_migrations(version) VALUES (9) ON CONFLICT DO NOTHING;
