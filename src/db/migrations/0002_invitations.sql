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
