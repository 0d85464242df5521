// The cached peer view and the leadership test against a real PostgreSQL,
// and the peering summary of the public status answer.
#include "app/peering/peer_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/json.h"
#include "db/transaction.h"
#include "support/database.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::TestApp;
using namespace std::chrono_literals;

// Inserts a peer_sites row derived from two arguments: the name is the ID in upper case, the URL
// is built from the ID, and `priority` also fills seq_block. addMember(pool, "beta", 20) therefore
// gives name BETA, priority 20 and block 20. The key hash columns are not set here.
void addMember(db::Pool& pool, const std::string& site, int priority) {
  pool.exec(Context(),
            "INSERT INTO peer_sites(site_id,name,url,priority,seq_block) "
            "VALUES($1,upper($1),'https://' || $1 || '.example',$2,$2)",
            site, priority);
}

// Site "alpha", active, with `leader` as the leader it knows.
void enablePeering(db::Pool& pool, const std::string& leader = "alpha") {
  // The lease ends a minute ahead on the database's clock, not on the test's manual clock, so
  // advancing the manual clock does not expire it.
  pool.exec(Context(),
            "INSERT INTO peer_self(site_id,state,eligible,leader_site,manager_until) "
            "VALUES('alpha','active',true,$1,now()+interval '1 minute')",
            leader);
}

// The cache over a manual clock, reading through `source_`, which a test
// may point at an unreachable database.
class PeerViewTest : public test::DatabaseTest {
 protected:
  // The skip has to be checked again here, because a skip inside the base SetUp() only returns
  // from that function and this body would otherwise go on to use the pool.
  void SetUp() override {
    test::DatabaseTest::SetUp();
    if (IsSkipped()) return;
    source_ = &pool();
    // The loader looks up `source_` at the time of each load, not when the cache is built, so
    // assigning `source_` later redirects the next reload.
    cache_ = std::make_unique<PeerViewCache>(
        pool(), clock_, [this](const Context& ctx) { return loadPeerView(*source_, ctx); });
  }
  PeerViewCache& cache() { return *cache_; }
  // Answers from the cache like any other caller, so it may differ from what peer_self holds at
  // that moment.
  std::string leaderNow() { return cache().current(ctx_).leader; }

  Context ctx_;
  // Stands still until a test advances it, so the age of a cached view is exact to the
  // millisecond. Declared before cache_, which is given this clock, so it is destroyed after the
  // cache.
  ManualClock clock_{Time{} + std::chrono::hours(1)};
  // Not owned. A pool assigned here must live until the last load that goes through it.
  db::Pool* source_ = nullptr;
  std::unique_ptr<PeerViewCache> cache_;
};

// With no row in peer_self the view still carries a usable failover time of 10, and the site
// counts as leading.
TEST_F(PeerViewTest, PeeringOff) {
  PeerView view = cache().current(ctx_);
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.failoverSeconds, 10);
  EXPECT_TRUE(view.sites.empty());
  EXPECT_TRUE(cache().leads(ctx_));
}

TEST_F(PeerViewTest, ReadsSelfClusterAndMembers) {
  addMember(pool(), "alpha", 10);
  addMember(pool(), "beta", 20);
  enablePeering(pool(), "beta");
  // Each key column gets a different text, so a value read into the wrong field fails the
  // comparisons below.
  pool().exec(ctx_, "UPDATE peer_self SET key='pk_own',previous_key='pk_own_old'");
  pool().exec(ctx_, "UPDATE peer_sites SET key_hash=$1,previous_key_hash=$2 WHERE site_id='beta'",
              std::string(64, 'b'), std::string(64, 'c'));
  // 30 differs from the 10 reported without a cluster row, which proves that the stored value was
  // read.
  pool().exec(ctx_,
              "INSERT INTO peer_cluster(cluster_id,key,previous_key,failover_seconds) "
              "VALUES('cl_1','pk_shared','pk_shared_old',30)");

  PeerView view = cache().current(ctx_);
  EXPECT_TRUE(view.enabled);
  EXPECT_EQ(view.siteId, "alpha");
  EXPECT_EQ(view.state, "active");
  EXPECT_TRUE(view.eligible);
  EXPECT_EQ(view.leader, "beta");
  EXPECT_TRUE(view.managerAlive);
  EXPECT_EQ(view.clusterId, "cl_1");
  EXPECT_EQ(view.key, "pk_own");
  EXPECT_EQ(view.previousKey, "pk_own_old");
  EXPECT_EQ(view.clusterKey, "pk_shared");
  EXPECT_EQ(view.previousClusterKey, "pk_shared_old");
  EXPECT_EQ(view.failoverSeconds, 30);
  ASSERT_EQ(view.sites.size(), 2u);
  EXPECT_EQ(view.sites.at("beta"), (PeerSite{.site_id = "beta",
                                             .name = "BETA",
                                             .url = "https://beta.example",
                                             .priority = 20,
                                             .seq_block = 20,
                                             .key_hash = std::string(64, 'b'),
                                             .previous_key_hash = std::string(64, 'c')}));
  // alpha's own verifier is missing: the cluster key may still be needed.
  EXPECT_FALSE(view.everyVerifierKnown());

  // An expired lease and a missing cluster row.
  pool().exec(ctx_, "UPDATE peer_self SET manager_until=now()-interval '1 second'");
  // The cluster's ID, shared key and failover time come from this row and fall back to empty or 10
  // without it. The site's own key is in peer_self and stays.
  pool().exec(ctx_, "DELETE FROM peer_cluster");
  // The clock has not moved, so without this the view from before the two changes would be served
  // again.
  cache().invalidate();
  view = cache().current(ctx_);
  EXPECT_FALSE(view.managerAlive);
  EXPECT_EQ(view.clusterId, "");
  EXPECT_EQ(view.key, "pk_own");
  EXPECT_EQ(view.clusterKey, "");
  EXPECT_EQ(view.failoverSeconds, 10);
}

