------------------------------------------------------------------------------
-- Version 8: when the APNs provider accepted a push. Kept apart from the
-- device's own receipt and from the polling status.
------------------------------------------------------------------------------

ALTER TABLE deliveries ADD COLUMN IF NOT EXISTS apns_accepted_at timestamptz;

INSERT INTO schema_migrations(version) VALUES (8) ON CONFLICT DO NOTHING;
