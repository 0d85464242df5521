// Retention against a real database: each kind of data ages by its own
// workspace's period and only there, deleted incidents take everything
// attached with them, sign-in artefacts go when they expire, and the pass
// works in short batches that resume where the last call stopped, also
// after a failed batch.
#include "app/worker/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "db/error.h"
#include "support/database.h"

namespace ravenly {
namespace {

// The three periods are for contents, for whole incidents and for the audit trail, in this order.
// The ages in the tests lie close to either side of them, such as 29 and 31 days for the 30.
constexpr const char* kDefaults = "ws_defaults";  // 30 / 180 / 365 days
constexpr const char* kShort = "ws_short";        // 2 / 5 / 3 days

// Sets up two workspaces with different periods so that a period applied to the wrong one shows.
// Rows are written directly with their ages, since waiting or going through the app would not give
// old data; a test then runs Retention and counts what is left.
class RetentionTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base SetUp() may have skipped the test, and a skip ends just that function, so this one
    // has to stop by itself.
    if (IsSkipped()) return;
    // No settings are given, so the built-in periods apply to this workspace.
    sql("INSERT INTO workspaces (id, name) VALUES ($1, 'Defaults')", kDefaults);
    sql("INSERT INTO workspaces (id, name, settings) VALUES ($1, 'Short', "
        "'{\"body_retention_days\":2,\"metadata_retention_days\":5,\"audit_retention_days\":3,"
        "\"erase_description_on_resolve\":false}')",
        kShort);
    // The ids are built as prefix plus workspace id, for example "src_ws_short". incident() relies
    // on this pattern, so a workspace added by a test has to follow it as well.
    for (const char* ws : {kDefaults, kShort}) {
      std::string w = ws;
      sql("INSERT INTO users (id, workspace_id, email, name, role) "
          "VALUES ($1, $2, $1 || '@example.com', 'User', 'admin')",
          "usr_" + w, w);
      sql("INSERT INTO devices (id, workspace_id, user_id, name) VALUES ($1, $2, $3, 'Phone')",
          "dev_" + w, w, "usr_" + w);
      sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
          "VALUES ($1, $2, 'Prometheus', 'generic', $1, 'hint')",
          "src_" + w, w);
    }
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }

  template <class... Args>
  std::int64_t count(std::string_view query, const Args&... args) {
    // For queries that give one row with a number in its first column; row 0 is read without a
    // check.
    return sql(query, args...).int64(0, 0);
  }

  // An incident in `state` last updated `days` ago, with a comment, a
  // post-mortem, a delivery, a phone notification, a history entry and an
  // event record attached.
  void incident(const std::string& id, const std::string& ws, const char* state, int days,
                const char* description = "Disk /var is full") {
    // The document is put together as plain text, so the id, state and description passed in must
    // need no JSON escaping.
    std::string data = R"({"id":")" + id + R"(","state":")" + state + R"(","description":")" +
                       description + R"(","labels":{"team":"core"},"title":"Disk"})";
    // The age is set through updated_at by the database's own clock: with `days` = 6 the row
    // counts as last changed six days ago.
    sql("INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, "
        "data, updated_at) VALUES ($1, $2, $3, $1, $4, 'warning', 1, $5::jsonb, "
        "now() - make_interval(days => $6::int))",
        id, ws, "src_" + ws, state, data, days);
    // The ids of attached rows come from the incident's id with a suffix, so they are unique as
    // long as the incident ids are.
    sql("INSERT INTO alert_comments (id, workspace_id, alert_id, author_id, author_name, "
        "client_id, body) VALUES ($1 || '_c', $2, $1, 'usr', 'User', $1, 'rebooted db-1')",
        id, ws);
    // The post-mortem is tied to the incident by the alert_id inside its JSON and not by a column.
    // The cast is needed because jsonb_build_object takes values of any type, which leaves the
    // type of a bare parameter open.
    sql("INSERT INTO operations_records (id, workspace_id, kind, data) VALUES ($1 || '_pm', $2, "
        "'postmortems', jsonb_build_object('alert_id', $1::text, 'title', 'Outage', "
        "'impact', 'all users', 'cause', 'disk', 'resolution', 'cleanup', "
        "'tasks', '[{\"title\":\"alerting\"}]'::jsonb))",
        id, ws);
    // The delivery's copy says what the incident said when it was queued.
    sql("INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, "
        "payload) VALUES ($1 || '_d', $2, $1, $3, 1, 1, jsonb_build_object('alert', "
        "jsonb_build_object('id', $1::text, 'description', 'Disk /var is full', "
        "'labels', '{\"team\":\"core\"}'::jsonb)))",
        id, ws, "dev_" + ws);
    sql("INSERT INTO phone_notifications (id, workspace_id, alert_id, user_id, phone, channel) "
        "VALUES ($1 || '_p', $2, $1, 'usr', '+15550100', 'sms')",
        id, ws);
    sql("INSERT INTO timeline (workspace_id, alert_id, kind, revision) "
        "VALUES ($2, $1, 'resolved', 1)",
        id, ws);
    // The event belongs to a workspace through its source alone. Its event_id repeats the
    // incident's id, so the record can still be found once alert_id has been cleared.
    sql("INSERT INTO events (source_id, event_id, alert_id) VALUES ($2, $1, $1)", id, "src_" + ws);
  }

  Retention retention(Retention::Options options = {}) { return Retention(pool(), clock, options); }

  // Starts at the real time because the rows are aged by the database's now(); a clock set
  // elsewhere would not fit their ages.
  ManualClock clock{SystemClock::instance().now()};
};

