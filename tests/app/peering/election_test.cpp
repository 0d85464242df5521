// The manager lease, the election and the peering loop's tick against a real
// PostgreSQL. Link state is written straight into peer_links and made old by
// moving its stored times; the loop's uptime comes from a manual clock.
#include "app/peering/election.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/peering/peering_loop.h"
#include "app/peering/pull.h"
#include "core/clock.h"
#include "merge_changes.h"
#include "support/database.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using std::chrono::seconds;

// elect() reads the eligible and leader_site columns of peer_self into this type. A field added
// here must also be named in the BOOST_DESCRIBE_STRUCT line, or reflection does not see it.
struct Elected {
  bool eligible = false;
  std::string leaderSite;
};
BOOST_DESCRIBE_STRUCT(Elected, (), (eligible, leaderSite))

TEST(ChooseLeader, LowestPriorityThenSmallestId) {
  struct Case {
    std::vector<PeerCandidate> candidates;
    std::string leader;
  };
  // The lower number wins before the ids are looked at, so zeta with 1 beats alpha with 5. Ids
  // decide only a tie, in string order, where "a" sorts before "a-2". No candidates give an empty
  // leader.
  const Case cases[] = {
      {{}, ""},
      {{{"beta", 5}}, "beta"},
      {{{"beta", 5}, {"alpha", 5}}, "alpha"},
      {{{"alpha", 5}, {"zeta", 1}}, "zeta"},
      {{{"b", 0}, {"a-2", 0}, {"a", 0}}, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseLeader(c.candidates), c.leader);
}

TEST(PullBackoff, DoublesUpToFifteenSeconds) {
  // Pairs of failures in a row and seconds to wait: 1, 2, 4, 8, then 15 where doubling would give
  // 16. Forty failures check that the cap still holds where plain doubling would overflow an int.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 15}, {6, 15}, {40, 15}};
  for (auto [failures, wait] : cases) EXPECT_EQ(pullBackoff(failures), seconds(wait)) << failures;
}

class ElectionTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    test::DatabaseTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // lines below would still run and use pool().
    if (IsSkipped()) return;
    config_ = test::testConfig();
    // Built in order of need: the client takes the view cache, and deps_ takes both together with
    // merges_->changes, so merges_ has to be filled before it.
    peers_ = std::make_unique<PeerViewCache>(pool(), clock_);
    client_ = std::make_unique<PeerClient>(config_, *peers_);
    merges_.emplace(pool());
    deps_ = std::make_unique<PeeringDeps>(
        PeeringDeps{pool(), config_, clock_, *peers_, *client_, merges_->changes});
  }

  // This site is "beta"; members are given with their priorities.
  void cluster(const std::vector<std::pair<std::string, int>>& members,
               std::string_view leader = "") {
    for (const auto& [site, priority] : members) {
      pool().exec(ctx_,
                  "INSERT INTO peer_sites(site_id,name,url,priority,seq_block) "
                  "VALUES($1,$1,'https://127.0.0.1:1',$2,0)",
                  site, priority);
    }
    pool().exec(ctx_, "INSERT INTO peer_cluster(cluster_id,key) VALUES('cl_1','pk_1')");
    pool().exec(ctx_, "INSERT INTO peer_self(site_id,state,leader_site) VALUES('beta','active',$1)",
                leader);
    // The rows above went in by plain SQL, which the cache cannot notice, so a view it read
    // earlier has to be dropped.
    peers_->invalidate();
  }
  // A link as the hello and pull tasks would have left it, just now.
  void link(const std::string& site, bool eligible, bool caughtUp) {
    pool().exec(ctx_,
                "INSERT INTO peer_links(site_id,hello_at,remote_eligible,caught_up,pulled_at) "
                "VALUES($1,now(),$2,$3,now())",
                site, eligible, caughtUp);
  }
  // Runs one election as if the loop had been up for `uptime` and returns what it stored, not a
  // return value. The stored leader stays in peer_self, so a second call in the same test starts
  // from the first one's result.
  std::pair<bool, std::string> elect(seconds uptime) {
    electLeader(*deps_, ctx_, uptime);
    auto elected = pool().exec(ctx_, "SELECT eligible,leader_site FROM peer_self").one<Elected>();
    return {elected.eligible, elected.leaderSite};
  }

  Context ctx_;
  ManualClock clock_{Time{}};
  Config config_;
  // Declared in order of need: destruction runs backwards, so deps_ goes before the objects it was
  // built from.
  std::unique_ptr<PeerViewCache> peers_;
  std::unique_ptr<PeerClient> client_;
  std::optional<test::MergeChanges> merges_;
  std::unique_ptr<PeeringDeps> deps_;
};

TEST_F(ElectionTest, OneSiteClusterElectsItselfOnlyAfterTheHoldOff) {
  cluster({{"beta", 10}});
  // Eligibility does not wait for the hold-off, only the choice of a leader does: nothing is
  // stored at 9 seconds, and 10 is already enough.
  EXPECT_EQ(elect(seconds(9)), std::make_pair(true, std::string("")));
  EXPECT_EQ(elect(seconds(10)), std::make_pair(true, std::string("beta")));
  EXPECT_EQ(pool()
                .exec(ctx_, "SELECT count(*) FROM peer_self WHERE leader_since IS NOT NULL")
                .int64(0, 0),
            1);
}

TEST_F(ElectionTest, EqualPrioritiesElectTheSmallerId) {
  cluster({{"alpha", 5}, {"beta", 5}});
  // Alpha has to be reachable and eligible to be a candidate at all; only then does the tie at
  // priority 5 come down to the id.
  link("alpha", true, true);
  EXPECT_EQ(elect(seconds(60)), std::make_pair(true, std::string("alpha")));
}

