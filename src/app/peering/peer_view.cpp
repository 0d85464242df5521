#include "app/peering/peer_view.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "db/pool.h"

namespace ravenly {
namespace {

// How long a view is served without asking the database again. Every peer
// request and every worker cycle reads the view; this keeps them to at most
// one query per second per process.
constexpr auto kViewLifetime = std::chrono::seconds(1);

// A reload slower than this is abandoned and its callers go on with the view
// they had: the database is in trouble, and request handlers and the worker
// loop must not hang on it here.
constexpr auto kReloadLimit = std::chrono::seconds(5);

constexpr std::string_view kLoadSelf =
    "SELECT s.site_id,s.state,s.snapshot_from,s.eligible,s.leader_site,"
    "coalesce(s.manager_until>now(),false),coalesce(c.cluster_id,''),s.key,s.previous_key,"
    "coalesce(c.key,''),coalesce(c.previous_key,''),coalesce(c.failover_seconds,10) "
    "FROM peer_self s LEFT JOIN peer_cluster c ON true";

constexpr std::string_view kLoadSites =
    "SELECT site_id,name,url,priority,seq_block,key_hash,previous_key_hash FROM peer_sites";

constexpr std::string_view kSyncProgress = "SELECT sync_progress FROM peer_self";

}  // namespace

PeerView loadPeerView(db::Pool& pool, const Context& ctx) {
  PeerView view;
  auto conn = pool.acquire(ctx);
  auto self = conn->exec(ctx, kLoadSelf);
  if (self.empty()) return view;
  view.siteId = self.text(0, 0);
  view.state = self.text(0, 1);
  view.snapshotFrom = self.text(0, 2);
  view.eligible = self.boolean(0, 3);
  view.leader = self.text(0, 4);
  view.managerAlive = self.boolean(0, 5);
  view.clusterId = self.text(0, 6);
  view.key = self.text(0, 7);
  view.previousKey = self.text(0, 8);
  view.clusterKey = self.text(0, 9);
  view.previousClusterKey = self.text(0, 10);
  view.failoverSeconds = static_cast<int>(self.int64(0, 11));
  view.enabled = true;

  auto sites = conn->exec(ctx, kLoadSites);
  for (int i = 0; i < sites.rows(); ++i) {
    PeerSite site{
        .site_id = sites.text(i, 0),
        .name = sites.text(i, 1),
        .url = sites.text(i, 2),
        .priority = static_cast<int>(sites.int64(i, 3)),
        .seq_block = static_cast<int>(sites.int64(i, 4)),
        .key_hash = sites.text(i, 5),
        .previous_key_hash = sites.text(i, 6),
    };
    view.sites.emplace(site.site_id, std::move(site));
  }
  return view;
}

PeerViewCache::PeerViewCache(db::Pool& pool, const Clock& clock)
    : PeerViewCache(pool, clock, [&pool](const Context& ctx) { return loadPeerView(pool, ctx); }) {}

PeerViewCache::PeerViewCache(db::Pool& pool, const Clock& clock, Loader loader)
    : pool_(pool), clock_(clock), load_(std::move(loader)) {}

// A successful reload serves for a second from when it started reading, a
// failed reload re-serves the previous data for a second (so an outage costs
// one attempt per second, not one per caller), and invalidate marks the
// data stale but keeps it as the fallback.
PeerView PeerViewCache::current(const Context& ctx) {
  std::shared_ptr<const Entry> cached = cache_.load();
  if (cached && clock_.steadyNow() < cached->freshUntil) return cached->view;

  // Reloads are serialised on purpose, with the database call under the
  // lock: callers that arrive during a reload wait for it and take its
  // outcome, fresh view or failure, rather than queueing reloads of their own.
  std::lock_guard<std::mutex> reloading(reload_);
  cached = cache_.load();
  if (cached && clock_.steadyNow() < cached->freshUntil) return cached->view;

  auto started = clock_.steadyNow();
  try {
    auto fresh = std::make_shared<Entry>(
        Entry{load_(ctx.withTimeout(kReloadLimit)), started + kViewLifetime});
    std::shared_ptr<const Entry> published = fresh;
    if (!cache_.compare_exchange_strong(cached, published)) {
      // invalidate ran while this reload was reading: the change that
      // prompted it may have committed after our read. Serve our data to
      // this caller (who asked before the change) but not to the next one.
      cache_.store(std::make_shared<const Entry>(Entry{fresh->view, {}}));
    }
    return fresh->view;
  } catch (const std::exception&) {
    // Deliberately not reported: callers go on with the last good view, and
    // the peering loop logs the database's trouble from its own queries.
    PeerView fallback = cached ? cached->view : PeerView{};
    // A caller that went away says nothing about the database; let the next
    // caller try at once.
    if (ctx.done()) return fallback;
    std::shared_ptr<const Entry> desired =
        std::make_shared<const Entry>(Entry{fallback, clock_.steadyNow() + kViewLifetime});
    // Lost only to a concurrent invalidate, whose stale mark must stay.
    cache_.compare_exchange_strong(cached, desired);
    return fallback;
  }
}

PeerView PeerViewCache::peek() const {
  std::shared_ptr<const Entry> cached = cache_.load();
  return cached ? cached->view : PeerView{};
}

void PeerViewCache::invalidate() {
  // Always a new object, even over a view that is already stale: a reload in
  // flight recognises an invalidation by the cache no longer holding the
  // pointer it started from.
  std::shared_ptr<const Entry> current = cache_.load();
  for (;;) {
    std::shared_ptr<const Entry> desired =
        std::make_shared<const Entry>(Entry{current ? current->view : PeerView{}, {}});
    if (cache_.compare_exchange_weak(current, desired)) return;
  }
}

bool PeerViewCache::leads(const Context& ctx) {
  PeerView view = current(ctx);
  if (!view.enabled) return true;  // a single installation is its own leader
  if (view.state != "active") return false;
  if (view.leader.empty()) return true;
  return view.leader == view.siteId;
}

bool PeerView::everyVerifierKnown() const {
  return std::all_of(sites.begin(), sites.end(),
                     [](const auto& member) { return !member.second.key_hash.empty(); });
}

std::vector<PeerSite> sortedSites(const PeerView& view) {
  std::vector<PeerSite> sites;
  sites.reserve(view.sites.size());
  for (const auto& [id, site] : view.sites) sites.push_back(site);
  std::sort(sites.begin(), sites.end(), [](const PeerSite& a, const PeerSite& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.site_id < b.site_id;
  });
  return sites;
}

boost::json::value PeerViewCache::publicSummary(const Context& ctx) {
  PeerView view = current(ctx);
  json::object out;
  out["enabled"] = view.enabled;
  if (!view.enabled) return out;
  out["site_id"] = view.siteId;
  out["state"] = view.state;
  out["leader"] = view.leader;
  json::array sites;
  for (const PeerSite& site : sortedSites(view)) {
    sites.push_back(json::object{{"site_id", site.site_id},
                                 {"name", site.name},
                                 {"url", site.url},
                                 {"priority", site.priority}});
  }
  out["sites"] = std::move(sites);
  if (view.state != "active") {
    try {
      auto rows = pool_.exec(ctx, kSyncProgress);
      if (!rows.empty()) out["sync_progress"] = rows.text(0, 0);
    } catch (const std::exception&) {
      // Left out on purpose: the public status must answer even when this
      // optional detail cannot be read.
    }
  }
  return out;
}

}  // namespace ravenly