TEST_F(RetentionTest, EachKindOfDataAgesByItsOwnWorkspacePeriod) {
  // With periods of 30 and 180 days, 29 days is kept whole, 31 loses its contents and 181 is
  // deleted. The incident still firing after 200 days stays untouched, since age counts only once
  // an incident is resolved.
  incident("alt_d_fresh", kDefaults, "resolved", 29);
  incident("alt_d_body", kDefaults, "resolved", 31);
  incident("alt_d_gone", kDefaults, "resolved", 181);
  incident("alt_d_reopened", kDefaults, "firing", 200);
  // Erased when its source resolved it; its delivery still has the old copy.
  incident("alt_d_erased", kDefaults, "resolved", 1, "");
  // The same three steps with periods of 2 and 5 days. Six days would be far too young to delete
  // in the other workspace.
  incident("alt_s_fresh", kShort, "resolved", 1);
  incident("alt_s_body", kShort, "resolved", 3);
  incident("alt_s_gone", kShort, "resolved", 6);
  // One entry on each side of the 365 and 3 days. The age is also stored as the target, so the
  // rows that survive can be told apart.
  for (auto [ws, days] : {std::pair{kDefaults, 364}, std::pair{kDefaults, 366},
                          std::pair{kShort, 2}, std::pair{kShort, 4}}) {
    sql("INSERT INTO audit (workspace_id, action, target, created_at) "
        "VALUES ($1, 'rule.saved', $2, now() - make_interval(days => $2::text::int))",
        ws, std::to_string(days));
  }

  // True means that the pass is complete; with the default options a single call is enough for
  // this data.
  ASSERT_TRUE(retention().run(Context()));

  // The two flags differ for "alt_d_erased". Its description was blank from the start and it is
  // too young for its labels or comment to be erased, but the delivery still has the old text and
  // must lose it.
  struct Expect {
    const char* id;
    bool exists;
    bool bodyErased;  // description, labels, comment, post-mortem
    bool copyErased;  // the delivery payload's description and labels
  } expected[] = {
      {"alt_d_fresh", true, false, false}, {"alt_d_body", true, true, true},
      {"alt_d_gone", false, false, false}, {"alt_d_reopened", true, false, false},
      {"alt_d_erased", true, false, true}, {"alt_s_fresh", true, false, false},
      {"alt_s_body", true, true, true},    {"alt_s_gone", false, false, false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    std::string id = e.id;
    // The third column tells whether updated_at was left alone. The youngest incident is a day
    // old, so one that had been touched would now be less than 12 hours old and give false.
    auto alert =
        sql("SELECT data->>'description', data->'labels' = '{}'::jsonb, "
            "updated_at < now() - interval '12 hours' FROM alerts WHERE id = $1",
            id);
    ASSERT_EQ(alert.rows(), e.exists ? 1 : 0);
    // Everything attached goes with a deleted incident; events only let go.
    for (const char* table : {"alert_comments", "deliveries", "phone_notifications", "timeline"}) {
      // incident() attached one row in each of these tables, so the count is 1 while the incident
      // exists and 0 afterwards.
      EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE alert_id = $1", id),
                e.exists ? 1 : 0)
          << table;
    }
    EXPECT_EQ(count("SELECT count(*) FROM operations_records WHERE data->>'alert_id' = $1", id),
              e.exists ? 1 : 0);
    // Event records outlive their incident with alert_id cleared.
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE event_id = $1 AND alert_id IS NULL", id),
              e.exists ? 0 : 1);
    // The checks below read row 0 of the incident, which a deleted one does not have.
    if (!e.exists) continue;

    EXPECT_EQ(alert.boolean(0, 1), e.bodyErased);
    // "alt_d_erased" has a blank description without having been erased for its age, so this
    // comparison would not hold for it.
    if (id != "alt_d_erased") {
      EXPECT_EQ(alert.text(0, 0).empty(), e.bodyErased);
    }
    EXPECT_TRUE(alert.boolean(0, 2)) << "ageing does not touch updated_at";
    // The comment itself stays, and just its text is replaced by a notice that it was removed
    // under the retention period.
    EXPECT_EQ(count("SELECT count(*) FROM alert_comments WHERE alert_id = $1 AND body = "
                    "'[Удалено по сроку хранения]'",
                    id),
              e.bodyErased ? 1 : 0);
    // The free text and the tasks are emptied while the title stays. Revision 2 is part of the
    // condition, so a post-mortem erased twice would not be counted.
    EXPECT_EQ(count("SELECT count(*) FROM operations_records WHERE data->>'alert_id' = $1 AND "
                    "data->>'impact' = '' AND data->>'cause' = '' AND data->>'resolution' = '' "
                    "AND data->'tasks' = '[]'::jsonb AND revision = 2 AND data->>'title' = "
                    "'Outage'",
                    id),
              e.bodyErased ? 1 : 0);
    // The copy follows the incident: blank description, the incident's labels.
    EXPECT_EQ(count("SELECT count(*) FROM deliveries d JOIN alerts a ON a.id = d.alert_id "
                    "WHERE d.alert_id = $1 AND d.payload->'alert'->>'description' = '' AND "
                    "d.payload->'alert'->'labels' = a.data->'labels' AND "
                    "d.payload->'alert'->>'id' = a.id",
                    id),
              e.copyErased ? 1 : 0);
  }

  // The audit trail: each workspace by its own period.
  auto audit = sql("SELECT workspace_id || ':' || target FROM audit ORDER BY 1");
  std::vector<std::string> kept;
  for (int i = 0; i < audit.rows(); ++i) kept.push_back(audit.text(i, 0));
  // The entries of 366 and 4 days are gone. Text order puts ws_defaults before ws_short.
  EXPECT_EQ(kept, (std::vector<std::string>{"ws_defaults:364", "ws_short:2"}));

  // A second pass finds nothing left to change.
  std::int64_t revisions = count("SELECT sum(revision) FROM operations_records");
  ASSERT_TRUE(retention().run(Context()));
  // The sum would rise if post-mortems that are already blank were erased again.
  EXPECT_EQ(count("SELECT sum(revision) FROM operations_records"), revisions);
}