TEST_F(ElectionTest, HoldOffKeepsAKnownLeaderButAdoptsOneWhenNoneIsKnown) {
  cluster({{"alpha", 9}, {"beta", 1}}, "alpha");
  link("alpha", true, true);
  // This site is the better candidate, but a fresh loop does not take over.
  EXPECT_EQ(elect(seconds(1)).second, "alpha");
  EXPECT_EQ(elect(seconds(11)).second, "beta");
}

TEST_F(ElectionTest, AReachableMemberNotCaughtUpWithMakesThisSiteIneligible) {
  cluster({{"alpha", 5}, {"beta", 1}});
  link("alpha", false, false);
  // Beta has the better priority, but neither site is eligible, so the leader stays empty even
  // long after the hold-off.
  EXPECT_EQ(elect(seconds(60)), std::make_pair(false, std::string("")));

  // A pull that emptied the journal long ago no longer counts as caught up.
  pool().exec(ctx_, "UPDATE peer_links SET caught_up=true,pulled_at=now()-interval '1 hour'");
  // Only pulled_at was aged. The hello is still fresh, so alpha counts as reachable and
  // caught_up=true alone does not help.
  EXPECT_EQ(elect(seconds(60)).first, false);

  // Once the member has been silent for longer than the fail-over time it
  // no longer holds this site back.
  pool().exec(ctx_, "UPDATE peer_links SET hello_at=now()-interval '11 seconds'");
  EXPECT_EQ(elect(seconds(60)), std::make_pair(true, std::string("beta")));
}

TEST_F(ElectionTest, ManagerLeaseIsHeldByOneProcessAtATime) {
  cluster({{"beta", 0}});
  EXPECT_TRUE(renewManagerLease(pool(), ctx_, "mgr_a"));
  EXPECT_FALSE(renewManagerLease(pool(), ctx_, "mgr_b"));
  // The holder may renew before its lease runs out, while mgr_b was refused during the same
  // period.
  EXPECT_TRUE(renewManagerLease(pool(), ctx_, "mgr_a"));

  pool().exec(ctx_, "UPDATE peer_self SET manager_until=now()-interval '1 second'");
  EXPECT_TRUE(renewManagerLease(pool(), ctx_, "mgr_b"));
  // Having held the lease before gives no claim to it: mgr_a is now refused like any other
  // process.
  EXPECT_FALSE(renewManagerLease(pool(), ctx_, "mgr_a"));

  // The lease mgr_b has just taken would still be running, so mgr_a can get it below only because
  // of this release.
  releaseManagerLease(pool(), ctx_, "mgr_b");
  EXPECT_TRUE(renewManagerLease(pool(), ctx_, "mgr_a"));
}

TEST_F(ElectionTest, TickRunsLinksForMembersOnlyWhileHoldingTheLease) {
  cluster({{"alpha", 5}, {"beta", 1}, {"gamma", 5}});
  PeeringLoop loop(pool(), config_, clock_, *peers_, *client_, merges_->changes);
  Context loopCtx = ctx_.withCancel();

  loop.tick(loopCtx);
  // Beta is missing because a site keeps no link to itself. The comparison is exact, so the order
  // of the ids counts too.
  EXPECT_EQ(loop.linkedSites(), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(pool().exec(ctx_, "SELECT manager_owner FROM peer_self").text(0, 0), loop.managerId());

  // The test does not invalidate peers_ after this delete, so the tick has to notice the missing
  // member by itself.
  pool().exec(ctx_, "DELETE FROM peer_sites WHERE site_id='gamma'");
  loop.tick(loopCtx);
  EXPECT_EQ(loop.linkedSites(), (std::vector<std::string>{"alpha"}));

  // Another process took the lease over: this one stops its links.
  pool().exec(ctx_,
              "UPDATE peer_self SET manager_owner='mgr_other',manager_until=now()+interval "
              "'1 minute'");
  // The other owner's lease ends a minute from now, so this tick can neither renew the lease nor
  // take it as expired.
  loop.tick(loopCtx);
  EXPECT_TRUE(loop.linkedSites().empty());
  loopCtx.cancel();
}

TEST_F(ElectionTest, TickElectsAfterTheHoldOffOnTheInjectedClock) {
  cluster({{"beta", 1}});
  PeeringLoop loop(pool(), config_, clock_, *peers_, *client_, merges_->changes);
  // The manual clock has not moved since the loop was built, so this tick runs at zero uptime,
  // inside the hold-off.
  loop.tick(ctx_);
  EXPECT_EQ(pool().exec(ctx_, "SELECT leader_site FROM peer_self").text(0, 0), "");
  clock_.advance(seconds(10));
  loop.tick(ctx_);
  EXPECT_EQ(pool().exec(ctx_, "SELECT leader_site FROM peer_self").text(0, 0), "beta");
}

TEST_F(ElectionTest, FailedSnapshotIsShownInTheProgress) {
  cluster({{"beta", 1}});
  // No peer_sites row exists for 'ghost', so the resync has no member to take its snapshot from.
  pool().exec(ctx_, "UPDATE peer_self SET state='resync',snapshot_from='ghost'");
  PeeringLoop loop(pool(), config_, clock_, *peers_, *client_, merges_->changes);
  loop.tick(ctx_);
  // The tick returns normally despite the failure; the reason reaches the operator only through
  // this stored text, which names the bad source.
  EXPECT_EQ(pool().exec(ctx_, "SELECT sync_progress FROM peer_self").text(0, 0),
            "Ошибка: snapshot source \"ghost\" is not a cluster member");
  EXPECT_TRUE(loop.linkedSites().empty());
}

}  // namespace
}  // namespace ravenly