// The rule the table spells out: a site without peering leads; a joining or resynchronising site
// does not, even if it names itself; an active one leads when it knows no leader or is the leader
// itself.
TEST_F(PeerViewTest, Leadership) {
  struct Case {
    std::string name;
    std::string state;  // "" = peering off
    std::string leader;
    bool leads;
  } cases[] = {
      {"peering off", "", "", true},
      {"joining", "joining", "", false},
      {"joining, names itself", "joining", "alpha", false},
      {"resynchronising", "resync", "alpha", false},
      {"active, no leader known", "active", "", true},
      {"active, another leader", "active", "beta", false},
      {"active, leads itself", "active", "alpha", true},
  };
  for (const auto& c : cases) {
    // peer_self starts empty for each case, and the case without a state leaves it so, which is
    // how peering is off.
    pool().exec(ctx_, "DELETE FROM peer_self");
    if (!c.state.empty()) {
      pool().exec(ctx_, "INSERT INTO peer_self(site_id,state,leader_site) VALUES('alpha',$1,$2)",
                  c.state, c.leader);
    }
    // All cases share one cache and a clock that stands still. Without this the first case's view
    // would answer for the rest.
    cache().invalidate();
    EXPECT_EQ(cache().leads(ctx_), c.leads) << c.name;
  }
}

TEST_F(PeerViewTest, CachedForASecondUnlessInvalidated) {
  enablePeering(pool(), "beta");
  EXPECT_FALSE(cache().leads(ctx_));

  // Another connection hands leadership to this site.
  pool().exec(ctx_, "UPDATE peer_self SET leader_site='alpha'");
  // 900 ms is still inside the one second a view is kept, so the update made on the other
  // connection stays unseen.
  clock_.advance(900ms);
  EXPECT_EQ(leaderNow(), "beta") << "served from the cache";
  cache().invalidate();
  EXPECT_EQ(leaderNow(), "alpha");
  EXPECT_TRUE(cache().leads(ctx_));

  // Without invalidation the change shows once the cached view has aged.
  pool().exec(ctx_, "UPDATE peer_self SET leader_site='gamma'");
  // The age counts from the reload after the invalidation. At 999 ms the old leader is still
  // served; one more millisecond makes exactly 1000 ms, and the view is read again.
  clock_.advance(999ms);
  EXPECT_EQ(leaderNow(), "alpha");
  clock_.advance(1ms);
  EXPECT_EQ(leaderNow(), "gamma");
}

