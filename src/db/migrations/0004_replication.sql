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
