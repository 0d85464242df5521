// Applying replicated changes and snapshot pages against a real PostgreSQL:
// the last-writer-wins register, conflicts that skip a change without
// spoiling the page, the merge of duplicate alerts opened on two sites, and
// the sweep that follows a snapshot copy.
#include "app/peering/apply_change.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/alerts/alert.h"
#include "app/alerts/alert_store.h"
#include "app/peering/peer_client.h"
#include "app/peering/snapshot.h"
#include "core/json.h"
#include "db/transaction.h"
#include "merge_changes.h"
#include "support/database.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using json::object;
using json::value;

// Filled from a peer_versions row by one<StoredRegister>(). Reflection sees just what
// BOOST_DESCRIBE_STRUCT lists, so a new member must be added there as well.
struct StoredRegister {
  std::int64_t version = 0;
  std::string site;
};
BOOST_DESCRIBE_STRUCT(StoredRegister, (), (version, site))

struct StoredAlert {
  std::string state;
  std::int64_t revision = 0;
  value data;
};
BOOST_DESCRIBE_STRUCT(StoredAlert, (), (state, revision, data))

// This site is "mid"; changes come from "alpha" and "zeta", which sort
// before and after it.
class ApplyChangeTest : public test::DatabaseTest {
 protected:
  // GTEST_SKIP in a base SetUp returns only from that function, so this override has to test
  // IsSkipped() itself before it touches the pool.
  void SetUp() override {
    test::DatabaseTest::SetUp();
    if (IsSkipped()) return;
    for (const char* site : {"alpha", "mid", "zeta"}) {
      pool().exec(ctx_,
                  "INSERT INTO peer_sites(site_id,name,url,priority,seq_block) "
                  "VALUES($1,$1,'https://' || $1 || '.example',0,0)",
                  std::string_view(site));
    }
    pool().exec(ctx_, "INSERT INTO peer_self(site_id,state) VALUES('mid','active')");
    pool().exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('ws','Ops')");
  }

  // Built on the first call rather than with the fixture, so that pool() is not used before the
  // base SetUp has run. Later calls in the same test get the same object.
  test::MergeChanges& merges() {
    if (!merges_) merges_.emplace(pool());
    return *merges_;
  }

  // Gives the change a transaction of its own and commits whatever the outcome, so a skipped or
  // outranked change commits too and the queries that follow see exactly what applyChange left
  // behind.
  ApplyOutcome apply(const PeerChange& change, bool nolog = false) {
    db::Tx tx(pool(), ctx_);
    ApplyOutcome outcome = applyChange(tx, nolog, change, merges().changes);
    tx.commit();
    return outcome;
  }

  // Op "U" carries a whole row and serves for rows that do not exist here yet as well as for
  // existing ones. The seq stays 1 throughout, because these tests vary only the version and the
  // origin.
  static PeerChange upsert(std::string tbl, value pk, value row, std::int64_t version,
                           std::string origin = "alpha") {
    return PeerChange{.seq = 1,
                      .origin = std::move(origin),
                      .tbl = std::move(tbl),
                      .pk = std::move(pk),
                      .op = "U",
                      .row = std::move(row),
                      .version = version};
  }
  static PeerChange workspace(std::string id, std::string name, std::int64_t version,
                              std::string origin) {
    return upsert("workspaces", object{{"id", id}}, object{{"id", id}, {"name", name}}, version,
                  std::move(origin));
  }

  // An absent row gives nullopt, which keeps "deleted" apart from a workspace with an empty name.
  std::optional<std::string> workspaceName(const std::string& id) {
    auto rows = pool().exec(ctx_, "SELECT name FROM workspaces WHERE id=$1", id);
    if (rows.empty()) return std::nullopt;
    return rows.text(0, 0);
  }

  // Reads the first column of the first row as a 64-bit integer, so the query must return at least
  // one row. It need not be a count: databaseMicros() uses it for a timestamp.
  std::int64_t count(std::string_view sql) { return pool().exec(ctx_, sql).int64(0, 0); }
  StoredAlert storedAlert(std::string_view id) {
    return pool()
        .exec(ctx_, "SELECT state,revision,data FROM alerts WHERE id=$1", id)
        .one<StoredAlert>();
  }

