// The change journal against a real PostgreSQL: the reader fence under real
// concurrent transactions, paging and origin filtering, pruning, and the
// agreement between the capture triggers and the in-process table list.
#include "app/peering/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/peering/tables.h"
#include "core/json.h"
#include "db/transaction.h"
#include "support/database.h"

namespace ravenly {
namespace {

// One row of the pg_trigger query in CaptureTriggersMatchTheTableList. The members follow its
// select list, whose aliases are their snake_case names, so a change to one belongs in the other.
struct CaptureTrigger {
  std::string tableName;
  std::string keys;
  std::int64_t argumentCount = 0;
  std::int64_t triggerType = 0;
  bool callsCapture = false;
};
// rows.all<CaptureTrigger>() relies on this member list to build the struct from a result row, so
// a new member must be named here too.
BOOST_DESCRIBE_STRUCT(CaptureTrigger, (),
                      (tableName, keys, argumentCount, triggerType, callsCapture))

struct ForeignKey {
  // The table that holds the constraint; `parent` is the one it references.
  std::string child;
  std::string parent;
};
BOOST_DESCRIBE_STRUCT(ForeignKey, (), (child, parent))

constexpr std::string_view kAddWorkspace = "INSERT INTO workspaces(id,name) VALUES($1,$1)";

class JournalTest : public test::DatabaseTest {
 protected:
  // Turns peering on as site "alpha". The member rows go in first, while
  // peering is still off, so the journal starts empty.
  void enablePeering(const std::vector<std::string>& otherMembers = {}) {
    for (const auto& site : otherMembers) addMember(site);
    addMember("alpha");
    pool().exec(ctx_,
                "INSERT INTO peer_self(site_id,state,eligible,leader_site) "
                "VALUES('alpha','active',true,'alpha')");
  }
  void addMember(const std::string& site) {
    // One parameter fills the id, the name and the host: "beta" gets the host beta.example.
    pool().exec(ctx_,
                "INSERT INTO peer_sites(site_id,name,url,priority,seq_block) "
                "VALUES($1,$1,'https://' || $1 || '.example',0,0)",
                site);
  }

  // One committed local change; returns its journal position.
  std::int64_t commitChange(const std::string& id) {
    pool().exec(ctx_, kAddWorkspace, id);
    // Reads the highest position drawn by anyone, which is this change's own only while no other
    // transaction journals between the two calls.
    return journalAllocated(pool(), ctx_);
  }

  // One committed change replayed from `origin`.
  void commitRemoteChange(const std::string& id, const std::string& origin) {
    db::Tx tx(pool(), ctx_);
    // The third argument, true, limits both settings to this transaction. The insert therefore has
    // to run in the same one, and later local changes on the pooled connection do not inherit the
    // origin.
    tx.exec(
        "SELECT set_config('ravenly.peer_origin',$1,true),"
        "set_config('ravenly.peer_version','1000',true)",
        origin);
    tx.exec(kAddWorkspace, id);
    tx.commit();
  }

  // Keeps the page's order, so comparing the result with a list also checks that changes arrive by
  // ascending position.
  std::vector<std::int64_t> seqs(const ChangesPage& page) {
    std::vector<std::int64_t> out;
    for (const auto& change : page.changes) out.push_back(change.seq);
    return out;
  }

