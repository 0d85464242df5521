------------------------------------------------------------------------------
-- Version 16: a peer key of its own for every site.
--
-- A site signs its peer requests with a key that only it holds
-- (peer_self.key, never replicated). Every member holds the verifier of
-- every other, peer_sites.key_hash: the lowercase hex SHA-256 of that
-- member's key, replicated like the rest of the row. A request is checked
-- against the verifier of the site it names, so a site's key proves nothing
-- under another site's id, and removing a site removes its verifier.
------------------------------------------------------------------------------

-- previous_key: the key before the last rotation, sent again to a member
-- that refuses the new one, until the site clears it 10 minutes after
-- key_rotated_at.
ALTER TABLE peer_self ADD COLUMN IF NOT EXISTS key text NOT NULL DEFAULT '';
ALTER TABLE peer_self ADD COLUMN IF NOT EXISTS previous_key text NOT NULL DEFAULT '';
ALTER TABLE peer_self ADD COLUMN IF NOT EXISTS key_rotated_at timestamptz NOT NULL DEFAULT now();

-- previous_key_hash: the verifier of the member's key before its last
-- rotation, accepted too until the member clears it.
ALTER TABLE peer_sites ADD COLUMN IF NOT EXISTS key_hash text NOT NULL DEFAULT '';
ALTER TABLE peer_sites ADD COLUMN IF NOT EXISTS previous_key_hash text NOT NULL DEFAULT '';

-- The key the whole cluster shared before. It stays only while some member's
-- verifier is not known here yet (a cluster in the middle of the switch),
-- never leaves this site again (the journal and snapshots leave these two
-- columns out), and is cleared once every member has a verifier. A cluster
-- formed from now on never has one.
ALTER TABLE peer_cluster ALTER COLUMN key SET DEFAULT '';

-- Once, on a site that already takes part in a cluster: its own key, and its
-- verifier on its own member row. That row change is journalled like any
-- other local write, so the other members learn the verifier by pulling.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version = 16) THEN
    -- "pk_" and 36 lowercase hex digits, the form of every peer key, from the
    -- server's strong random source.
    UPDATE peer_self
       SET key = 'pk_' || left(replace(gen_random_uuid()::text, '-', '') ||
                               replace(gen_random_uuid()::text, '-', ''), 36),
           key_rotated_at = now()
     WHERE key = '';
    UPDATE peer_sites p
       SET key_hash = encode(sha256(convert_to(s.key, 'UTF8')), 'hex')
      FROM peer_self s
     WHERE p.site_id = s.site_id;
  END IF;
END
$$;

INSERT INTO schema_migrations(version) VALUES (16) ON CONFLICT DO NOTHING;
