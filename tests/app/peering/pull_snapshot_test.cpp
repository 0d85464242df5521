// Pulling and snapshot copies against a real remote site: an in-process App
// with its own database serves the site protocol on loopback, and this
// test's database plays the site that follows it.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/peering/election.h"
#include "app/peering/journal.h"
#include "app/peering/peer_client.h"
#include "app/peering/peering_loop.h"
#include "app/peering/pull.h"
#include "app/peering/site_keys.h"
#include "app/peering/snapshot.h"
#include "core/clock.h"
#include "core/ids.h"
#include "db/error.h"
#include "merge_changes.h"
#include "support/database.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

// This site's peer_self row as the pull and the snapshot leave it.
struct SelfState {
  std::string state;
  std::string snapshotFrom;
  std::string syncProgress;
  bool eligible = false;
  std::string leaderSite;
};
BOOST_DESCRIBE_STRUCT(SelfState, (), (state, snapshotFrom, syncProgress, eligible, leaderSite))

struct PulledLink {
  std::int64_t cursor = 0;
  bool caughtUp = false;
  std::int64_t applied = 0;
  std::int64_t conflicts = 0;
  std::string lastConflict;
  std::int64_t remoteHead = 0;
};
BOOST_DESCRIBE_STRUCT(PulledLink, (),
                      (cursor, caughtUp, applied, conflicts, lastConflict, remoteHead))

struct HelloLink {
  bool helloed = false;
  bool timed = false;
  std::string remoteState;
  std::string remoteLeader;
  bool remoteEligible = false;
  std::string helloError;
};
BOOST_DESCRIBE_STRUCT(HelloLink, (),
                      (helloed, timed, remoteState, remoteLeader, remoteEligible, helloError))

constexpr std::string_view kAddSite =
    "INSERT INTO peer_sites(site_id,name,url,priority,seq_block,key_hash) "
    "VALUES($1,$1,$2,0,$3,$4)";
constexpr std::string_view kAddCluster = "INSERT INTO peer_cluster(cluster_id) VALUES('cl_test')";
// Each site's own peer key.
constexpr std::string_view kAlphaKey = "pk_alpha_own";
constexpr std::string_view kBetaKey = "pk_beta_own";

class RemoteSiteTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    test::DatabaseTest::SetUp();
    if (IsSkipped()) return;
    remote_ = std::make_unique<test::TestApp>([](Config& c) { c.peerAllowHTTP = true; });
    config_ = test::testConfig();
    config_.peerAllowHTTP = true;
    peers_ = std::make_unique<PeerViewCache>(pool(), SystemClock::instance());
    client_ = std::make_unique<PeerClient>(config_, *peers_);
    merges_.emplace(pool());
    deps_ = std::make_unique<PeeringDeps>(
        PeeringDeps{pool(), config_, SystemClock::instance(), *peers_, *client_, merges_->changes});
  }

  // Both databases know both members with their verifiers; each site holds
  // its own key; "alpha" (the remote) leads. Peering is switched on last, so
  // the journals start empty.
  void enable(std::string_view localState) {
    for (db::Pool* p : {&remote_->pool(), &pool()}) {
      p->exec(ctx_, kAddSite, "alpha", remote_->baseURL(), 0, hash(kAlphaKey));
      p->exec(ctx_, kAddSite, "beta", "http://127.0.0.1:1", 1, hash(kBetaKey));
      p->exec(ctx_, kAddCluster);
    }
    remote_->pool().exec(ctx_,
                         "INSERT INTO peer_self(site_id,state,eligible,leader_site,key) "
                         "VALUES('alpha','active',true,'alpha',$1)",
                         kAlphaKey);
    pool().exec(ctx_,
                "INSERT INTO peer_self(site_id,state,snapshot_from,key) "
                "VALUES('beta',$1,'alpha',$2)",
                localState, kBetaKey);
    peers_->invalidate();
  }

  std::int64_t local(std::string_view sql) { return pool().exec(ctx_, sql).int64(0, 0); }
  std::string localText(std::string_view sql) { return pool().exec(ctx_, sql).text(0, 0); }
  SelfState selfState() {
    return pool()
        .exec(ctx_, "SELECT state,snapshot_from,sync_progress,eligible,leader_site FROM peer_self")
        .one<SelfState>();
  }

  Context ctx_;
  std::unique_ptr<test::TestApp> remote_;
  Config config_;
  std::unique_ptr<PeerViewCache> peers_;
  std::unique_ptr<PeerClient> client_;
  std::optional<test::MergeChanges> merges_;
  std::unique_ptr<PeeringDeps> deps_;
};

