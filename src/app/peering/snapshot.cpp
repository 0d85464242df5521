#include "app/peering/snapshot.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "app/peering/apply_change.h"
#include "app/peering/capture.h"
#include "app/peering/journal.h"
#include "core/log.h"
#include "db/error.h"
#include "db/text_array.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

// Probes and the leader question are small; a member that cannot answer
// them quickly is treated as unreachable.
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto kPageLimit = std::chrono::seconds(60);

constexpr std::string_view kProbePath = "/v1/peering/changes?after=0&limit=0";

// The same wall clock, in the same unit, as the versions the capture
// trigger gives local writes; the sweep compares the two.
constexpr std::string_view kDatabaseMicros =
    "SELECT floor(extract(epoch FROM clock_timestamp()) * 1000000)::bigint";

constexpr std::string_view kStoreSyncProgress = "UPDATE peer_self SET sync_progress=$1";
constexpr std::string_view kClearSeen = "DELETE FROM peer_resync_seen";
constexpr std::string_view kRecordSeen =
    "INSERT INTO peer_resync_seen(tbl,pk) SELECT $1,(x::jsonb)::text FROM unnest($2::text[]) x "
    "ON CONFLICT DO NOTHING";

// The cursor is set, not raised: the probed head is where pulling must
// resume, even when that is below an older cursor.
constexpr std::string_view kStoreCursor =
    "INSERT INTO peer_links(site_id,cursor,remote_head) VALUES($1,$2,$2) "
    "ON CONFLICT(site_id) DO UPDATE SET cursor=excluded.cursor,"
    "remote_head=greatest(peer_links.remote_head,excluded.remote_head),pull_error=''";

constexpr std::string_view kFinishCopy =
    "UPDATE peer_self SET state='active',snapshot_from='',sync_progress='',eligible=false,"
    "leader_site=CASE WHEN $1<>'' AND $1<>site_id THEN $1 ELSE leader_site END";

// How far the source has confirmed reading this site's journal.
constexpr std::string_view kSourceConfirmed =
    "SELECT coalesce((SELECT served_cursor FROM peer_links WHERE site_id=$1),0)";
constexpr std::string_view kDropRegisters =
    "DELETE FROM peer_versions WHERE tbl=$1 AND pk=ANY($2::text[])";

constexpr std::string_view kProgressSweep = "Удаление записей, исчезнувших на исходной площадке";

struct HelloLeader {
  std::string leader;
};
BOOST_DESCRIBE_STRUCT(HelloLeader, (), (leader))

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string progressCopying(std::string_view table, std::int64_t total) {
  return "Копирование " + std::string(table) + ": " + std::to_string(total) + " записей";
}

void storeProgress(PeeringDeps& deps, const Context& ctx, const std::string& text) {
  try {
    storeSyncProgress(deps.pool, ctx, text);
  } catch (const std::exception&) {
    // Ignored on purpose: progress is a courtesy to the administrator and
    // must not fail the copy.
  }
}

std::int64_t probeSafeHead(PeeringDeps& deps, const Context& ctx, std::string_view site) {
  return deps.client.callAs<ChangesPage>(ctx.withTimeout(kProbeLimit), site, "GET", kProbePath)
      .next;
}

}  // namespace

void storeSyncProgress(db::Pool& pool, const Context& ctx, std::string_view text) {
  pool.exec(ctx, kStoreSyncProgress, text);
}

json::value snapshotPK(const json::value& row, const PeerTable& table) {
  std::vector<std::string_view> keys(table.keys.begin(), table.keys.end());
  std::sort(keys.begin(), keys.end());
  json::object key;
  const json::object* obj = row.if_object();
  for (std::string_view column : keys) {
    const json::value* v = obj ? obj->if_contains(column) : nullptr;
    key[column] = v ? *v : json::value(nullptr);
  }
  return key;
}

namespace {

// One page in one transaction; see applySnapshotPage.
void applySnapshotRows(PeeringDeps& deps, const Context& ctx, const PeerTable& table,
                       std::string_view sourceSiteId, const std::vector<SnapshotRow>& rows,
                       Guard guard) {
  db::Tx tx(deps.pool, ctx);
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  std::vector<std::string> conflicts;  // logged once the page is in
  for (const SnapshotRow& row : rows) {
    PeerChange change{
        .seq = 0,
        .origin = row.site.empty() ? std::string(sourceSiteId) : row.site,
        .tbl = std::string(table.name),
        .pk = snapshotPK(row.row, table),
        .op = "",
        .row = row.row,
        .version = row.version,
    };
    keys.push_back(json::serialize(change.pk));
    ApplyOutcome outcome = applyChange(tx, true, change, deps.changes, guard);
    if (!outcome.conflict.empty()) conflicts.push_back(std::move(outcome.conflict));
  }
  if (!keys.empty()) tx.exec(kRecordSeen, table.name, db::textArray(keys));
  tx.commit();
  for (const std::string& detail : conflicts) {
    log::warn("peering snapshot conflict", {{"table", table.name}, {"detail", detail}});
  }
}

}  // namespace

void applySnapshotPage(PeeringDeps& deps, const Context& ctx, const PeerTable& table,
                       std::string_view sourceSiteId, const std::vector<SnapshotRow>& rows) {
  // Conflicts are rare: a savepoint per row only for a page that meets one.
  try {
    applySnapshotRows(deps, ctx, table, sourceSiteId, rows, Guard::None);
  } catch (const UnguardedConflict&) {
    applySnapshotRows(deps, ctx, table, sourceSiteId, rows, Guard::Savepoint);
  }
}

