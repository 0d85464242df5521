------------------------------------------------------------------------------
-- Version 3: superseded deliveries and the alert timer index.
------------------------------------------------------------------------------

ALTER TABLE deliveries ADD COLUMN IF NOT EXISTS superseded boolean NOT NULL DEFAULT false;

CREATE INDEX IF NOT EXISTS deliveries_current_pending
  ON deliveries (device_id, priority, created_at)
  WHERE received_at IS NULL AND NOT superseded;
CREATE INDEX IF NOT EXISTS alerts_timer_candidates
  ON alerts (updated_at, id) WHERE state IN ('firing','snoozed');

-- Before superseding existed, a device could still be handed a stale "firing"
-- page for an incident that had since been acknowledged, snoozed or resolved.
-- Retire those pages once, the same way superseding does today: the payload
-- itself says so and never asks the device to sound; the audible column is
-- left alone because readers combine it with superseded.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version = 3) THEN
    UPDATE deliveries d
       SET superseded = true,
           status = 'superseded',
           payload = d.payload || '{"superseded":true,"audible":false}'::jsonb
      FROM alerts a
     WHERE a.id = d.alert_id
       AND d.received_at IS NULL
       AND d.payload -> 'alert' ->> 'state' = 'firing'
       AND a.state <> 'firing';
  END IF;
END
$$;

INSERT INTO schema_migrations(version) VALUES (3) ON CONFLICT DO NOTHING;