  // An alert of source "src" with fingerprint "fp" as the alerts row's JSON.
  Alert makeAlert(const std::string& id, Time created) {
    Alert alert;
    alert.id = id;
    // Source and fingerprint are the same in every alert built here, and all are firing, so any
    // two count as duplicates. Only the id and the creation time tell them apart.
    alert.source_id = "src";
    alert.fingerprint = "fp";
    alert.state = AlertState::Firing;
    alert.severity = "critical";
    alert.revision = 1;
    alert.count = 1;
    alert.created_at = created;
    alert.starts_at = created;
    alert.last_seen = created;
    // Set so that the merge tests can see it cleared on the alert that loses.
    alert.escalate_at = created + std::chrono::minutes(5);
    return alert;
  }
  // Goes through the alert store, as a local write would, and not through applyChange. The row
  // must be committed before the incoming duplicate is applied in another transaction.
  void saveLocal(const Alert& alert) {
    db::Tx tx(pool(), ctx_);
    saveAlert(tx, "ws", alert);
    tx.commit();
  }
  // The alert is carried twice, once in plain columns and once encoded in "data". Both come from
  // the same object so they agree on arrival, and a merge has to change both.
  static value alertRowJSON(const Alert& alert) {
    return object{{"id", alert.id},
                  {"workspace_id", "ws"},
                  {"source_id", alert.source_id},
                  {"fingerprint", alert.fingerprint},
                  {"state", wireName(alert.state)},
                  {"severity", alert.severity},
                  {"revision", alert.revision},
                  {"data", encodeAlert(alert)},
                  {"created_at", formatTime(alert.created_at)},
                  {"updated_at", formatTime(alert.created_at)}};
  }
  // Rows the alerts and deliveries below refer to, parents first: the device names user 'usr',
  // which names workspace 'ws' from SetUp. Call it before saving an alert or a delivery.
  void addSourceAndDevice() {
    pool().exec(ctx_,
                "INSERT INTO sources(id,workspace_id,name,kind,token_hash,token_hint) "
                "VALUES('src','ws','Prom','generic','h','hint')");
    pool().exec(ctx_,
                "INSERT INTO users(id,workspace_id,email,name,role) "
                "VALUES('usr','ws','r@example.com','R','responder')");
    pool().exec(ctx_,
                "INSERT INTO devices(id,workspace_id,user_id,name) VALUES('dev','ws','usr','P')");
  }
  // Audible is set in the column and in the payload. The payload copy is the one the merge test
  // later expects to read false.
  void addLocalDelivery(const std::string& id, const std::string& alertId) {
    pool().exec(ctx_,
                "INSERT INTO deliveries(id,workspace_id,alert_id,device_id,revision,priority,"
                "payload,audible) VALUES($1,'ws',$2,'dev',1,0,'{\"audible\":true}',true)",
                id, alertId);
  }

  Context ctx_;
  std::optional<test::MergeChanges> merges_;
};

// peer_links is a real table, used by the sweep tests below, but it is not one that changes may
// write to. The refusal comes back as a conflict text and not as an exception.
TEST_F(ApplyChangeTest, UnknownTableIsAConflict) {
  ApplyOutcome outcome =
      apply(upsert("peer_links", object{{"site_id", "x"}}, object{{"site_id", "x"}}, 5));
  EXPECT_FALSE(outcome.applied);
  EXPECT_EQ(outcome.conflict, "unknown table peer_links");
}

// The register holds (100, "alpha") with name "first"; then one more change.
struct RegisterCase {
  const char* name;
  std::int64_t version;
  const char* origin;
  bool applied;
};

class RegisterOrder : public ApplyChangeTest, public testing::WithParamInterface<RegisterCase> {};

// Versions are compared first and the site name only breaks a tie. A change that loses is an
// ordinary outcome: applied is false but the conflict text stays empty, unlike a change the
// database refuses.
TEST_P(RegisterOrder, OnlyAGreaterVersionSitePairWins) {
  const RegisterCase& c = GetParam();
  ASSERT_TRUE(apply(workspace("w1", "first", 100, "alpha")).applied);
  ApplyOutcome outcome = apply(workspace("w1", "second", c.version, c.origin));
  EXPECT_EQ(outcome.applied, c.applied);
  EXPECT_EQ(outcome.conflict, "");
  EXPECT_EQ(workspaceName("w1"), c.applied ? "second" : "first");
  auto reg = pool()
                 .exec(ctx_,
                       "SELECT version,site FROM peer_versions WHERE tbl='workspaces' "
                       "AND pk='{\"id\": \"w1\"}'")
                 .one<StoredRegister>();
  // The register moves together with the row. If a losing change altered it, the comparison for
  // the next change would start from the wrong pair.
  EXPECT_EQ(reg.version, c.applied ? c.version : 100);
  EXPECT_EQ(reg.site, c.applied ? c.origin : "alpha");
}

