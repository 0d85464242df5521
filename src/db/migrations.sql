-- Ravenly schema, versions 1 to 11.
--
-- The server runs this whole script at every start, as one multi-statement
-- execution inside one transaction that holds advisory lock 483219704, so it
-- must be harmless to repeat: DDL only ever uses IF NOT EXISTS / OR REPLACE,
-- and the few one-off data fixes check schema_migrations before they touch
-- anything. A version's data fix runs before that version's row is inserted,
-- which is what makes it run exactly once per database. Nothing is ever
-- dropped and there are no down-migrations.

-- Repeated runs raise a NOTICE for every object that already exists; they are
-- noise in the server's log, not news.
SET LOCAL client_min_messages = warning;

------------------------------------------------------------------------------
-- Version 1: the core tables.
------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS schema_migrations (
  version    integer PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS workspaces (
  id         text PRIMARY KEY,
  name       text NOT NULL,
  settings   jsonb NOT NULL DEFAULT '{"body_retention_days":30,"metadata_retention_days":180,"audit_retention_days":365,"erase_description_on_resolve":false}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS users (
  id            text PRIMARY KEY,
  workspace_id  text NOT NULL REFERENCES workspaces(id),
  -- Unique across the database, not per workspace: sign-in starts from the
  -- e-mail alone and must land in exactly one workspace.
  email         text NOT NULL UNIQUE,
  name          text NOT NULL,
  password_hash text NOT NULL DEFAULT '',
  role          text NOT NULL CHECK (role IN ('admin','responder','viewer')),
  disabled      boolean NOT NULL DEFAULT false,
  oidc_subject  text,
  created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS devices (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  user_id      text NOT NULL REFERENCES users(id),
  name         text NOT NULL,
  mode         text NOT NULL DEFAULT 'websocket',
  push_token   text NOT NULL DEFAULT '',
  diagnostics  jsonb NOT NULL DEFAULT '{}'::jsonb,
  revoked      boolean NOT NULL DEFAULT false,
  last_seen    timestamptz,
  created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS sessions (
  token_hash   text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  user_id      text NOT NULL REFERENCES users(id),
  device_id    text REFERENCES devices(id),
  expires_at   timestamptz NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS pairing_codes (
  token_hash   text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  user_id      text NOT NULL REFERENCES users(id),
  expires_at   timestamptz NOT NULL
);

CREATE TABLE IF NOT EXISTS sources (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  name         text NOT NULL,
  kind         text NOT NULL,
  token_hash   text UNIQUE NOT NULL,
  token_hint   text NOT NULL,
  revoked      boolean NOT NULL DEFAULT false,
  last_seen    timestamptz,
  created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS rules (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  data         jsonb NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS alerts (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  source_id    text NOT NULL REFERENCES sources(id),
  fingerprint  text NOT NULL,
  state        text NOT NULL CHECK (state IN ('firing','acknowledged','snoozed','resolved')),
  severity     text NOT NULL,
  revision     bigint NOT NULL,
  data         jsonb NOT NULL,
  created_at   timestamptz NOT NULL DEFAULT now(),
  updated_at   timestamptz NOT NULL DEFAULT now()
);

-- At most one open incident per fingerprint and source; deduplication relies
-- on this to stay correct under concurrent intake.
CREATE UNIQUE INDEX IF NOT EXISTS alerts_active_fingerprint
  ON alerts (workspace_id, source_id, fingerprint) WHERE state <> 'resolved';
CREATE INDEX IF NOT EXISTS alerts_workspace_state
  ON alerts (workspace_id, state, updated_at DESC);

CREATE TABLE IF NOT EXISTS events (
  source_id  text NOT NULL REFERENCES sources(id),
  event_id   text NOT NULL,
  alert_id   text REFERENCES alerts(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (source_id, event_id)
);

CREATE TABLE IF NOT EXISTS timeline (
  id           bigserial PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  alert_id     text REFERENCES alerts(id) ON DELETE CASCADE,
  kind         text NOT NULL,
  actor        text NOT NULL DEFAULT '',
  device_id    text,
  revision     bigint,
  detail       text NOT NULL DEFAULT '',
  created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS timeline_alert
  ON timeline (workspace_id, alert_id, id);

CREATE TABLE IF NOT EXISTS deliveries (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  alert_id     text NOT NULL REFERENCES alerts(id) ON DELETE CASCADE,
  device_id    text NOT NULL REFERENCES devices(id),
  revision     bigint NOT NULL,
  priority     integer NOT NULL,
  payload      jsonb NOT NULL,
  audible      boolean NOT NULL DEFAULT false,
  status       text NOT NULL DEFAULT 'queued',
  attempts     integer NOT NULL DEFAULT 0,
  next_attempt timestamptz NOT NULL DEFAULT now(),
  lease_until  timestamptz,
  last_error   text NOT NULL DEFAULT '',
  received_at  timestamptz,
  displayed_at timestamptz,
  created_at   timestamptz NOT NULL DEFAULT now(),
  UNIQUE (alert_id, device_id, revision)
);

CREATE INDEX IF NOT EXISTS deliveries_pending
  ON deliveries (device_id, priority, created_at) WHERE received_at IS NULL;

CREATE TABLE IF NOT EXISTS audit (
  id           bigserial PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  -- Null for actions of the system itself, e.g. a site joining the cluster.
  user_id      text,
  action       text NOT NULL,
  target       text NOT NULL DEFAULT '',
  created_at   timestamptz NOT NULL DEFAULT now()
);

-- Reserved for single sign-on; only retention touches it today.
CREATE TABLE IF NOT EXISTS oidc_states (
  state_hash text PRIMARY KEY,
  nonce      text NOT NULL,
  verifier   text NOT NULL,
  expires_at timestamptz NOT NULL
);

INSERT INTO schema_migrations(version) VALUES (1) ON CONFLICT DO NOTHING;

------------------------------------------------------------------------------
-- Version 2: invitations.
------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS invites (
  id           text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces(id),
  created_by   text NOT NULL REFERENCES users(id),
  token_hash   text UNIQUE NOT NULL,
  email        text NOT NULL DEFAULT '',
  role         text NOT NULL CHECK (role IN ('admin','responder','viewer')),
  expires_at   timestamptz NOT NULL,
  revoked_at   timestamptz,
  accepted_at  timestamptz,
  accepted_by  text REFERENCES users(id),
  created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS invites_workspace_created
  ON invites (workspace_id, created_at DESC);

INSERT INTO schema_migrations(version) VALUES (2) ON CONFLICT DO NOTHING;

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

------------------------------------------------------------------------------
-- Version 4: multi-site replication.
--
-- Every replicated row change is journalled by a row trigger in the same
-- transaction as the business write; other sites pull the journal and apply
-- it under per-row last-writer-wins versions. With no peer_self row peering
-- is off and the trigger does nothing.
------------------------------------------------------------------------------

-- This site's own state; the CHECK on a boolean key keeps it single-row.
CREATE TABLE IF NOT EXISTS peer_self (
  id             boolean PRIMARY KEY DEFAULT true CHECK (id),
  site_id        text NOT NULL,
  state          text NOT NULL DEFAULT 'active' CHECK (state IN ('joining','resync','active')),
  snapshot_from  text NOT NULL DEFAULT '',
  eligible       boolean NOT NULL DEFAULT false,
  leader_site    text NOT NULL DEFAULT '',
  leader_since   timestamptz,
  manager_owner  text NOT NULL DEFAULT '',
  manager_until  timestamptz,
  pruned_through bigint NOT NULL DEFAULT 0,
  sync_progress  text NOT NULL DEFAULT '',
  created_at     timestamptz NOT NULL DEFAULT now()
);

-- The site_id of this installation, null while peering is off. It must exist
-- before the site columns below can default to it.
CREATE OR REPLACE FUNCTION ravenly_site() RETURNS text
LANGUAGE sql STABLE AS $$
  SELECT site_id FROM peer_self
$$;

-- Cluster members, this site included (replicated).
CREATE TABLE IF NOT EXISTS peer_sites (
  site_id    text PRIMARY KEY,
  name       text NOT NULL,
  url        text NOT NULL,
  priority   integer NOT NULL,
  seq_block  integer NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

-- Cluster-wide settings, single row (replicated, so key rotations and the
-- fail-over time travel through the journal like any other change).
CREATE TABLE IF NOT EXISTS peer_cluster (
  id               boolean PRIMARY KEY DEFAULT true CHECK (id),
  cluster_id       text NOT NULL,
  key              text NOT NULL,
  previous_key     text NOT NULL DEFAULT '',
  rotated_at       timestamptz NOT NULL DEFAULT now(),
  failover_seconds integer NOT NULL DEFAULT 10 CHECK (failover_seconds BETWEEN 5 AND 300)
);

-- Local bookkeeping about each remote site, as puller and as server.
CREATE TABLE IF NOT EXISTS peer_links (
  site_id         text PRIMARY KEY,
  cursor          bigint NOT NULL DEFAULT 0,
  served_cursor   bigint NOT NULL DEFAULT 0,
  served_at       timestamptz,
  hello_at        timestamptz,
  hello_error     text NOT NULL DEFAULT '',
  hello_error_at  timestamptz,
  rtt_ms          integer,
  remote_leader   text NOT NULL DEFAULT '',
  remote_eligible boolean NOT NULL DEFAULT false,
  remote_state    text NOT NULL DEFAULT '',
  remote_version  text NOT NULL DEFAULT '',
  remote_head     bigint NOT NULL DEFAULT 0,
  pulled_at       timestamptz,
  caught_up       boolean NOT NULL DEFAULT false,
  pull_error      text NOT NULL DEFAULT '',
  applied         bigint NOT NULL DEFAULT 0,
  conflicts       bigint NOT NULL DEFAULT 0,
  last_conflict   text NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS peer_join_tokens (
  token_hash   text PRIMARY KEY,
  created_by   text NOT NULL DEFAULT '',
  expires_at   timestamptz NOT NULL,
  used_at      timestamptz,
  used_by_site text NOT NULL DEFAULT '',
  created_at   timestamptz NOT NULL DEFAULT now()
);

-- The journal. Its sequence, peer_changes_seq_seq, is never reset: positions
-- only grow, and the reader fence is keyed off it.
CREATE TABLE IF NOT EXISTS peer_changes (
  seq        bigserial PRIMARY KEY,
  origin     text NOT NULL,
  tbl        text NOT NULL,
  pk         jsonb NOT NULL,
  op         char(1) NOT NULL CHECK (op IN ('U','D')),
  "row"      jsonb,
  version    bigint NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS peer_changes_created ON peer_changes (created_at);

-- Rows seen during one snapshot copy; scratch data not worth the WAL.
CREATE UNLOGGED TABLE IF NOT EXISTS peer_resync_seen (
  tbl text NOT NULL,
  pk  text NOT NULL,
  PRIMARY KEY (tbl, pk)
);

-- Last-writer-wins register, one row per replicated row ever written.
-- Deleted rows stay as tombstones so an older update arriving late cannot
-- resurrect them; pk is the key object in jsonb text form.
CREATE TABLE IF NOT EXISTS peer_versions (
  tbl        text NOT NULL,
  pk         text NOT NULL,
  version    bigint NOT NULL,
  site       text NOT NULL,
  deleted    boolean NOT NULL DEFAULT false,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (tbl, pk)
);

CREATE INDEX IF NOT EXISTS peer_versions_tombstones
  ON peer_versions (updated_at) WHERE deleted;

-- Where a timeline or audit row was written. Replicated rows carry their
-- origin's value because the whole row is copied.
ALTER TABLE timeline ADD COLUMN IF NOT EXISTS site text DEFAULT ravenly_site();
ALTER TABLE audit ADD COLUMN IF NOT EXISTS site text DEFAULT ravenly_site();

CREATE INDEX IF NOT EXISTS timeline_alert_created
  ON timeline (workspace_id, alert_id, created_at DESC, id DESC);

-- Row trigger of every replicated table.
--   TG_ARGV[0]: key columns, comma-separated, in the order the key object is
--               built.
--   TG_ARGV[1]: columns whose changes are site-local ('' for none); an update
--               touching only these is neither versioned nor journalled.
-- Session settings it honours (all transaction-local):
--   ravenly.peer_origin  non-empty: this write replays a change first made at
--                        that site, with version ravenly.peer_version.
--   ravenly.peer_nolog   'on': register the version but journal nothing
--                        (snapshot copies and joins).
--   ravenly.peer_lock_tx the transaction that already holds its fence lock.
CREATE OR REPLACE FUNCTION ravenly_peer_capture() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  self_site   text;
  r           jsonb;
  o           jsonb;
  ignored     text[];
  key         jsonb := '{}'::jsonb;
  col         text;
  origin      text;
  ver         bigint;
  fence_floor bigint;
BEGIN
  SELECT site_id INTO self_site FROM peer_self;
  IF NOT FOUND THEN
    RETURN NULL;  -- peering is off
  END IF;

  IF TG_OP = 'DELETE' THEN
    r := to_jsonb(OLD);
  ELSE
    r := to_jsonb(NEW);
  END IF;

  -- An update that changes nothing, or only site-local columns, leaves no
  -- trace at all.
  IF TG_OP = 'UPDATE' THEN
    o := to_jsonb(OLD);
    IF TG_NARGS > 1 AND coalesce(TG_ARGV[1], '') <> '' THEN
      ignored := string_to_array(TG_ARGV[1], ',');
      IF (r - ignored) = (o - ignored) THEN
        RETURN NULL;
      END IF;
    ELSIF r = o THEN
      RETURN NULL;
    END IF;
  END IF;

  FOREACH col IN ARRAY string_to_array(TG_ARGV[0], ',') LOOP
    key := key || jsonb_build_object(col, r -> col);
  END LOOP;

  origin := current_setting('ravenly.peer_origin', true);
  IF origin = '' THEN
    origin := NULL;
  END IF;

  IF origin IS NOT NULL THEN
    -- Deliberately without missing_ok: replaying a remote change without its
    -- version must fail the transaction rather than invent one.
    ver := current_setting('ravenly.peer_version')::bigint;
  ELSE
    -- A local write takes the wall clock (not the transaction start), but
    -- always beats the version this site last accepted for the row, so it
    -- wins even against a site whose clock runs ahead.
    origin := self_site;
    -- TG_TABLE_NAME is a name (collation "C"); compared as it is, it keeps
    -- the primary key of peer_versions out of play and every local write
    -- scans the whole register. As text of the column's collation it is a
    -- single index probe.
    ver := greatest(
      floor(extract(epoch FROM clock_timestamp()) * 1000000)::bigint,
      coalesce((SELECT v.version + 1 FROM peer_versions v
                 WHERE v.tbl = TG_TABLE_NAME::text COLLATE "default"
                   AND v.pk = key::text), 0));
  END IF;

  INSERT INTO peer_versions(tbl, pk, version, site, deleted)
  VALUES (TG_TABLE_NAME, key::text, ver, origin, TG_OP = 'DELETE')
  ON CONFLICT (tbl, pk) DO UPDATE
     SET version = excluded.version, site = excluded.site,
         deleted = excluded.deleted, updated_at = now()
   WHERE (peer_versions.version, peer_versions.site) < (excluded.version, excluded.site);

  IF current_setting('ravenly.peer_nolog', true) = 'on' THEN
    RETURN NULL;
  END IF;

  -- Reader fence, once per transaction. Journal positions are drawn at
  -- insert time but become visible at commit, possibly out of order; a shared
  -- advisory lock keyed by the sequence floor, held until this transaction
  -- ends, tells readers not to serve anything at or above it yet. The floor
  -- is read before our insert draws a position, so it is never above any
  -- position this transaction will hold.
  IF current_setting('ravenly.peer_lock_tx', true) IS DISTINCT FROM pg_current_xact_id()::text THEN
    SELECT last_value INTO fence_floor FROM peer_changes_seq_seq;
    PERFORM pg_advisory_xact_lock_shared(6485183463413514240 + fence_floor);
    PERFORM set_config('ravenly.peer_lock_tx', pg_current_xact_id()::text, true);
  END IF;

  INSERT INTO peer_changes(origin, tbl, pk, op, "row", version)
  VALUES (origin, TG_TABLE_NAME, key,
          CASE WHEN TG_OP = 'DELETE' THEN 'D' ELSE 'U' END,
          CASE WHEN TG_OP = 'DELETE' THEN NULL ELSE r END,
          ver);

  RETURN NULL;
END
$$;

-- Attach the trigger where it is missing; an existing trigger is left as is.
DO $$
DECLARE
  t record;
BEGIN
  FOR t IN
    SELECT * FROM (VALUES
      ('workspaces',    'id',                ''),
      ('users',         'id',                ''),
      ('devices',       'id',                'last_seen'),
      ('sessions',      'token_hash',        ''),
      ('pairing_codes', 'token_hash',        ''),
      ('sources',       'id',                ''),
      ('rules',         'id',                ''),
      ('invites',       'id',                ''),
      ('alerts',        'id',                ''),
      ('events',        'source_id,event_id', ''),
      ('timeline',      'id',                ''),
      ('deliveries',    'id',                'status,attempts,next_attempt,lease_until,last_error'),
      ('audit',         'id',                ''),
      ('peer_sites',    'site_id',           ''),
      ('peer_cluster',  'id',                '')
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

INSERT INTO schema_migrations(version) VALUES (4) ON CONFLICT DO NOTHING;

------------------------------------------------------------------------------
-- Version 5: hosted workspaces. Never replicated, so no trigger.
------------------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS cloud_accounts (
  workspace_id text PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE
);

INSERT INTO schema_migrations(version) VALUES (5) ON CONFLICT DO NOTHING;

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

------------------------------------------------------------------------------
-- Version 8: when the APNs provider accepted a push. Kept apart from the
-- device's own receipt and from the polling status.
------------------------------------------------------------------------------

ALTER TABLE deliveries ADD COLUMN IF NOT EXISTS apns_accepted_at timestamptz;

INSERT INTO schema_migrations(version) VALUES (8) ON CONFLICT DO NOTHING;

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
