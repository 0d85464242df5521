// The migration script and the capture trigger on a real PostgreSQL.
#include <gtest/gtest.h>

#include "core/ids.h"
#include "db/error.h"
#include "db/open.h"
#include "db/transaction.h"
#include "support/database.h"

namespace ravenly {
namespace {

using test::TestDatabase;

// Checks when db::Open runs the schema script again, and what the database records in peer_changes
// and peer_versions when tables are written. The migration tests steer the first part by deleting
// rows from schema_migrations and opening the same database a second time, then comparing its
// contents. The capture tests turn recording on by inserting a row into peer_self, after their
// seed rows, so the journal starts empty. Most checks go through one(), which reads the first
// column of the first row as text without looking at the row count, and writes NULL as a visible
// marker so that it differs from an empty string.
std::string one(db::Pool& pool, std::string_view sql) {
  auto r = pool.exec(Context(), sql);
  return r.isNull(0, 0) ? "<null>" : r.text(0, 0);
}

// Everything the script defines, as one comparable text.
std::string schemaFingerprint(db::Pool& pool) {
  // The ORDER BY inside string_agg makes the hash independent of scan order. Without the coalesce,
  // a column with no default would turn its whole line NULL, and string_agg would skip it.
  // applied_at is part of the text, so a version recorded a second time changes the hash even when
  // every object stays the same.
  return one(pool, R"sql(
    SELECT md5(string_agg(x, ',' ORDER BY x)) FROM (
      SELECT table_name || '.' || column_name || ':' || data_type || ':' ||
             coalesce(column_default, '') AS x FROM information_schema.columns
       WHERE table_schema = 'public'
      UNION ALL SELECT indexdef FROM pg_indexes WHERE schemaname = 'public'
      UNION ALL SELECT tgname || ' ' || tgrelid::regclass::text FROM pg_trigger WHERE NOT tgisinternal
      UNION ALL SELECT version || '@' || applied_at FROM schema_migrations) s)sql");
}

// Parents come before the rows that name them: the workspace, then its user, then the device that
// belongs to both. The tests refer to these ids literally.
constexpr std::string_view kSeed = R"sql(
  INSERT INTO workspaces(id, name) VALUES ('ws_1', 'W');
  INSERT INTO users(id, workspace_id, email, name, role) VALUES ('usr_1', 'ws_1', 'a@x.io', 'A', 'admin');
  INSERT INTO devices(id, workspace_id, user_id, name) VALUES ('dev_1', 'ws_1', 'usr_1', 'Phone');
  INSERT INTO sources(id, workspace_id, name, kind, token_hash, token_hint)
       VALUES ('src_1', 'ws_1', 'S', 'generic', 'h1', 'src_…');
)sql";

// The arguments are pasted into SQL literals as they stand, so none may contain a single quote.
// The id doubles as the fingerprint, which keeps the fingerprints of different alerts apart. State
// is written twice, in the column here and in the JSON the caller passes, and the caller must keep
// the two in step.
std::string alertInsert(const std::string& id, const std::string& state, const std::string& data) {
  return "INSERT INTO alerts(id, workspace_id, source_id, fingerprint, state, severity, revision, "
         "data) "
         "VALUES ('" +
         id + "', 'ws_1', 'src_1', '" + id + "', '" + state + "', 'critical', 1, '" + data + "')";
}

TEST(MigrationTest, FreshDatabaseHasEveryVersionAndObject) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  auto& pool = database.pool();
  // Ordering by the number rather than its text puts 10 after 9 instead of after 1, and listing
  // every version shows a gap that max() would hide.
  EXPECT_EQ(
      one(pool, "SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
      "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16");
  for (const char* index :
       {"alerts_active_fingerprint", "alerts_workspace_state", "alerts_timer_candidates",
        "alerts_ack_timer_candidates", "alerts_source_silence_candidates", "timeline_alert",
        "timeline_alert_created", "deliveries_pending", "deliveries_current_pending",
        "invites_workspace_created", "operations_workspace_kind", "comments_alert",
        "phone_notifications_pending", "peer_changes_created", "peer_versions_tombstones",
        "audit_workspace_newest", "deliveries_workspace_newest", "alerts_workspace_created",
        "alerts_lifecycle"}) {
    EXPECT_EQ(
        one(pool, std::string("SELECT count(*) FROM pg_indexes WHERE indexname='") + index + "'"),
        "1")
        << index;
  }
  // Persistence "u" means unlogged: PostgreSQL keeps such a table out of the write-ahead log and
  // empties it after a crash, so it may hold only what can be lost.
  for (const char* table : {"peer_resync_seen", "silence_check_leases"}) {
    EXPECT_EQ(
        one(pool, std::string("SELECT relpersistence FROM pg_class WHERE relname='") + table + "'"),
        "u")
        << table;
  }
  // One e-mail across all workspaces.
  pool.execScript(Context(), kSeed);
  // The second user goes into a different workspace, so a unique key on workspace and e-mail
  // together would let it through and fail the test.
  pool.exec(Context(), "INSERT INTO workspaces(id, name) VALUES ('ws_2', 'Other')");
  try {
    pool.exec(Context(),
              "INSERT INTO users(id, workspace_id, email, name, role) "
              "VALUES ('usr_2', 'ws_2', 'a@x.io', 'B', 'viewer')");
    ADD_FAILURE() << "duplicate e-mail accepted";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.sqlstate, db::kUniqueViolation);
  }
}