// Against (100, "alpha"): 99 from zeta loses although zeta sorts later, since the version decides
// first; 100 from zeta wins because "zeta" > "alpha"; the identical pair loses, so a change
// delivered twice has no second effect; 101 wins from the same site. The lambda's result becomes
// part of the test name, so case names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RegisterOrder,
                         testing::Values(RegisterCase{"LowerVersion", 99, "zeta", false},
                                         RegisterCase{"SameVersionLaterOrigin", 100, "zeta", true},
                                         RegisterCase{"IdenticalPair", 100, "alpha", false},
                                         RegisterCase{"HigherVersion", 101, "alpha", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplyChangeTest, DeleteOfAnAbsentRowLeavesATombstoneThatOutranksOlderUpdates) {
  PeerChange del{.seq = 1,
                 .origin = "zeta",
                 .tbl = "workspaces",
                 .pk = object{{"id", "gone"}},
                 .op = "D",
                 .version = 200};
  // Counts as applied even though there is no row to remove, because the delete still has to be
  // recorded.
  EXPECT_TRUE(apply(del).applied);
  EXPECT_EQ(count("SELECT count(*) FROM peer_versions WHERE tbl='workspaces' AND deleted "
                  "AND pk='{\"id\": \"gone\"}'"),
            1);
  // Version 150 is below the tombstone's 200, so the late update is refused. Without the tombstone
  // there would be nothing to compare it with and the deleted row would come back.
  EXPECT_FALSE(apply(workspace("gone", "back", 150, "zeta")).applied);
  EXPECT_EQ(workspaceName("gone"), std::nullopt);
}

// A site with a newer schema may send columns that do not exist here. The unknown one is left out
// and the rest of the row is still stored, without a conflict.
TEST_F(ApplyChangeTest, ColumnsThisSiteLacksAreDropped) {
  ApplyOutcome outcome =
      apply(upsert("workspaces", object{{"id", "w2"}},
                   object{{"id", "w2"}, {"name", "New"}, {"added_later", 42}}, 10));
  EXPECT_TRUE(outcome.applied);
  EXPECT_EQ(workspaceName("w2"), "New");
}

TEST_F(ApplyChangeTest, ConstraintViolationSkipsOnlyThatChange) {
  pool().exec(ctx_,
              "INSERT INTO users(id,workspace_id,email,name,role) "
              "VALUES('usr_local','ws','same@example.com','Local','admin')");
  // Another id but the same workspace and email as usr_local, so the insert breaks a unique
  // constraint and not the primary key.
  PeerChange twin = upsert("users", object{{"id", "usr_remote"}},
                           object{{"id", "usr_remote"},
                                  {"workspace_id", "ws"},
                                  {"email", "same@example.com"},
                                  {"name", "Remote"},
                                  {"role", "admin"}},
                           10);
  // Both changes share one transaction on purpose. In PostgreSQL a failed statement aborts the
  // transaction until it is rolled back to a savepoint, so the second change can only succeed if
  // applyChange confines the failure to the first.
  db::Tx tx(pool(), ctx_);
  ApplyOutcome conflict = applyChange(tx, false, twin, merges().changes);
  ApplyOutcome next =
      applyChange(tx, false, workspace("w3", "After", 10, "alpha"), merges().changes);
  tx.commit();

  EXPECT_FALSE(conflict.applied);
  EXPECT_TRUE(conflict.conflict.starts_with("users {\"id\":\"usr_remote\"}: "))
      << conflict.conflict;
  EXPECT_NE(conflict.conflict.find("duplicate key"), std::string::npos) << conflict.conflict;
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id='usr_remote'"), 0);
  // A skipped change leaves no register. Otherwise the same change sent again would look like one
  // already applied.
  EXPECT_EQ(count("SELECT count(*) FROM peer_versions WHERE tbl='users' "
                  "AND pk='{\"id\": \"usr_remote\"}'"),
            0);
  EXPECT_TRUE(next.applied);
  EXPECT_EQ(workspaceName("w3"), "After");
}

TEST_F(ApplyChangeTest, IncomingAlertCreatedFirstSurvivesAndTheLocalOneIsMerged) {
  addSourceAndDevice();
  Time t0 = now();
  saveLocal(makeAlert("alt_local", t0));
  addLocalDelivery("del_local", "alt_local");

  // Created one minute before the local alert. The earlier creation time decides which duplicate
  // survives, not the order of arrival.
  Alert incoming = makeAlert("alt_remote", t0 - std::chrono::minutes(1));
  ApplyOutcome outcome =
      apply(upsert("alerts", object{{"id", "alt_remote"}}, alertRowJSON(incoming), 10));
  ASSERT_TRUE(outcome.applied) << outcome.conflict;

  StoredAlert local = storedAlert("alt_local");
  EXPECT_EQ(local.state, "resolved");
  // The merge is a new revision of the local alert: saved as 1, now 2. The timeline entry checked
  // below carries the same number.
  EXPECT_EQ(local.revision, 2);
  Alert merged = decodeAlert(local.data);
  EXPECT_EQ(merged.merged_into, "alt_remote");
  EXPECT_TRUE(merged.resolved_at.has_value());
  EXPECT_FALSE(merged.escalate_at.has_value());
  // The survivor is stored as it came, still firing.
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE id='alt_remote' AND state='firing'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM timeline WHERE alert_id='alt_local' AND kind='merged' "
                  "AND actor='peering' AND revision=2 AND detail LIKE '%alt_remote'"),
            1);
  // A delivery of the losing alert is withdrawn in its columns and in its payload, which no longer
  // asks for sound.
  EXPECT_EQ(count("SELECT count(*) FROM deliveries WHERE id='del_local' AND superseded "
                  "AND status='superseded' AND payload->>'audible'='false'"),
            1);
  // The merge is this site's own change, journalled for the other sites.
  EXPECT_EQ(count("SELECT count(*) FROM peer_changes WHERE tbl='alerts' AND origin='mid' "
                  "AND pk->>'id'='alt_local' AND row->>'state'='resolved'"),
            1);
  // Nobody is paged for the merge.
  EXPECT_EQ(count("SELECT count(*) FROM deliveries"), 1);
}

