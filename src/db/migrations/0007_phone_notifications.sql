------------------------------------------------------------------------------
-- Version 7: phone notifications (SMS and voice).
------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS notification_contacts (
  user_id       text PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  workspace_id  text NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  phone         text NOT NULL DEFAULT '',
  sms           boolean NOT NULL DEFAULT false,
  voice         boolean NOT NULL DEFAULT false,
  delay_seconds integer NOT NULL DEFAULT 60
);

CREATE TABLE IF NOT EXISTS phone_notifications (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  alert_id     text NOT NULL REFERENCES alerts(id) ON DELETE CASCADE,
  user_id      text NOT NULL,
  phone        text NOT NULL,
  channel      text NOT NULL CHECK (channel IN ('sms','voice')),
  status       text NOT NULL DEFAULT 'pending',
  next_attempt timestamptz NOT NULL DEFAULT now(),
  attempted_at timestamptz,
  provider_id  text NOT NULL DEFAULT '',
  last_error   text NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS phone_notifications_pending
  ON phone_notifications (next_attempt) WHERE status = 'pending';

DO $$
DECLARE
  t record;
BEGIN
  FOR t IN
    SELECT * FROM (VALUES
      ('notification_contacts', 'user_id', ''),
      ('phone_notifications',   'id',      '')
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

INSERT INTO schema_migrations(version) VALUES (7) ON CONFLICT DO NOTHING;