// A database that records every version is used as it is, so a restart
// does not run the script; one missing a version gets the whole script.
TEST(MigrationTest, StartRunsTheScriptOnlyWhenAVersionIsMissing) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  auto& pool = database.pool();
  // Ties the constant in the code to the last version the script records.
  EXPECT_EQ(one(pool, "SELECT max(version) FROM schema_migrations"),
            std::to_string(db::kSchemaVersion));
  // The missing index serves as a marker. The script would create it again, so a count of 0 after
  // Open shows that the script did not run.
  pool.exec(Context(), "DROP INDEX alerts_lifecycle");
  db::Open(Context(), database.url())->close();
  EXPECT_EQ(one(pool, "SELECT count(*) FROM pg_indexes WHERE indexname='alerts_lifecycle'"), "0");

  // A later version recorded by a newer binary changes nothing either.
  pool.exec(Context(), "INSERT INTO schema_migrations(version) VALUES ($1)", db::kSchemaVersion + 1);
  db::Open(Context(), database.url())->close();
  EXPECT_EQ(one(pool, "SELECT count(*) FROM pg_indexes WHERE indexname='alerts_lifecycle'"), "0");

  // The later version recorded above is still there, so the highest version is kSchemaVersion + 1
  // while 14 is absent. Only a check of each version notices that; comparing the maximum would
  // skip the script.
  pool.exec(Context(), "DELETE FROM schema_migrations WHERE version = 14");
  db::Open(Context(), database.url())->close();
  EXPECT_EQ(one(pool, "SELECT count(*) FROM pg_indexes WHERE indexname='alerts_lifecycle'"), "1");
  // The version is recorded again as well, so the next start finds nothing missing.
  EXPECT_EQ(one(pool, "SELECT count(*) FROM schema_migrations WHERE version = 14"), "1");
}

TEST(MigrationTest, SecondRunChangesNothingAndDataMigrationsRunOnce) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  auto& pool = database.pool();
  pool.execScript(Context(), kSeed);
  // Rows that match the once-only migrations' conditions, written after they ran.
  pool.exec(Context(), alertInsert("alt_res", "resolved", R"({"state":"resolved"})"));
  pool.exec(
      Context(),
      alertInsert(
          "alt_ack", "acknowledged",
          R"({"state":"acknowledged","acked_at":"2026-01-01T00:00:00Z","acked_by":"usr_1"})"));
  // Here acked_at is present but JSON null, unlike in alt_ack, where it holds a time. A migration
  // that only asks whether the key exists would treat the two alike.
  pool.exec(Context(), alertInsert("alt_ackn", "firing", R"({"state":"firing","acked_at":null})"));
  pool.exec(Context(), alertInsert("alt_del", "acknowledged", R"({"state":"acknowledged"})"));
  // The payload still says firing although its alert is already acknowledged. This is the mismatch
  // that one of the migrations below acts on.
  pool.exec(
      Context(),
      R"sql(INSERT INTO deliveries(id, workspace_id, alert_id, device_id, revision, priority, payload)
                             VALUES ('del_1', 'ws_1', 'alt_del', 'dev_1', 1, 1, '{"alert":{"state":"firing"}}'))sql");
  // Joins all alerts in id order with the single delivery into one string, so one comparison
  // covers every document. The delivery query has no WHERE or ORDER BY and relies on there being
  // just one row.
  auto documents = [&] {
    return one(pool, "SELECT string_agg(id || data::text, ';' ORDER BY id) FROM alerts") +
           one(pool, "SELECT superseded::text || status || payload::text FROM deliveries");
  };
  std::string before = documents();
  std::string schema = schemaFingerprint(pool);

  db::Open(Context(), database.url())->close();
  EXPECT_EQ(documents(), before);
  EXPECT_EQ(schemaFingerprint(pool), schema);

  // With their bookkeeping rows gone, the same migrations do their work once.
  pool.exec(Context(), "DELETE FROM schema_migrations WHERE version IN (3, 9, 10)");
  // Three versions are missing now, so the script runs over the rows inserted above.
  db::Open(Context(), database.url())->close();
  EXPECT_EQ(one(pool, "SELECT data->>'resolution_origin' FROM alerts WHERE id='alt_res'"),
            "source");
  // In SQL, joining text with NULL gives NULL. The result "usr_1|" therefore shows that
  // first_acked_name was written as an empty string; a missing key would have read as "<null>".
  EXPECT_EQ(one(pool,
                "SELECT data->>'first_acked_by' || '|' || (data->>'first_acked_name') FROM alerts "
                "WHERE id='alt_ack'"),
            "usr_1|");
  // The ? operator asks whether the key exists at all, so a first_acked_at copied over as JSON
  // null would fail too. A bare boolean arrives as "f", while one cast to text, as in the next
  // check, is spelled out in full.
  EXPECT_EQ(one(pool, "SELECT data ? 'first_acked_at' FROM alerts WHERE id='alt_ackn'"), "f");
  EXPECT_EQ(one(pool,
                "SELECT superseded::text || ' ' || status || ' ' || (payload->>'audible') FROM "
                "deliveries"),
            "true superseded false");
}

