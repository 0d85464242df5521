#include "app/peering/peer_view.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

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
    "SELECT s.site_id,s.state,s.snapshot_from,s.eligible,s.leader_site AS leader,"
    "coalesce(s.manager_until>now(),false) AS manager_alive,"
    "coalesce(c.cluster_id,'') AS cluster_id,s.key,s.previous_key,"
    "coalesce(c.key,'') AS cluster_key,coalesce(c.previous_key,'') AS previous_cluster_key,"
    "coalesce(c.failover_seconds,10) AS failover_seconds "
    "FROM peer_self s LEFT JOIN peer_cluster c ON true";

constexpr std::string_view kLoadSites =
    "SELECT site_id,name,url,priority,seq_block,key_hash,previous_key_hash FROM peer_sites";

constexpr std::string_view kSyncProgress = "SELECT sync_progress FROM peer_self";

// The peer_self row with its cluster: the view without its members.
struct SelfRow {
  std::string siteId;
  std::string state;
  std::string snapshotFrom;
  bool eligible = false;
  std::string leader;
  bool managerAlive = false;
  std::string clusterId;
  std::string key;
  std::string previousKey;
  std::string clusterKey;
  std::string previousClusterKey;
  int failoverSeconds = 0;
};
BOOST_DESCRIBE_STRUCT(SelfRow, (),
                      (siteId, state, snapshotFrom, eligible, leader, managerAlive, clusterId, key,
                       previousKey, clusterKey, previousClusterKey, failoverSeconds))

}  // namespace

PeerView loadPeerView(db::Pool& pool, const Context& ctx) {
  auto conn = pool.acquire(ctx);
  std::optional<SelfRow> self = conn->exec(ctx, kLoadSelf).optionalOne<SelfRow>();
  if (!self) return PeerView{};
  PeerView view{
      .enabled = true,
      .siteId = std::move(self->siteId),
      .state = std::move(self->state),
      .snapshotFrom = std::move(self->snapshotFrom),
      .eligible = self->eligible,
      .leader = std::move(self->leader),
      .managerAlive = self->managerAlive,
      .clusterId = std::move(self->clusterId),
      .key = std::move(self->key),
      .previousKey = std::move(self->previousKey),
      .clusterKey = std::move(self->clusterKey),
      .previousClusterKey = std::move(self->previousClusterKey),
      .failoverSeconds = self->failoverSeconds,
  };
  for (PeerSite& site : conn->exec(ctx, kLoadSites).all<PeerSite>()) {
    std::string id = site.site_id;
    view.sites.emplace(std::move(id), std::move(site));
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
