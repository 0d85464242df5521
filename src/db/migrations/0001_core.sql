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