void sweepAfterSnapshot(PeeringDeps& deps, const Context& ctx, std::string_view selfSiteId,
                        std::string_view sourceSiteId, std::int64_t startMicros) {
  db::Tx tx(deps.pool, ctx);
  std::int64_t confirmed = tx.exec(kSourceConfirmed, sourceSiteId).int64(0, 0);
  // Deletions of the sweep are attributed to the source with version 0 and
  // not journalled: they only bring this site in line with the source.
  captureAsCopyFrom(tx, sourceSiteId);
  for (auto it = kPeerTables.rbegin(); it != kPeerTables.rend(); ++it) {
    const PeerTable& table = *it;
    std::string object = pkObjectSQL("t", table.keys);
    std::string key = object + "::text";
    // A row this site wrote itself and the source has not read yet is not
    // missing there, only late: the source pulls it from this site's journal
    // later, and never sends it back, so deleting it here would lose it on
    // this site for good.
    std::string sql =
        "DELETE FROM " + quoteIdentifier(table.name) +
        " t WHERE NOT EXISTS(SELECT 1 FROM peer_resync_seen s WHERE s.tbl=$1 AND "
        "s.pk=" +
        key + ") AND NOT EXISTS(SELECT 1 FROM peer_versions v WHERE v.tbl=$1 AND v.pk=" + key +
        " AND v.site=$2 AND v.version>=$3) AND NOT EXISTS(SELECT 1 FROM peer_changes c WHERE "
        "c.seq>$4 AND c.origin=$2 AND c.tbl=$1 AND c.pk=" +
        object + ") RETURNING " + key;
    db::Savepoint savepoint(tx, "peer_sweep");
    db::Result deleted;
    try {
      deleted = tx.exec(sql, table.name, selfSiteId, startMicros, confirmed);
    } catch (const db::Error& e) {
      if (!e.sqlstate.starts_with("23")) throw;
      // Typically a foreign key from a row that stays: the table keeps all
      // its rows rather than a half of them.
      log::warn("peering sweep skipped table", {{"table", table.name}, {"error", e.what()}});
      savepoint.rollback();
      continue;
    }
    savepoint.release();
    if (deleted.empty()) continue;
    std::vector<std::string> keys;
    keys.reserve(deleted.rows());
    for (int i = 0; i < deleted.rows(); ++i) keys.push_back(deleted.text(i, 0));
    tx.exec(kDropRegisters, table.name, db::textArray(keys));
    log::info("peering sweep",
              {{"table", table.name}, {"rows", static_cast<std::int64_t>(keys.size())}});
  }
  tx.commit();
}

std::int64_t snapshotFrom(PeeringDeps& deps, const Context& ctx, const PeerView& view) {
  const std::string& source = view.snapshotFrom;
  if (!view.sites.contains(source)) {
    throw std::runtime_error("snapshot source \"" + source + "\" is not a cluster member");
  }
  const std::int64_t start = deps.pool.exec(ctx, kDatabaseMicros).int64(0, 0);

  std::map<std::string, std::int64_t> cursors;
  cursors[source] = probeSafeHead(deps, ctx, source);

  std::string leader;
  try {
    json::value body = json::object{{"state", view.state}};
    leader = deps.client
                 .callAs<HelloLeader>(ctx.withTimeout(kProbeLimit), source, "POST",
                                      "/v1/peering/hello", &body)
                 .leader;
  } catch (const std::exception&) {
    // Ignored on purpose: without an answer no leader is taken over.
  }

  for (const auto& [siteId, site] : view.sites) {
    if (siteId == view.siteId || siteId == source) continue;
    try {
      cursors[siteId] = probeSafeHead(deps, ctx, siteId);
    } catch (const std::exception&) {
      // Ignored on purpose: that member's link keeps its old cursor.
      if (ctx.done()) throw;
    }
  }

  deps.pool.exec(ctx, kClearSeen);
  std::int64_t total = 0;
  for (const PeerTable& table : kPeerTables) {
    std::string after;
    for (;;) {
      std::string path = "/v1/peering/snapshot?";
      if (!after.empty()) path += "after=" + queryEscape(after) + "&";
      path += "limit=" + std::to_string(kSnapshotPageSize) + "&tbl=" + queryEscape(table.name);
      SnapshotPage page =
          deps.client.callAs<SnapshotPage>(ctx.withTimeout(kPageLimit), source, "GET", path);
      applySnapshotPage(deps, ctx, table, source, page.rows);
      total += static_cast<std::int64_t>(page.rows.size());
      storeProgress(deps, ctx, progressCopying(table.name, total));
      if (static_cast<std::int64_t>(page.rows.size()) < kSnapshotPageSize) break;
      after = json::serialize(snapshotPK(page.rows.back().row, table));
    }
  }

  storeProgress(deps, ctx, std::string(kProgressSweep));
  sweepAfterSnapshot(deps, ctx, view.siteId, source, start);

  db::Tx tx(deps.pool, ctx);
  for (const auto& [siteId, cursor] : cursors) tx.exec(kStoreCursor, siteId, cursor);
  tx.exec(kFinishCopy, leader);
  tx.exec(kClearSeen);
  tx.commit();
  deps.peers.invalidate();
  log::info("peering snapshot complete", {{"source", source}, {"rows", total}});
  return total;
}

}  // namespace ravenly