TEST_F(RetentionTest, ExpiredSignInArtefactsAndOrphanedEventRecordsAreRemoved) {
  std::string user = "usr_" + std::string(kDefaults);
  // Each insert is given the same three values so that one loop can run them all. Statements that
  // have no column for the user still mention $3, as in the events rows, because PostgreSQL must
  // be able to determine a type for every parameter passed.
  struct Row {
    const char* insert;  // $1 a key, $2 the workspace, $3 the user
    const char* key;
    const char* table;
    const char* keyColumn;
    // Sessions, pairing codes and sign-in states go as soon as they have expired, even a second
    // ago. Invites stay for a while: one that expired 29 days ago is kept, one from 31 days ago is
    // not. Event records without an incident are kept at 179 days and removed at 181.
    bool kept;
  } rows[] = {
      {"INSERT INTO sessions (token_hash, workspace_id, user_id, expires_at) "
       "VALUES ($1, $2, $3, now() - interval '1 minute')",
       "sess_expired", "sessions", "token_hash", false},
      {"INSERT INTO sessions (token_hash, workspace_id, user_id, expires_at) "
       "VALUES ($1, $2, $3, now() + interval '1 hour')",
       "sess_live", "sessions", "token_hash", true},
      {"INSERT INTO pairing_codes (token_hash, workspace_id, user_id, expires_at) "
       "VALUES ($1, $2, $3, now() - interval '1 second')",
       "pair_expired", "pairing_codes", "token_hash", false},
      {"INSERT INTO pairing_codes (token_hash, workspace_id, user_id, expires_at) "
       "VALUES ($1, $2, $3, now() + interval '10 minutes')",
       "pair_live", "pairing_codes", "token_hash", true},
      {"INSERT INTO oidc_states (state_hash, nonce, verifier, expires_at) "
       "SELECT $1, $2, $3, now() - interval '1 minute'",
       "oidc_expired", "oidc_states", "state_hash", false},
      {"INSERT INTO oidc_states (state_hash, nonce, verifier, expires_at) "
       "SELECT $1, $2, $3, now() + interval '1 minute'",
       "oidc_live", "oidc_states", "state_hash", true},
      {"INSERT INTO invites (id, workspace_id, created_by, token_hash, role, expires_at) "
       "VALUES ($1, $2, $3, $1, 'responder', now() - interval '31 days')",
       "inv_31", "invites", "id", false},
      {"INSERT INTO invites (id, workspace_id, created_by, token_hash, role, expires_at) "
       "VALUES ($1, $2, $3, $1, 'responder', now() - interval '29 days')",
       "inv_29", "invites", "id", true},
      {"INSERT INTO events (source_id, event_id, created_at) "
       "SELECT 'src_' || $2, $1, now() - interval '181 days' WHERE $3 <> ''",
       "evt_orphan_old", "events", "event_id", false},
      {"INSERT INTO events (source_id, event_id, created_at) "
       "SELECT 'src_' || $2, $1, now() - interval '179 days' WHERE $3 <> ''",
       "evt_orphan_recent", "events", "event_id", true},
  };
  for (const auto& r : rows) sql(r.insert, r.key, std::string(kDefaults), user);
  // An old event record whose incident still exists stays.
  incident("alt_open", kDefaults, "firing", 1);
  // At 400 days it is much older than the orphan that gets removed, so what keeps it is the
  // incident it still points to.
  sql("UPDATE events SET created_at = now() - interval '400 days' WHERE event_id = 'alt_open'");

  ASSERT_TRUE(retention().run(Context()));
  for (const auto& r : rows) {
    EXPECT_EQ(
        count(std::string("SELECT count(*) FROM ") + r.table + " WHERE " + r.keyColumn + " = $1",
              r.key),
        r.kept ? 1 : 0)
        << r.key;
  }
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE event_id = $1", "alt_open"), 1);
}