TEST_F(RemoteSiteTest, PullAppliesThePageAndMovesTheCursorPastAConflict) {
  pool().exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_local','L')");
  pool().exec(ctx_,
              "INSERT INTO users(id,workspace_id,email,name,role) "
              "VALUES('usr_local','w_local','same@example.com','L','admin')");
  enable("active");
  db::Pool& r = remote_->pool();
  r.exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_r1','R1')");
  r.exec(ctx_,
         "INSERT INTO users(id,workspace_id,email,name,role) "
         "VALUES('usr_remote','w_r1','same@example.com','R','admin')");
  r.exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_r2','R2')");
  std::int64_t remoteHead = journalSafe(r, ctx_);

  PullResult result = pullOnce(*deps_, ctx_, "alpha", std::chrono::seconds(0));

  EXPECT_EQ(result.applied, 2);
  EXPECT_EQ(result.conflicts, 1);
  EXPECT_TRUE(result.caughtUp);
  EXPECT_EQ(local("SELECT count(*) FROM workspaces WHERE id IN ('w_r1','w_r2')"), 2);
  EXPECT_EQ(local("SELECT count(*) FROM users WHERE id='usr_remote'"), 0);
  auto link = pool()
                  .exec(ctx_,
                        "SELECT cursor,caught_up,applied,conflicts,last_conflict,remote_head "
                        "FROM peer_links WHERE site_id='alpha'")
                  .one<PulledLink>();
  EXPECT_EQ(link.cursor, remoteHead);
  EXPECT_TRUE(link.caughtUp);
  EXPECT_EQ(link.applied, 2);
  EXPECT_EQ(link.conflicts, 1);
  EXPECT_TRUE(link.lastConflict.starts_with("users {\"id\":\"usr_remote\"}: "))
      << link.lastConflict;
  EXPECT_EQ(link.remoteHead, remoteHead);
  // Applied changes are journalled here again under their origin, so that
  // other members can receive them through this site.
  EXPECT_EQ(local("SELECT count(*) FROM peer_changes WHERE origin='alpha' AND tbl='workspaces'"),
            2);

  // Nothing new: the next pull applies nothing and keeps the cursor.
  PullResult again = pullOnce(*deps_, ctx_, "alpha", std::chrono::seconds(0));
  EXPECT_EQ(again.applied, 0);
  EXPECT_EQ(local("SELECT cursor FROM peer_links WHERE site_id='alpha'"), remoteHead);
}

TEST_F(RemoteSiteTest, JournalGapSwitchesToResyncFromThatSite) {
  enable("active");
  remote_->pool().exec(ctx_, "UPDATE peer_self SET pruned_through=100");

  peerPullLoop(*deps_, ctx_, "alpha");  // returns once the gap is recorded

  SelfState self = selfState();
  EXPECT_EQ(self.state, "resync");
  EXPECT_EQ(self.snapshotFrom, "alpha");
  EXPECT_EQ(self.syncProgress, "Журнал площадки уже очищен, нужна полная синхронизация");
}

TEST_F(RemoteSiteTest, SnapshotCopiesEveryPageSweepsAndSwitchesToActive) {
  pool().exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_stale','S')");
  enable("joining");
  // Exactly one full page: the copy must ask for a second, empty one.
  remote_->pool().exec(ctx_,
                       "INSERT INTO workspaces(id,name) "
                       "SELECT 'w_' || lpad(i::text,4,'0'),'W' FROM generate_series(1,500) i");
  pool().exec(ctx_, "INSERT INTO peer_links(site_id,cursor) VALUES('alpha',999999)");
  std::int64_t remoteHead = journalSafe(remote_->pool(), ctx_);

  testing::internal::CaptureStdout();
  std::int64_t rows = snapshotFrom(*deps_, ctx_, peers_->current(ctx_));
  std::string logged = testing::internal::GetCapturedStdout();

  // 500 workspaces, 2 members, 1 cluster row.
  EXPECT_EQ(rows, 503);
  EXPECT_EQ(local("SELECT count(*) FROM workspaces"), 500);
  EXPECT_EQ(local("SELECT count(*) FROM workspaces WHERE id='w_stale'"), 0);
  SelfState self = selfState();
  EXPECT_EQ(self.state, "active");
  EXPECT_EQ(self.snapshotFrom, "");
  EXPECT_EQ(self.syncProgress, "");
  EXPECT_FALSE(self.eligible);
  EXPECT_EQ(self.leaderSite, "alpha");
  // The cursor is set to the probed head even though it was further on.
  EXPECT_EQ(local("SELECT cursor FROM peer_links WHERE site_id='alpha'"), remoteHead);
  EXPECT_EQ(local("SELECT count(*) FROM peer_resync_seen"), 0);
  EXPECT_EQ(local("SELECT count(*) FROM peer_changes WHERE tbl='workspaces'"), 0);
  EXPECT_NE(logged.find("\"msg\":\"peering snapshot complete\",\"source\":\"alpha\",\"rows\":503"),
            std::string::npos)
      << logged;
}