  Context ctx_;
};

using Seqs = std::vector<std::int64_t>;

TEST_F(JournalTest, ReaderWaitsForTheEarlierOpenTransaction) {
  enablePeering();
  // Uses up positions 1 to 9, which the literal numbers below depend on.
  for (int i = 1; i <= 9; ++i) commitChange("w" + std::to_string(i));
  ASSERT_EQ(journalAllocated(pool(), ctx_), 9);

  auto t1 = std::make_unique<db::Tx>(pool(), ctx_);
  t1->exec(kAddWorkspace, "w10");  // draws 10 and stays open
  {
    // Draws 11 and commits while 10 is still invisible. A reader that took 11 now and moved its
    // cursor there would never see 10.
    db::Tx t2(pool(), ctx_);
    t2.exec(kAddWorkspace, "w11");
    t2.commit();
  }
  EXPECT_EQ(journalAllocated(pool(), ctx_), 11);
  // The fence key is the last position drawn before t1's own, 10 - 1 = 9, and the safe position is
  // one below the key, 9 - 1 = 8.
  EXPECT_EQ(journalSafe(pool(), ctx_), 8);  // t1's fence key is 9
  auto page = readJournal(pool(), ctx_, "", 9, 100);
  EXPECT_EQ(seqs(page), Seqs{});
  // The safe position 8 is below the cursor, yet the cursor stays at 9; following it down would
  // deliver 9 twice.
  EXPECT_EQ(page.next, 9);
  EXPECT_FALSE(page.more);

  t1->commit();
  // With the fence gone both entries come in one read, ordered by position although 11 was
  // committed first.
  page = readJournal(pool(), ctx_, "", 9, 100);
  EXPECT_EQ(seqs(page), (Seqs{10, 11}));
  EXPECT_EQ(page.next, 11);
  EXPECT_FALSE(page.more);

  // A rolled-back position is a permanent gap that readers step over.
  {
    db::Tx t3(pool(), ctx_);
    t3.exec(kAddWorkspace, "w12");
    t3.rollback();
  }
  commitChange("w13");
  page = readJournal(pool(), ctx_, "", 11, 100);
  EXPECT_EQ(seqs(page), Seqs{13});
  EXPECT_EQ(page.next, 13);
}

TEST_F(JournalTest, SavepointRollbackKeepsTheFence) {
  // A subtransaction that journalled and was rolled back takes its fence lock
  // with it; the next journalled row of the transaction must take a new one.
  enablePeering();
  std::int64_t base = commitChange("w0");
  db::Tx t1(pool(), ctx_);
  t1.exec("SAVEPOINT s");
  // Draws base+1, which the rollback turns into a gap; the last read therefore expects only base+2
  // and base+3.
  t1.exec(kAddWorkspace, "w1");
  t1.exec("ROLLBACK TO SAVEPOINT s");
  t1.exec(kAddWorkspace, "w2");  // draws base+2 and stays open
  {
    db::Tx t2(pool(), ctx_);
    t2.exec(kAddWorkspace, "w3");  // base+3
    t2.commit();
  }
  // Without a new fence this read would return base+3 and move the cursor past base+2, and t1's
  // row would be lost to that reader.
  auto page = readJournal(pool(), ctx_, "", base, 100);
  EXPECT_EQ(seqs(page), Seqs{});
  EXPECT_EQ(page.next, base);

  t1.commit();
  page = readJournal(pool(), ctx_, "", base, 100);
  EXPECT_EQ(seqs(page), (Seqs{base + 2, base + 3}));
  EXPECT_EQ(page.next, base + 3);
}

TEST_F(JournalTest, EntriesCarryKeyRowAndVersion) {
  enablePeering();
  commitChange("w1");
  pool().exec(ctx_, "DELETE FROM workspaces WHERE id='w1'");
  auto page = readJournal(pool(), ctx_, "", 0, 10);
  // An assertion that stops the test, because the indexing below would run past the end of a
  // shorter page.
  ASSERT_EQ(page.changes.size(), 2u);
  const PeerChange& put = page.changes[0];
  const PeerChange& del = page.changes[1];
  EXPECT_EQ(put.origin, "alpha");
  EXPECT_EQ(put.tbl, "workspaces");
  EXPECT_EQ(put.pk, (json::object{{"id", "w1"}}));
  // An insert is recorded as "U" with the row attached. The insert uses the id as the name too,
  // hence "w1" in the row.
  EXPECT_EQ(put.op, "U");
  EXPECT_EQ(put.row.at("name"), "w1");
  EXPECT_EQ(del.op, "D");
  EXPECT_EQ(del.pk, (json::object{{"id", "w1"}}));
  EXPECT_TRUE(del.row.is_null());
  EXPECT_GT(del.version, put.version);
}

TEST_F(JournalTest, OriginsPagesAndProbes) {
  enablePeering();
  commitChange("w1");                // 1 alpha
  commitChange("w2");                // 2 alpha
  commitRemoteChange("w3", "beta");  // 3 beta
  commitChange("w4");                // 4 alpha
  ASSERT_EQ(journalAllocated(pool(), ctx_), 4);

  // Changes above `after` are read, at most `limit` of them, leaving out those whose origin is
  // `excluded`. `more` says that the page was filled, not that something follows: after 2 with
  // limit 2 gives {3, 4} and true, and the next read is empty.
  struct Case {
    std::string name;
    std::string excluded;
    std::int64_t after, limit;
    Seqs want;
    // A full page leaves the cursor at its last change; a short one moves it to the safe position,
    // past skipped entries. With "beta" excluded, after 2 and limit 2, position 3 is skipped, {4}
    // is returned and next is 4. The cursor does not fall below `after`: 7 stays 7.
    std::int64_t next;
    bool more;
  } cases[] = {
      {"everything", "", 0, 10, {1, 2, 3, 4}, 4, false},
      {"beta's own change skipped", "beta", 0, 10, {1, 2, 4}, 4, false},
      {"alpha's own changes skipped", "alpha", 0, 10, {3}, 4, false},
      {"only own changes left: empty page, cursor moves", "alpha", 3, 10, {}, 4, false},
      {"full page", "", 0, 2, {1, 2}, 2, true},
      {"exactly full at the head", "", 2, 2, {3, 4}, 4, true},
      {"after the full page at the head", "", 4, 2, {}, 4, false},
      {"short page after skipping", "beta", 2, 2, {4}, 4, false},
      {"probe", "", 0, 0, {}, 4, false},
      {"probe past the head", "", 7, 0, {}, 7, false},
  };
  for (const auto& c : cases) {
    auto page = readJournal(pool(), ctx_, c.excluded, c.after, c.limit);
    EXPECT_EQ(seqs(page), c.want) << c.name;
    EXPECT_EQ(page.next, c.next) << c.name;
    EXPECT_EQ(page.more, c.more) << c.name;
    EXPECT_EQ(page.site_id, "") << c.name;
  }

  // An open writer holds the probe's answer below its own position.
  db::Tx open(pool(), ctx_);
  // Draws 5 when 4 was the last position, so the fence key is 4 and the safe position 3, one less
  // than the committed head.
  open.exec(kAddWorkspace, "w5");
  EXPECT_EQ(readJournal(pool(), ctx_, "", 0, 0).next, 3);
}

TEST_F(JournalTest, PeeringOffJournalsNothing) {
  // No peer_self row exists here, so the insert succeeds without drawing a position.
  pool().exec(ctx_, kAddWorkspace, "w1");
  EXPECT_EQ(journalAllocated(pool(), ctx_), 0);
  auto page = readJournal(pool(), ctx_, "", 0, 10);
  EXPECT_EQ(seqs(page), Seqs{});
  EXPECT_EQ(page.next, 0);
}

TEST_F(JournalTest, LocalWriteFindsItsVersionByIndex) {
  // The register holds a row for every replicated row ever written; a local
  // write must look its version up by key, not scan the register.
  enablePeering();
  pool().exec(ctx_,
              "INSERT INTO peer_versions(tbl,pk,version,site) "
              "SELECT 'workspaces',jsonb_build_object('id','old'||g)::text,1,'alpha' "
              "FROM generate_series(1,20000) g");
  // Fresh statistics show the planner the register's real size, so its choice between index and
  // scan is made for 20000 rows.
  pool().exec(ctx_, "ANALYZE peer_versions");
  db::Tx tx(pool(), ctx_);
  tx.exec(kAddWorkspace, "w1");
  tx.exec("UPDATE workspaces SET name='renamed' WHERE id='w1'");
  // This view counts the current transaction only, so it must be asked on tx before tx ends. The
  // bulk insert ran outside tx and does not count; zero means that neither the insert nor the
  // update scanned the register.
  EXPECT_EQ(tx.exec("SELECT seq_scan FROM pg_stat_xact_user_tables WHERE relname='peer_versions'")
                .int64(0, 0),
            0);
}

// ---- pruning ---------------------------------------------------------------

struct PruneCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  // Other members and the position each confirmed, relative to the first
  // entry's position minus one; nothing: no peer_links row.
  std::vector<std::pair<std::string, std::optional<int>>> members;
  // Age of each entry in minutes, with whether it must survive.
  std::vector<std::pair<int, bool>> entries;
};

// Factors for ages given in minutes: 8 * kDays is 8 * 1440 = 11520.
constexpr int kMinutes = 1, kDays = 24 * 60;

class JournalPruneTest : public JournalTest, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(JournalPruneTest, RemovesWhatNoMemberNeeds) {
  const PruneCase& c = GetParam();
  std::vector<std::string> others;
  for (const auto& [site, cursor] : c.members) others.push_back(site);
  enablePeering(others);
  std::int64_t base = journalAllocated(pool(), ctx_);
  // The starting mark, just below the first entry; a run that removes nothing must leave it there.
  pool().exec(ctx_, "UPDATE peer_self SET pruned_through=$1", base);
  for (const auto& [site, cursor] : c.members) {
    if (cursor) {
      // A cursor of 2 becomes base + 2, the position of the second entry, as the entries below are
      // committed one by one from base + 1.
      pool().exec(ctx_, "INSERT INTO peer_links(site_id,served_cursor) VALUES($1,$2)", site,
                  base + *cursor);
    }
  }
  std::vector<std::int64_t> positions;
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    std::int64_t seq = commitChange("w" + std::to_string(i));
    positions.push_back(seq);
    // Sets the age after the commit, so an entry's age is independent of its position and an old
    // entry can follow a young one.
    pool().exec(ctx_,
                "UPDATE peer_changes SET created_at=now()-make_interval(mins=>$1) WHERE seq=$2",
                c.entries[i].first, seq);
  }