TEST_F(RetentionTest, APassOverMoreRowsThanABatchFinishesAndResumesWhereItStopped) {
  // Seven rows of each kind, all past the short periods: six days against 5 for deletion, three
  // against 2 for contents, and four against 3 for the audit trail.
  for (int i = 0; i < 7; ++i) {
    incident("alt_gone_" + std::to_string(i), kShort, "resolved", 6);
    incident("alt_body_" + std::to_string(i), kShort, "resolved", 3);
    sql("INSERT INTO audit (workspace_id, action, created_at) "
        "VALUES ($1, 'user.created', now() - interval '4 days')",
        kShort);
  }
  // Adds up what the pass still has to do: incidents to delete, descriptions to blank and audit
  // entries to remove, 7 + 7 + 7 at the start.
  auto left = [&] {
    return count(
        "SELECT (SELECT count(*) FROM alerts WHERE id LIKE 'alt_gone%') + "
        "(SELECT count(*) FROM alerts WHERE id LIKE 'alt_body%' AND "
        "data->>'description' <> '') + (SELECT count(*) FROM audit)");
  };
  ASSERT_EQ(left(), 21);

  // One batch of two rows per call: every call makes progress and the
  // pass ends complete, with nothing done twice.
  Retention slow = retention({.batchSize = 2, .incidentBatchSize = 2, .maxBatches = 1});
  int calls = 0;
  std::int64_t before = left();
  // The same object is called again and again because it remembers where the last call stopped.
  // False means that work remains; the limit of 100 ends the test if the pass makes no headway.
  while (!slow.run(Context())) {
    ASSERT_LT(++calls, 100);
    std::int64_t now = left();
    // Equal is allowed, as a call may spend its one batch on data that left() does not count.
    EXPECT_LE(now, before);
    before = now;
  }
  EXPECT_EQ(left(), 0);
  // `calls` counts the calls that ended unfinished. Removing 21 rows two at a time takes at least
  // 11 batches, so a lower number would mean that the limit of one batch per call was not kept.
  EXPECT_GT(calls, 10);
  // Exactly revision 2 means that each post-mortem was erased once, although the pass was
  // interrupted many times.
  EXPECT_EQ(count("SELECT count(*) FROM operations_records WHERE revision <> 2 AND "
                  "data->>'alert_id' LIKE $1",
                  "alt_body%"),
            0);

  // Unlimited batches of two: one call is one complete pass.
  for (int i = 0; i < 5; ++i) incident("alt_more_" + std::to_string(i), kShort, "resolved", 6);
  // Leaves maxBatches at its default. Five incidents in twos take three batches, and all of them
  // fit into this single call.
  EXPECT_TRUE(retention({.batchSize = 2, .incidentBatchSize = 2}).run(Context()));
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE id LIKE $1", "alt_more%"), 0);
}

