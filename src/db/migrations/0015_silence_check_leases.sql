------------------------------------------------------------------------------
-- Version 15: leases of source-silence checks.
------------------------------------------------------------------------------

-- A check of a source silence calls the source's Alertmanager with no
-- transaction open, so that nobody acting on the alert meanwhile waits for
-- another server. The lease keeps two workers from checking one alert at
-- once, and lapses by itself when a worker stops in the middle of a check.
-- Leases matter only while they run: nothing of them survives a crash, and
-- they are never replicated.
CREATE UNLOGGED TABLE IF NOT EXISTS silence_check_leases (
  alert_id text PRIMARY KEY REFERENCES alerts(id) ON DELETE CASCADE,
  lease_until timestamptz NOT NULL
);

INSERT INTO schema_migrations(version) VALUES (15) ON CONFLICT DO NOTHING;