TEST_F(RemoteSiteTest, SnapshotProgressCountsRowsOverAllTablesSoFar) {
  enable("joining");
  db::Pool& r = remote_->pool();
  r.exec(ctx_, "INSERT INTO workspaces(id,name) VALUES('w_1','A'),('w_2','B')");
  r.exec(ctx_,
         "INSERT INTO users(id,workspace_id,email,name,role) "
         "VALUES('usr_1','w_1','u@example.com','U','admin')");
  r.exec(ctx_,
         "INSERT INTO sources(id,workspace_id,name,kind,token_hash,token_hint) "
         "VALUES('src_1','w_1','S','generic','h','hint')");
  // The sources page cannot be stored here, which ends the copy there.
  pool().exec(ctx_,
              "CREATE FUNCTION refuse_sources() RETURNS trigger LANGUAGE plpgsql AS "
              "$$BEGIN RAISE EXCEPTION 'sources refused'; END$$");
  pool().exec(ctx_,
              "CREATE TRIGGER refuse_sources BEFORE INSERT ON sources FOR EACH ROW "
              "EXECUTE FUNCTION refuse_sources()");

  EXPECT_THROW(snapshotFrom(*deps_, ctx_, peers_->current(ctx_)), db::Error);
  // workspaces (2) + users (1), then the empty tables up to sources.
  EXPECT_EQ(localText("SELECT sync_progress FROM peer_self"),
            "Копирование pairing_codes: 3 записей");
  EXPECT_EQ(localText("SELECT state FROM peer_self"), "joining");
}

TEST_F(RemoteSiteTest, HelloRecordsTheRemoteStateOrTheError) {
  enable("active");
  peerHello(*deps_, ctx_, "alpha");
  auto link = pool()
                  .exec(ctx_,
                        "SELECT hello_at IS NOT NULL AS helloed,rtt_ms IS NOT NULL AS timed,"
                        "remote_state,remote_leader,remote_eligible,hello_error FROM peer_links "
                        "WHERE site_id='alpha'")
                  .one<HelloLink>();
  EXPECT_TRUE(link.helloed);
  EXPECT_TRUE(link.timed);
  EXPECT_EQ(link.remoteState, "active");
  EXPECT_EQ(link.remoteLeader, "alpha");
  EXPECT_FALSE(link.remoteEligible);  // no process of the remote site holds its lease
  EXPECT_EQ(link.helloError, "");

  // A key the remote does not accept is recorded as the link's error.
  pool().exec(ctx_, "UPDATE peer_self SET key='pk_wrong'");
  peers_->invalidate();
  peerHello(*deps_, ctx_, "alpha");
  EXPECT_EQ(localText("SELECT hello_error FROM peer_links WHERE site_id='alpha'"),
            "HTTP 401: Неверный ключ кластера");
  EXPECT_EQ(local("SELECT count(*) FROM peer_links WHERE hello_error_at IS NOT NULL"), 1);
}