TEST_F(RetentionTest, AFailedBatchIsRolledBackAndTheNextCallResumesThere) {
  // Workspaces are cleaned in id order; the middle one's settings cannot be
  // read as days.
  sql("INSERT INTO workspaces (id, name, settings) VALUES ('ws_m_broken', 'Broken', "
      "'{\"body_retention_days\":\"thirty\",\"metadata_retention_days\":5,"
      "\"audit_retention_days\":3}')");
  // The source, user and device are named by hand in the pattern that SetUp() uses, because
  // incident() derives their ids from the workspace.
  sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
      "VALUES ('src_ws_m_broken', 'ws_m_broken', 'P', 'generic', 'hb', 'hint')");
  sql("INSERT INTO users (id, workspace_id, email, name, role) VALUES ('usr_ws_m_broken', "
      "'ws_m_broken', 'b@example.com', 'B', 'admin')");
  sql("INSERT INTO devices (id, workspace_id, user_id, name) VALUES ('dev_ws_m_broken', "
      "'ws_m_broken', 'usr_ws_m_broken', 'Phone')");
  incident("alt_first", kDefaults, "resolved", 181);  // ws_defaults: before
  incident("alt_broken", "ws_m_broken", "resolved", 6);
  incident("alt_after", kShort, "resolved", 6);  // ws_short: after

  // Kept for both calls: the position to resume from is in this object, and a new one would start
  // from the beginning.
  Retention r = retention();
  // The text "thirty" cannot be turned into a number by the database, so the failure comes up as a
  // database error.
  EXPECT_THROW(r.run(Context()), db::Error);
  auto exists = [&](const char* id) {
    return count("SELECT count(*) FROM alerts WHERE id = $1", id) == 1;
  };
  EXPECT_FALSE(exists("alt_first")) << "committed batches stay done";
  EXPECT_TRUE(exists("alt_broken"));
  EXPECT_TRUE(exists("alt_after")) << "the pass stopped at the failure";

  // The jsonb operator || replaces this one key and keeps the other two periods as they are.
  sql("UPDATE workspaces SET settings = settings || '{\"body_retention_days\":2}' "
      "WHERE id = 'ws_m_broken'");
  // The pass goes on at the workspace that failed and then reaches ws_short. Both incidents are
  // six days old against a period of 5, so both are deleted.
  EXPECT_TRUE(r.run(Context()));
  EXPECT_FALSE(exists("alt_broken"));
  EXPECT_FALSE(exists("alt_after"));
}

}  // namespace
}  // namespace ravenly
