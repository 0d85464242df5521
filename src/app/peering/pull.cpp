#include "app/peering/pull.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/peering/apply_change.h"
#include "app/peering/capture.h"
#include "core/log.h"
#include "core/text.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kReadCursor =
    "SELECT coalesce((SELECT cursor FROM peer_links WHERE site_id=$1),0)";

// The cursor only moves forward and commits with the rows it covers, so
// after a crash a page is either wholly applied with its cursor or not at
// all. remote_head is only ever raised here.
constexpr std::string_view kStorePull = R"sql(
INSERT INTO peer_links(site_id,cursor,pulled_at,caught_up,pull_error,applied,conflicts,last_conflict,remote_head)
VALUES($1,$2,now(),$3,'',$4,$5,$6,$2)
ON CONFLICT(site_id) DO UPDATE SET
  cursor=greatest(peer_links.cursor,excluded.cursor),
  pulled_at=now(),
  caught_up=excluded.caught_up,
  pull_error='',
  applied=peer_links.applied+excluded.applied,
  conflicts=peer_links.conflicts+excluded.conflicts,
  last_conflict=CASE WHEN excluded.last_conflict<>'' THEN excluded.last_conflict ELSE peer_links.last_conflict END,
  remote_head=greatest(peer_links.remote_head,excluded.remote_head))sql";

constexpr std::string_view kStorePullError =
    "INSERT INTO peer_links(site_id,pull_error,caught_up) VALUES($1,$2,false) "
    "ON CONFLICT(site_id) DO UPDATE SET pull_error=excluded.pull_error,caught_up=false";

constexpr std::string_view kStartResync =
    "UPDATE peer_self SET state='resync',snapshot_from=$1,"
    "sync_progress='Журнал площадки уже очищен, нужна полная синхронизация'";

// The remote side answers a long poll within its wait; this leaves room for
// the transfer of a full page.
constexpr auto kAnswerAllowance = std::chrono::seconds(10);

constexpr auto kMaxBackoff = std::chrono::seconds(15);

}  // namespace

std::int64_t readPullCursor(db::Pool& pool, const Context& ctx, std::string_view siteId) {
  return pool.exec(ctx, kReadCursor, siteId).int64(0, 0);
}

std::chrono::seconds pullBackoff(int failures) {
  std::chrono::seconds wait(1);
  for (int i = 1; i < failures && wait < kMaxBackoff; ++i) wait = std::min(wait * 2, kMaxBackoff);
  return wait;
}

namespace {

// Applies one page and moves the cursor past it, in one transaction.
PullResult applyPage(PeeringDeps& deps, const Context& ctx, std::string_view siteId,
                     const ChangesPage& page, Guard guard) {
  PullResult result;
  std::string lastConflict;
  std::vector<std::pair<const PeerChange*, std::string>> conflicts;
  db::Tx tx(deps.pool, ctx);
  for (const PeerChange& change : page.changes) {
    ApplyOutcome outcome;
    try {
      outcome = applyChange(tx, false, change, deps.changes, guard);
    } catch (const UnguardedConflict&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error("apply " + change.tbl + " seq " + std::to_string(change.seq) + ": " +
                               e.what());
    }
    if (!outcome.conflict.empty()) {
      conflicts.push_back({&change, std::move(outcome.conflict)});
    } else if (outcome.applied) {
      ++result.applied;
    }
  }
  // Logged once the page went through, not for an attempt that is repeated.
  for (const auto& [change, detail] : conflicts) {
    log::warn("peering conflict",
              {{"site", siteId}, {"seq", change->seq}, {"table", change->tbl}, {"detail", detail}});
    ++result.conflicts;
    lastConflict = clean(detail, 300);
  }
  captureLocal(tx);
  tx.exec(kStorePull, siteId, page.next, !page.more, result.applied, result.conflicts,
          lastConflict);
  tx.commit();
  // An applied change may have touched peer_sites or peer_cluster.
  if (result.applied > 0) deps.peers.invalidate();
  result.next = page.next;
  result.caughtUp = !page.more;
  return result;
}

}  // namespace

PullResult pullOnce(PeeringDeps& deps, const Context& ctx, std::string_view siteId,
                    std::chrono::seconds wait) {
  std::int64_t cursor = readPullCursor(deps.pool, ctx, siteId);
  std::string path = "/v1/peering/changes?after=" + std::to_string(cursor) +
                     "&limit=" + std::to_string(kPullPageSize) +
                     "&wait=" + std::to_string(wait.count());
  ChangesPage page = deps.client.callAs<ChangesPage>(ctx.withTimeout(wait + kAnswerAllowance),
                                                     siteId, "GET", path);

  // Conflicts are rare: a page is first applied without a savepoint per
  // change, and only a page that meets one is applied again change by change.
  for (Guard guard : {Guard::None, Guard::Savepoint}) {
    try {
      return applyPage(deps, ctx, siteId, page, guard);
    } catch (const UnguardedConflict&) {
    }
  }
  throw std::logic_error("a guarded page cannot meet an unguarded conflict");
}

void peerPullLoop(PeeringDeps& deps, const Context& ctx, std::string siteId) {
  int failures = 0;
  auto wait = std::chrono::seconds(0);  // the first pull answers at once
  while (!ctx.done()) {
    std::string failure;
    try {
      pullOnce(deps, ctx, siteId, wait);
      failures = 0;
    } catch (const PeerHTTPError& e) {
      if (ctx.done()) return;
      failure = e.what();
      if (e.status == 410) {
        log::warn("peering journal gap, full resync", {{"site", siteId}});
        try {
          deps.pool.exec(ctx, kStartResync, siteId);
          deps.peers.invalidate();
          // The peering loop sees "resync", stops every link and copies a
          // snapshot from this site.
          return;
        } catch (const std::exception& update) {
          failure = update.what();
        }
      }
    } catch (const std::exception& e) {
      if (ctx.done()) return;
      failure = e.what();
    }
    wait = kPullWait;
    if (failure.empty()) continue;  // the remote long poll paces the loop

    ++failures;
    try {
      deps.pool.exec(ctx, kStorePullError, siteId, clean(failure, 300));
    } catch (const std::exception& e) {
      if (ctx.done()) return;
      log::error("peering pull state", {{"site", siteId}, {"error", e.what()}});
    }
    if (!ctx.sleepFor(pullBackoff(failures))) return;
  }
}

}  // namespace ravenly