// A member's verifier this site missed (a site of an earlier version drops
// the column when it applies the row) comes with the member's hello answer;
// one this site knows is never replaced that way.
TEST_F(RemoteSiteTest, AHelloBringsAVerifierThisSiteMissed) {
  enable("active");
  pool().exec(ctx_, "UPDATE peer_sites SET key_hash='' WHERE site_id='alpha'");
  peers_->invalidate();
  auto journalled = [&] { return local("SELECT count(*) FROM peer_changes"); };
  auto registered = [&] {
    return localText(
        "SELECT version::text FROM peer_versions WHERE tbl='peer_sites' AND "
        "pk='{\"site_id\": \"alpha\"}'");
  };
  std::int64_t entries = journalled();
  std::string version = registered();
  peerHello(*deps_, ctx_, "alpha");
  EXPECT_EQ(localText("SELECT key_hash FROM peer_sites WHERE site_id='alpha'"), hash(kAlphaKey));
  EXPECT_EQ(journalled(), entries) << "taken here, not handed on";
  EXPECT_EQ(registered(), version);

  pool().exec(ctx_, "UPDATE peer_sites SET key_hash=$1 WHERE site_id='alpha'",
              std::string(64, 'e'));
  peers_->invalidate();
  peerHello(*deps_, ctx_, "alpha");
  EXPECT_EQ(localText("SELECT key_hash FROM peer_sites WHERE site_id='alpha'"),
            std::string(64, 'e'));
}

// The upkeep of this site's own key: the key before a rotation goes 10
// minutes after it, the verifiers on this site's row follow its keys (in
// the journal, for the members), and the cluster key goes once every
// member has a verifier, without a journal entry.
TEST_F(RemoteSiteTest, TheSiteKeepsItsOwnKeysAndVerifiers) {
  enable("active");
  pool().exec(ctx_, "UPDATE peer_cluster SET key='pk_shared',previous_key='pk_shared_old'");
  pool().exec(ctx_,
              "UPDATE peer_self SET previous_key='pk_beta_before',"
              "key_rotated_at=now()-interval '9 minutes'");
  pool().exec(ctx_, "UPDATE peer_sites SET key_hash=$1 WHERE site_id IN ('alpha','beta')",
              std::string());
  auto verifiers = [&] {
    return localText(
        "SELECT key_hash || '/' || previous_key_hash FROM peer_sites "
        "WHERE site_id='beta'");
  };
  auto journalled = [&](std::string_view table) {
    return local("SELECT count(*) FROM peer_changes WHERE tbl='" + std::string(table) + "'");
  };
  peers_->invalidate();

  std::int64_t siteEntries = journalled("peer_sites");
  keepSiteKeys(*deps_, ctx_);
  EXPECT_EQ(verifiers(), hash(kBetaKey) + "/" + hash("pk_beta_before"));
  EXPECT_EQ(journalled("peer_sites"), siteEntries + 1);
  // alpha's verifier is not known here: the cluster key is still needed.
  EXPECT_EQ(localText("SELECT key FROM peer_cluster"), "pk_shared");

  // Nothing to change: nothing written.
  keepSiteKeys(*deps_, ctx_);
  EXPECT_EQ(journalled("peer_sites"), siteEntries + 1);

  pool().exec(ctx_, "UPDATE peer_self SET key_rotated_at=now()-interval '11 minutes'");
  pool().exec(ctx_, "UPDATE peer_sites SET key_hash=$1 WHERE site_id='alpha'", hash(kAlphaKey));
  peers_->invalidate();
  std::int64_t clusterEntries = journalled("peer_cluster");
  keepSiteKeys(*deps_, ctx_);
  EXPECT_EQ(localText("SELECT previous_key FROM peer_self"), "");
  EXPECT_EQ(verifiers(), hash(kBetaKey) + "/");
  EXPECT_EQ(localText("SELECT key || '/' || previous_key FROM peer_cluster"), "/");
  EXPECT_EQ(journalled("peer_cluster"), clusterEntries);
  EXPECT_EQ(peers_->current(ctx_).clusterKey, "");
}

TEST_F(RemoteSiteTest, StoppingTheLoopEndsItsLinksAndReleasesTheLease) {
  enable("active");
  ManualClock clock{now()};
  PeeringLoop loop(pool(), config_, clock, *peers_, *client_, merges_->changes);
  Context stop = ctx_.withCancel();
  std::jthread running([&] { loop.run(stop); });
  // The ticker waits on the manual clock once its first tick is done; by
  // then the link tasks of "alpha" are running (the pull in its long poll).
  while (clock.sleepers() == 0) std::this_thread::yield();
  EXPECT_EQ(loop.linkedSites(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(localText("SELECT manager_owner FROM peer_self"), loop.managerId());

  stop.cancel();
  running.join();
  EXPECT_TRUE(loop.linkedSites().empty());
  EXPECT_EQ(local("SELECT count(*) FROM peer_self WHERE manager_until IS NULL"), 1);
}

}  // namespace
}  // namespace ravenly
