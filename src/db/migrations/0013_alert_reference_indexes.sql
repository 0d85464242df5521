------------------------------------------------------------------------------
-- Version 13: indexes on the columns that reference an alert.
------------------------------------------------------------------------------

-- Deleting an alert (retention) cascades to its timeline, comments and phone
-- notifications and clears it from its events. Each of those is a lookup by
-- alert_id alone; without an index led by it, every deleted alert scans the
-- whole of each table, and a retention batch over a large installation
-- takes longer than the worker's cycle allows.
CREATE INDEX IF NOT EXISTS timeline_alert_id ON timeline (alert_id);
CREATE INDEX IF NOT EXISTS comments_alert_id ON alert_comments (alert_id);
CREATE INDEX IF NOT EXISTS phone_notifications_alert_id ON phone_notifications (alert_id);
CREATE INDEX IF NOT EXISTS events_alert_id ON events (alert_id);

INSERT INTO schema_migrations(version) VALUES (13) ON CONFLICT DO NOTHING;
