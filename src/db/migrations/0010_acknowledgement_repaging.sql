------------------------------------------------------------------------------
-- Version 10: acknowledgement re-paging and the first acknowledgement.
------------------------------------------------------------------------------

CREATE INDEX IF NOT EXISTS alerts_ack_timer_candidates
  ON alerts (updated_at, id) WHERE state = 'acknowledged';

-- The first acknowledgement is kept apart from the current one, which a
-- re-page may replace. Seed it from the current one where an incident was
-- acknowledged before the split; a JSON null acked_at means never
-- acknowledged and is left alone.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version = 10) THEN
    UPDATE alerts
       SET data = data || jsonb_build_object(
             'first_acked_at',   data -> 'acked_at',
             'first_acked_by',   coalesce(data -> 'acked_by', to_jsonb(''::text)),
             'first_acked_name', coalesce(data -> 'acked_name', to_jsonb(''::text)))
     WHERE data -> 'acked_at' IS NOT NULL
       AND jsonb_typeof(data -> 'acked_at') <> 'null'
       AND NOT (data ? 'first_acked_at');
  END IF;
END
$$;

INSERT INTO schema_migrations(version) VALUES (10) ON CONFLICT DO NOTHING;