// A site of a cluster that shared one key gets a key of its own, once, and
// its verifier on its own member row, journalled for the other members. The
// shared key stays until every member has a verifier.
TEST(MigrationTest, AClusterSiteGetsAKeyOfItsOwnOnce) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  auto& pool = database.pool();
  // The sites are inserted before peer_self, while nothing is being recorded yet, so they leave no
  // journal entries and the single one counted at the end comes from the migration. Deleting
  // version 16 makes the next Open run the script.
  pool.execScript(Context(), R"sql(
    INSERT INTO peer_sites(site_id, name, url, priority, seq_block)
         VALUES ('alpha', 'A', 'https://a.example', 10, 0), ('beta', 'B', 'https://b.example', 20, 1);
    INSERT INTO peer_cluster(cluster_id, key) VALUES ('cl_1', 'pk_shared');
    INSERT INTO peer_self(site_id) VALUES ('alpha');
    DELETE FROM schema_migrations WHERE version = 16;
  )sql");
  db::Open(Context(), database.url())->close();

  std::string key = one(pool, "SELECT key FROM peer_self");
  // The pattern is the prefix followed by 36 lower-case hex digits, which is 18 bytes, so the
  // shared key cannot match it.
  EXPECT_EQ(one(pool, "SELECT key ~ '^pk_[0-9a-f]{36}$' FROM peer_self"), "t");
  EXPECT_EQ(one(pool, "SELECT key_hash FROM peer_sites WHERE site_id='alpha'"), hash(key));
  // This database holds only alpha's own key, so beta's verifier stays empty, and for that reason
  // the shared key must survive in the next check.
  EXPECT_EQ(one(pool, "SELECT key_hash FROM peer_sites WHERE site_id='beta'"), "");
  EXPECT_EQ(one(pool, "SELECT key FROM peer_cluster"), "pk_shared");
  EXPECT_EQ(one(pool, "SELECT \"row\"->>'key_hash' FROM peer_changes WHERE tbl='peer_sites'"),
            hash(key));

  // Another start must not replace the key: the verifier already journalled for the other members
  // would no longer match it.
  db::Open(Context(), database.url())->close();
  EXPECT_EQ(one(pool, "SELECT key FROM peer_self"), key);
  EXPECT_EQ(one(pool, "SELECT count(*) FROM peer_changes"), "1");
}