TEST_F(PeerViewTest, UnreachableDatabaseKeepsTheLastGoodView) {
  addMember(pool(), "alpha", 0);
  addMember(pool(), "beta", 1);
  enablePeering(pool(), "alpha");
  // Also fills the cache. The fallback below needs one successful load to return to.
  ASSERT_TRUE(cache().leads(ctx_));

  db::Pool unreachable("postgres://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  source_ = &unreachable;
  // Even an invalidation must not turn a follower or leader into "peering
  // off" while the database cannot say otherwise.
  cache().invalidate();
  // The failed load does not reach the caller as an exception; the earlier view comes back whole,
  // members included.
  PeerView view = cache().current(ctx_);
  EXPECT_TRUE(view.enabled);
  EXPECT_EQ(view.siteId, "alpha");
  EXPECT_EQ(view.sites.size(), 2u);
  EXPECT_TRUE(cache().leads(ctx_));

  // Back again: the next invalidation reads afresh.
  source_ = &pool();
  pool().exec(ctx_, "UPDATE peer_self SET leader_site='beta'");
  cache().invalidate();
  EXPECT_FALSE(cache().leads(ctx_));
}

TEST_F(PeerViewTest, NeverLoadedAndUnreachableIsPeeringOff) {
  db::Pool unreachable("postgres://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  source_ = &unreachable;
  // Unlike the test above, no load has succeeded before, so there is no earlier view to keep and
  // the caller gets the defaults.
  PeerView view = cache().current(ctx_);
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.failoverSeconds, 10);
}

TEST_F(PeerViewTest, InvalidationDuringAReloadIsNotLost) {
  // A reload that read peer_self before a change and publishes after the
  // change's invalidatePeers must not hide the change from the next caller.
  addMember(pool(), "alpha", 0);
  enablePeering(pool(), "beta");

  // The lock lasts until this transaction ends. ACCESS EXCLUSIVE conflicts even with a plain
  // SELECT, so it stops the reload between its two tables.
  db::Tx blocker(pool(), ctx_);
  blocker.exec("LOCK TABLE peer_sites IN ACCESS EXCLUSIVE MODE");
  // The reload reads peer_self, then waits for peer_sites.
  auto reload = std::async(std::launch::async, [&] { return cache().current(ctx_).leader; });
  // Real time, because this waits for another thread, which the manual clock cannot measure.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A lock request that is not granted shows that the reload has reached peer_sites, and so has
  // already read peer_self with the old leader.
  while (pool()
             .exec(ctx_,
                   "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                   "'peer_sites'::regclass")
             .int64(0, 0) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reload never blocked";
    std::this_thread::sleep_for(10ms);
  }
  pool().exec(ctx_, "UPDATE peer_self SET leader_site='alpha'");
  // Must come before the commit releases the reload; otherwise the reload could finish first and
  // the two would no longer overlap.
  cache().invalidate();
  blocker.commit();
  EXPECT_EQ(reload.get(), "beta");  // read before the change

  // The manual clock has not moved, so the new leader can show here only if the invalidation
  // outlived the reload's publishing of its older view.
  EXPECT_EQ(leaderNow(), "alpha");
}

TEST(PublicPeeringTest, StatusAnswer) {
  RAVENLY_REQUIRE_DATABASE();
  ManualClock clock(Time{} + std::chrono::hours(1));
  TestApp server({}, {}, &clock);
  db::Pool& pool = server.pool();
  // Inserted out of order on purpose: beta and gamma share priority 5, and the answer must list
  // them by ID, ahead of alpha with 10.
  addMember(pool, "gamma", 5);
  addMember(pool, "alpha", 10);
  addMember(pool, "beta", 5);
  enablePeering(pool, "gamma");
  pool.exec(
      Context(),
      "INSERT INTO peer_cluster(cluster_id,key,previous_key) VALUES('cl_1','pk_secret','pk_old')");
  pool.exec(Context(), "UPDATE peer_self SET key='pk_own',previous_key='pk_own_old'");
  pool.exec(Context(), "UPDATE peer_sites SET key_hash=$1", std::string(64, 'a'));

  auto client = server.client();
  // The answer is compared as a whole object, so a further field on a member, such as its block or
  // verifier, would fail the test.
  auto member = [](const std::string& id, const std::string& name, int priority) {
    return json::object{{"site_id", id},
                        {"name", name},
                        {"url", "https://" + id + ".example"},
                        {"priority", priority}};
  };
  json::array sites{member("beta", "BETA", 5), member("gamma", "GAMMA", 5),
                    member("alpha", "ALPHA", 10)};

  auto r = client.get("/v1/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("peering"), (json::object{{"enabled", true},
                                                  {"site_id", "alpha"},
                                                  {"state", "active"},
                                                  {"leader", "gamma"},
                                                  {"sites", sites}}));
  // All four keys stored above begin with this prefix, so one search covers the shared and own
  // keys, current and previous.
  EXPECT_EQ(r.body.find("pk_"), std::string::npos) << "no key in the public answer";
  EXPECT_EQ(r.body.find(std::string(64, 'a')), std::string::npos) << "nor a verifier";

  // sync_progress appears in this answer but not in the first one, while the leader and member
  // list stay the same.
  pool.exec(Context(), "UPDATE peer_self SET state='joining',sync_progress='Копирование: alerts'");
  clock.advance(1s);  // the cached view ages out
  r = client.get("/v1/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("peering"), (json::object{{"enabled", true},
                                                  {"site_id", "alpha"},
                                                  {"state", "joining"},
                                                  {"leader", "gamma"},
                                                  {"sites", sites},
                                                  {"sync_progress", "Копирование: alerts"}}));
}

}  // namespace
}  // namespace ravenly