  pruneJournal(pool(), ctx_, "alpha");

  auto left = pool().exec(ctx_, "SELECT seq FROM peer_changes ORDER BY seq");
  Seqs kept, want;
  for (int i = 0; i < left.rows(); ++i) kept.push_back(left.int64(i, 0));
  std::int64_t prunedThrough = base;
  // The expected mark is the highest removed position even if a lower entry survives: in "alone"
  // entries 1 and 3 go, 2 stays, and the mark is base + 3.
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    if (c.entries[i].second)
      want.push_back(positions[i]);
    else
      prunedThrough = std::max(prunedThrough, positions[i]);
  }
  EXPECT_EQ(kept, want);
  EXPECT_EQ(pool().exec(ctx_, "SELECT pruned_through FROM peer_self").int64(0, 0), prunedThrough);
}

// The ages lie on either side of two limits, one between 9 and 11 minutes, the other between 6 and
// 8 days. Younger than the first, an entry stays; older than the second, it goes; in between it
// goes once the slowest member has confirmed it. In "member_confirmed_two" entry 1 is confirmed
// and goes, 2 is too young, 3 is unconfirmed and stays, and 4 goes at 8 days although unconfirmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalPruneTest,
    ::testing::Values(
        PruneCase{"alone", {}, {{11 * kMinutes, false}, {9 * kMinutes, true}, {8 * kDays, false}}},
        PruneCase{"member_never_pulled",
                  {{"beta", std::nullopt}},
                  {{8 * kDays, false}, {6 * kDays, true}, {11 * kMinutes, true}}},
        PruneCase{"member_confirmed_two",
                  {{"beta", 2}},
                  {{11 * kMinutes, false},
                   {5 * kMinutes, true},
                   {11 * kMinutes, true},
                   {8 * kDays, false}}},
        PruneCase{"slowest_member_decides",
                  {{"beta", 3}, {"gamma", 1}},
                  {{20 * kMinutes, false}, {20 * kMinutes, true}, {20 * kMinutes, true}}},
        PruneCase{
            "nothing_old_enough", {{"beta", 5}}, {{1 * kMinutes, true}, {2 * kMinutes, true}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(JournalTest, PruningNeverLowersPrunedThrough) {
  enablePeering();
  std::int64_t seq = commitChange("w1");
  pool().exec(ctx_, "UPDATE peer_changes SET created_at=now()-interval '1 hour'");
  // Puts the mark 100 above the only entry. Pruning removes that entry, and writing its position
  // as the mark would lower it.
  pool().exec(ctx_, "UPDATE peer_self SET pruned_through=$1", seq + 100);
  pruneJournal(pool(), ctx_, "alpha");
  EXPECT_EQ(pool().exec(ctx_, "SELECT count(*) FROM peer_changes").int64(0, 0), 0);
  EXPECT_EQ(pool().exec(ctx_, "SELECT pruned_through FROM peer_self").int64(0, 0), seq + 100);
}

TEST_F(JournalTest, PruningDropsOldTombstonesAndExpiredJoinTokens) {
  enablePeering();
  // The limit for tombstones lies between 29 and 31 days and applies to deleted rows only, so the
  // live row stays at 400 days.
  pool().exec(ctx_, R"sql(
    INSERT INTO peer_versions(tbl,pk,version,site,deleted,updated_at) VALUES
      ('alerts','{"id": "old-tombstone"}',1,'alpha',true, now()-interval '31 days'),
      ('alerts','{"id": "young-tombstone"}',1,'alpha',true, now()-interval '29 days'),
      ('alerts','{"id": "old-live-row"}',1,'alpha',false,now()-interval '400 days'))sql");
  // What counts is the time since expiry: a token 23 hours past it stays, one 25 hours past it
  // goes.
  pool().exec(ctx_, R"sql(
    INSERT INTO peer_join_tokens(token_hash,expires_at) VALUES
      ('expired-long-ago', now()-interval '25 hours'),
      ('expired-recently', now()-interval '23 hours'),
      ('valid',            now()+interval '1 hour'))sql");

  pruneJournal(pool(), ctx_, "alpha");

  auto versions = pool().exec(ctx_, "SELECT pk::jsonb->>'id' FROM peer_versions ORDER BY 1");
  ASSERT_EQ(versions.rows(), 2);
  EXPECT_EQ(versions.text(0, 0), "old-live-row");
  EXPECT_EQ(versions.text(1, 0), "young-tombstone");
  auto tokens = pool().exec(ctx_, "SELECT token_hash FROM peer_join_tokens ORDER BY 1");
  ASSERT_EQ(tokens.rows(), 2);
  EXPECT_EQ(tokens.text(0, 0), "expired-recently");
  EXPECT_EQ(tokens.text(1, 0), "valid");
}

// ---- the trigger and the table list ----------------------------------------

std::string joined(std::span<const std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    // Keys "a" and "b" give "a,b", the form the trigger's first argument has; the order counts.
    if (!out.empty()) out += ',';
    out += part;
  }
  return out;
}

TEST_F(JournalTest, CaptureTriggersMatchTheTableList) {
  // tgtype bits: FOR EACH ROW 1, INSERT 4, DELETE 8, UPDATE 16; BEFORE (2)
  // and INSTEAD OF (64) absent, i.e. AFTER.
  auto rows = pool().exec(ctx_, R"sql(
    SELECT c.relname AS table_name, split_part(encode(t.tgargs,'escape'),'\000',1) AS keys,
           t.tgnargs AS argument_count, t.tgtype AS trigger_type,
           t.tgfoid = 'ravenly_peer_capture'::regproc AS calls_capture
      FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
     WHERE t.tgname = 'ravenly_peer_v1')sql");
  // PostgreSQL stores trigger arguments separated by zero bytes, which encode() writes as \000;
  // the part before the first one is the key list.
  std::map<std::string, std::string> triggers;
  for (const CaptureTrigger& trigger : rows.all<CaptureTrigger>()) {
    triggers[trigger.tableName] = trigger.keys;
    EXPECT_EQ(trigger.argumentCount, 2) << trigger.tableName;
    // The sum is 29. Comparing the whole value also refuses extra bits, such as the one for
    // TRUNCATE (32).
    EXPECT_EQ(trigger.triggerType, 1 | 4 | 8 | 16) << trigger.tableName;
    EXPECT_TRUE(trigger.callsCapture) << trigger.tableName;
  }
  std::map<std::string, std::string> listed;
  for (const auto& table : kPeerTables) listed[std::string(table.name)] = joined(table.keys);
  // Equal maps rule out a listed table without a trigger as well as a trigger on an unlisted
  // table.
  EXPECT_EQ(triggers, listed);
}

TEST_F(JournalTest, TableListPutsParentsBeforeChildren) {
  // Snapshots copy in list order and sweep in reverse; a foreign key between
  // two replicated tables must point backwards in the list.
  auto rows = pool().exec(ctx_, R"sql(
    SELECT child.relname AS child, parent.relname AS parent
      FROM pg_constraint k
      JOIN pg_class child ON child.oid = k.conrelid
      JOIN pg_class parent ON parent.oid = k.confrelid
     WHERE k.contype = 'f' AND k.conrelid <> k.confrelid)sql");
  auto position = [](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < kPeerTables.size(); ++i) {
      if (kPeerTables[i].name == name) return i;
    }
    return std::nullopt;
  };
  int checked = 0;
  // The query leaves out tables that reference themselves, since no list order could put a table
  // before itself.
  for (const ForeignKey& key : rows.all<ForeignKey>()) {
    auto child = position(key.child);
    auto parent = position(key.parent);
    // A key with one end outside the list puts no condition on the list's order.
    if (!child || !parent) continue;
    ++checked;
    EXPECT_LT(*parent, *child) << key.child << " references " << key.parent;
  }
  // Keeps the test from passing when no key was compared at all.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace ravenly