TEST_F(ApplyChangeTest, LocalAlertCreatedFirstSurvivesAndLaterDeliveriesArriveSuperseded) {
  addSourceAndDevice();
  Time t0 = now();
  saveLocal(makeAlert("alt_local", t0));

  // Created one minute after the local alert, so this time the incoming one loses and is already
  // resolved when it is stored.
  Alert incoming = makeAlert("alt_remote", t0 + std::chrono::minutes(1));
  ApplyOutcome outcome =
      apply(upsert("alerts", object{{"id", "alt_remote"}}, alertRowJSON(incoming), 10));
  ASSERT_TRUE(outcome.applied) << outcome.conflict;

  // The sender's row said firing. Both the state column and the encoded data must show the merge,
  // so each is checked.
  StoredAlert stored = storedAlert("alt_remote");
  EXPECT_EQ(stored.state, "resolved");
  Alert remote = decodeAlert(stored.data);
  EXPECT_EQ(remote.state, "resolved");
  EXPECT_EQ(remote.merged_into, "alt_local");
  EXPECT_FALSE(remote.escalate_at.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE id='alt_local' AND state='firing'"), 1);
  // Stored under the incoming origin and version.
  EXPECT_EQ(count("SELECT count(*) FROM peer_versions WHERE tbl='alerts' AND site='alpha' "
                  "AND version=10 AND pk='{\"id\": \"alt_remote\"}'"),
            1);

  // The delivery as the other site wrote it before it knew of the merge: queued, audible and not
  // superseded.
  object delivery{{"id", "del_remote"},
                  {"workspace_id", "ws"},
                  {"alert_id", "alt_remote"},
                  {"device_id", "dev"},
                  {"revision", 1},
                  {"priority", 0},
                  {"payload", object{{"audible", true}, {"superseded", false}}},
                  {"audible", true},
                  {"status", "queued"},
                  {"received_at", nullptr}};
  // Its alert is already merged here, so the delivery is changed on the way in and never stands as
  // queued. The alert has to be applied first for this.
  ASSERT_TRUE(apply(upsert("deliveries", object{{"id", "del_remote"}}, delivery, 11)).applied);
  EXPECT_EQ(count("SELECT count(*) FROM deliveries WHERE id='del_remote' AND superseded "
                  "AND status='superseded' AND payload->>'audible'='false' "
                  "AND payload->>'superseded'='true'"),
            1);
}

// ---- snapshot pages and the sweep --------------------------------------------

class SnapshotApplyTest : public ApplyChangeTest {
 protected:
  void SetUp() override {
    ApplyChangeTest::SetUp();
    if (IsSkipped()) return;
    config_ = test::testConfig();
    // Each object is built from the ones before it. The fields are declared in the same order, so
    // they are destroyed in reverse, with deps_ going first.
    peers_ = std::make_unique<PeerViewCache>(pool(), SystemClock::instance());
    client_ = std::make_unique<PeerClient>(config_, *peers_);
    deps_ = std::make_unique<PeeringDeps>(
        PeeringDeps{pool(), config_, SystemClock::instance(), *peers_, *client_, merges().changes});
  }
  // Reads the server's clock, so the sweep's start does not depend on how well this process's
  // clock agrees with it. The unit is microseconds since the epoch.
  std::int64_t databaseMicros() {
    return count("SELECT floor(extract(epoch FROM clock_timestamp())*1000000)::bigint");
  }
  // Applies the rows as a page copied from "alpha". The name must be one findPeerTable knows,
  // since its result is dereferenced directly.
  void page(std::string_view table, std::vector<SnapshotRow> rows) {
    applySnapshotPage(*deps_, ctx_, *findPeerTable(table), "alpha", rows);
  }

  Config config_;
  std::unique_ptr<PeerViewCache> peers_;
  std::unique_ptr<PeerClient> client_;
  std::unique_ptr<PeeringDeps> deps_;
};

TEST_F(SnapshotApplyTest, SweepDeletesWhatTheSourceLacksButKeepsLaterLocalWrites) {
  pool().exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_stale','Old')");
  // The source has read this site's journal up to here: it had the row and
  // has since removed it.
  pool().exec(ctx_,
              "INSERT INTO peer_links(site_id,served_cursor) "
              "SELECT 'alpha',max(seq) FROM peer_changes");
  // Written here and not yet read by the source: late there, not gone.
  pool().exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_unread','Mine')");
  // Taken after the stale and unread rows are written and before the page is applied, so w_after
  // below falls on the later side of it.
  std::int64_t start = databaseMicros();
  // The last two values are the row's version and site. "ws" comes with 0 and an empty site, while
  // w_copied carries the pair (7, "zeta").
  page("workspaces", {SnapshotRow{object{{"id", "ws"}, {"name", "Ops"}}, 0, ""},
                      SnapshotRow{object{{"id", "w_copied"}, {"name", "C"}}, 7, "zeta"}});
  pool().exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_after','New')");

  sweepAfterSnapshot(*deps_, ctx_, "mid", "alpha", start);

  // Only w_stale goes: it is missing from the page, older than start and within the journal alpha
  // has read. w_unread is also missing and older than start, but its journal entry lies past
  // served_cursor. w_after was written later than start.
  EXPECT_EQ(workspaceName("w_stale"), std::nullopt);
  EXPECT_EQ(workspaceName("w_copied"), "C");
  EXPECT_EQ(workspaceName("w_after"), "New");
  EXPECT_EQ(workspaceName("w_unread"), "Mine");
  EXPECT_EQ(workspaceName("ws"), "Ops");
  // The copied row keeps its origin's version; the stale row's register is gone.
  EXPECT_EQ(count("SELECT count(*) FROM peer_versions WHERE tbl='workspaces' AND site='zeta' "
                  "AND version=7"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM peer_versions WHERE pk='{\"id\": \"w_stale\"}'"), 0);
  // Copies and sweeps are never journalled.
  EXPECT_EQ(count("SELECT count(*) FROM peer_changes WHERE pk->>'id'='w_copied' OR op='D'"), 0);
}

TEST_F(SnapshotApplyTest, ForeignKeyViolationKeepsTheWholeTable) {
  // w_parent will be held by a user and w_lone by nothing, so the sweep could remove w_lone if it
  // worked row by row.
  pool().exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_parent','P'),('w_lone','L')");
  pool().exec(ctx_,
              "INSERT INTO users(id,workspace_id,email,name,role) "
              "VALUES('usr_kept','w_parent','k@example.com','K','admin')");
  // Sixty seconds ahead of the server's clock.
  std::int64_t start = databaseMicros() + 60'000'000;  // every local write counts as old
  // ... and the source has read them all.
  pool().exec(ctx_,
              "INSERT INTO peer_links(site_id,served_cursor) "
              "SELECT 'alpha',max(seq) FROM peer_changes");
  // The source still has the user but not its workspace.
  page("users", {SnapshotRow{object{{"id", "usr_kept"},
                                    {"workspace_id", "w_parent"},
                                    {"email", "k@example.com"},
                                    {"name", "K"},
                                    {"role", "admin"}},
                             0, ""}});

  // The sweep reports a skipped table only in its log, which goes to standard output, so capturing
  // has to start before the call.
  testing::internal::CaptureStdout();
  sweepAfterSnapshot(*deps_, ctx_, "mid", "alpha", start);
  std::string logged = testing::internal::GetCapturedStdout();

  EXPECT_EQ(workspaceName("w_parent"), "P");
  EXPECT_EQ(workspaceName("w_lone"), "L");  // the whole table was skipped
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id='usr_kept'"), 1);
  EXPECT_NE(logged.find("\"msg\":\"peering sweep skipped table\",\"table\":\"workspaces\""),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace ravenly