// Capture trigger behaviour with peering on.
class CaptureTest : public ::testing::Test {
 protected:
  // The peer_self row goes in last. Recording starts with it, so the seed rows, the alert and the
  // delivery stay out of the journal and each test counts from zero.
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    database_ = std::make_unique<TestDatabase>();
    exec(kSeed);
    exec(alertInsert("alt_1", "firing", R"({"state":"firing"})"));
    exec(
        R"sql(INSERT INTO deliveries(id, workspace_id, alert_id, device_id, revision, priority, payload)
               VALUES ('del_1', 'ws_1', 'alt_1', 'dev_1', 1, 1, '{"n":1}'))sql");
    exec("INSERT INTO peer_self(site_id) VALUES ('site-a')");
  }
  db::Pool& pool() { return database_->pool(); }
  void exec(std::string_view sql) { pool().execScript(Context(), sql); }
  std::string q(std::string_view sql) { return one(pool(), sql); }
  std::int64_t journalSize() { return std::stoll(q("SELECT count(*) FROM peer_changes")); }

  // Created in SetUp rather than in the constructor, so that the database requirement is checked
  // first.
  std::unique_ptr<TestDatabase> database_;
};

TEST_F(CaptureTest, IgnoredColumnsAndNoOpUpdatesLeaveNoTrace) {
  // The cases run in order on the same rows and each starts from what the one before left. An
  // update that touches only ignored columns, or sets a column to its own value, adds nothing; one
  // real change among ignored columns adds exactly one entry.
  struct Case {
    std::string sql;
    bool journalled;
  } cases[] = {
      {"UPDATE devices SET last_seen = now() WHERE id='dev_1'", false},
      {"UPDATE devices SET name = name WHERE id='dev_1'", false},
      {"UPDATE deliveries SET status='sent', attempts=attempts+1, last_error='x' WHERE id='del_1'",
       false},
      {"UPDATE deliveries SET payload='{\"n\":2}', status='queued' WHERE id='del_1'", true},
      {"UPDATE devices SET name='New', last_seen = now() WHERE id='dev_1'", true},
      {"UPDATE alerts SET revision = revision WHERE id='alt_1'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto before = journalSize();
    exec(c.sql);
    EXPECT_EQ(journalSize() - before, c.journalled ? 1 : 0);
  }
  // A recorded change carries the whole row, ignored columns included.
  EXPECT_EQ(q("SELECT (row ? 'last_seen')::text || op || pk::text FROM peer_changes "
              "WHERE tbl='devices' ORDER BY seq DESC LIMIT 1"),
            "trueU{\"id\": \"dev_1\"}");
}

TEST_F(CaptureTest, DeleteLeavesTombstoneAndCompositeKeysAreCanonical) {
  exec("INSERT INTO events(source_id, event_id) VALUES ('src_1', 'e1')");
  // The key text has event_id before source_id although the INSERT names them the other way round.
  // That is the order jsonb keeps, shorter keys first, so a row's key does not depend on how a
  // statement was written.
  EXPECT_EQ(q("SELECT pk::text FROM peer_changes WHERE tbl='events'"),
            R"({"event_id": "e1", "source_id": "src_1"})");
  exec("DELETE FROM events WHERE event_id='e1'");
  // The coalesce makes the NULL row visible; without it the whole expression would be NULL and the
  // operation letter would be lost.
  EXPECT_EQ(q("SELECT op || coalesce(row::text, '<none>') FROM peer_changes WHERE tbl='events' "
              "ORDER BY seq DESC LIMIT 1"),
            "D<none>");
  // The version row outlives the event itself and is marked deleted, under the site that deleted
  // it.
  EXPECT_EQ(q("SELECT deleted::text || site FROM peer_versions WHERE tbl='events'"), "truesite-a");
}

TEST_F(CaptureTest, LocalVersionOutrunsAFastRemoteClock) {
  exec("UPDATE devices SET name='Seen' WHERE id='dev_1'");
  // A site whose clock runs an hour ahead wrote the row last.
  exec(
      "UPDATE peer_versions SET version = version + 3600000000, site='site-b' "
      "WHERE tbl='devices' AND pk='{\"id\": \"dev_1\"}'");
  // Versions count microseconds, so the 3600000000 added above is 3600 seconds. If the row stood
  // at V, remote is V + 3600000000, well ahead of the local clock.
  std::int64_t remote = std::stoll(q("SELECT version FROM peer_versions WHERE tbl='devices'"));
  exec("UPDATE devices SET name='Later' WHERE id='dev_1'");
  // The local edit gets V + 3600000001. Stamped with the local clock alone, it would rank below
  // the value it replaced.
  EXPECT_EQ(std::stoll(q(
                "SELECT version FROM peer_changes WHERE tbl='devices' ORDER BY seq DESC LIMIT 1")),
            remote + 1);
  EXPECT_EQ(q("SELECT site FROM peer_versions WHERE tbl='devices'"), "site-a");
}

TEST_F(CaptureTest, OriginVersionAndNoLogSettings) {
  {
    // The last argument of set_config limits a setting to the current transaction, so it is gone
    // after the commit and each block below has to set its own.
    db::Tx tx(pool(), Context());
    tx.exec(
        "SELECT set_config('ravenly.peer_origin', 'site-z', true), "
        "set_config('ravenly.peer_version', '42', true)");
    // Matches no row, so it must not add an entry; the count of 1 further down covers this too.
    tx.exec("UPDATE rules SET data = data WHERE false");
    tx.exec("INSERT INTO rules(id, workspace_id, data) VALUES ('rule_1', 'ws_1', '{}')");
    tx.commit();
  }
  EXPECT_EQ(q("SELECT origin || ':' || version FROM peer_changes WHERE tbl='rules'"), "site-z:42");
  {
    db::Tx tx(pool(), Context());
    tx.exec(
        "SELECT set_config('ravenly.peer_origin', 'site-z', true), "
        "set_config('ravenly.peer_version', '43', true), set_config('ravenly.peer_nolog', 'on', "
        "true)");
    tx.exec("UPDATE rules SET data='{\"a\":1}' WHERE id='rule_1'");
    tx.commit();
  }
  // Still the entry from the first transaction: with peer_nolog on, the update moved the row's
  // version to 43 but stayed out of the journal.
  EXPECT_EQ(q("SELECT count(*) FROM peer_changes WHERE tbl='rules'"), "1");
  EXPECT_EQ(q("SELECT version FROM peer_versions WHERE tbl='rules'"), "43");
  // An origin without a version aborts the business write.
  db::Tx tx(pool(), Context());
  tx.exec(
      "SELECT set_config('ravenly.peer_origin', 'site-z', true), "
      "set_config('ravenly.peer_version', '', true)");
  EXPECT_THROW(tx.exec("UPDATE rules SET data='{\"a\":2}' WHERE id='rule_1'"), db::Error);
}

TEST_F(CaptureTest, OneFenceLockPerTransaction) {
  db::Tx tx(pool(), Context());
  // Three writes to three tables, so the capture code runs several times within one transaction.
  tx.exec("UPDATE devices SET name='One' WHERE id='dev_1'");
  tx.exec("UPDATE alerts SET revision = 2 WHERE id='alt_1'");
  tx.exec("INSERT INTO rules(id, workspace_id, data) VALUES ('rule_2', 'ws_1', '{}')");
  // PostgreSQL shows a 64-bit advisory key as two halves, the high 32 bits in classid and the low
  // 32 in objid, with objsubid 1. The query joins them again and subtracts the base, which leaves
  // the fence position.
  auto locks = tx.exec(R"sql(
    SELECT count(*), min(((classid::bigint<<32)|objid::bigint) - 6485183463413514240)
      FROM pg_locks WHERE locktype='advisory' AND objsubid=1 AND pid=pg_backend_pid() AND mode='ShareLock')sql");
  // pg_locks has one line per distinct key, so a second fence at another position would make this
  // 2.
  EXPECT_EQ(locks.int64(0, 0), 1);
  std::int64_t fence = locks.int64(0, 1);
  // The journal held nothing before this transaction.
  std::int64_t first = tx.exec("SELECT min(seq) FROM peer_changes").int64(0, 0);
  EXPECT_LE(fence, first);  // never above a position this transaction drew
  tx.commit();
}

TEST(CaptureOffTest, NothingRecordedWhilePeeringIsOff) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  auto& pool = database.pool();
  pool.execScript(Context(), kSeed);
  pool.exec(Context(),
            "INSERT INTO audit(workspace_id, user_id, action) VALUES ('ws_1', 'usr_1', 'x')");
  EXPECT_EQ(one(pool, "SELECT count(*) FROM peer_changes"), "0");
  EXPECT_EQ(one(pool, "SELECT count(*) FROM peer_versions"), "0");
  EXPECT_EQ(one(pool, "SELECT site FROM audit"), "<null>");
  // The row alone switches recording on, on the same open pool and without another Open.
  pool.exec(Context(), "INSERT INTO peer_self(site_id) VALUES ('site-a')");
  pool.exec(Context(),
            "INSERT INTO audit(workspace_id, user_id, action) VALUES ('ws_1', 'usr_1', 'y')");
  // The filter is needed because the audit row written earlier keeps its NULL site.
  EXPECT_EQ(one(pool, "SELECT site FROM audit WHERE action='y'"), "site-a");
}

}  // namespace
}  // namespace ravenly
