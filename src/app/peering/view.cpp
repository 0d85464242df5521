#include "app/peering/view.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "core/json.h"
#include "db/pool.h"

namespace ravenly {
namespace {

using Clock = std::chrono::steady_clock;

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
    "coalesce(s.manager_until>now(),false),coalesce(c.cluster_id,''),coalesce(c.key,''),"
    "coalesce(c.previous_key,''),coalesce(c.failover_seconds,10) "
    "FROM peer_self s LEFT JOIN peer_cluster c ON true";

constexpr std::string_view kLoadSites =
    "SELECT site_id,name,url,priority,seq_block FROM peer_sites";

constexpr std::string_view kSyncProgress = "SELECT sync_progress FROM peer_self";

}  // namespace

peerView loadPeerView(App& app, const Context& ctx) {
  peerView view;
  view.loaded_ = Clock::now();
  auto conn = app.DB->acquire(ctx);
  auto self = conn->exec(ctx, kLoadSelf);
  if (self.empty()) return view;
  view.SiteID = self.text(0, 0);
  view.State = self.text(0, 1);
  view.SnapshotFrom = self.text(0, 2);
  view.Eligible = self.boolean(0, 3);
  view.Leader = self.text(0, 4);
  view.ManagerAlive = self.boolean(0, 5);
  view.ClusterID = self.text(0, 6);
  view.Key = self.text(0, 7);
  view.PreviousKey = self.text(0, 8);
  view.FailoverSeconds = static_cast<int>(self.int64(0, 9));
  view.Enabled = true;

  auto sites = conn->exec(ctx, kLoadSites);
  for (int i = 0; i < sites.rows(); ++i) {
    PeerSite site{
        .site_id = sites.text(i, 0),
        .name = sites.text(i, 1),
        .url = sites.text(i, 2),
        .priority = static_cast<int>(sites.int64(i, 3)),
        .seq_block = static_cast<int>(sites.int64(i, 4)),
    };
    view.Sites.emplace(site.site_id, std::move(site));
  }
  return view;
}

// The cache holds one immutable view at a time; whoever changes it swaps in
// a new one. Besides the data, a cached view carries until when it may be
// served (`freshUntil_`): a successful reload serves for a second from when
// it started reading, a failed reload re-serves the previous data for a
// second (so an outage costs one attempt per second, not one per caller),
// and invalidatePeers marks the data stale but keeps it as the fallback.
peerView peerState(App& app, const Context& ctx) {
  if (app.DB == nullptr) return peerView{};
  std::shared_ptr<const peerView> cached = app.peerCache.load();
  if (cached && Clock::now() < cached->freshUntil_) return *cached;

  // Reloads are serialised on purpose, with the database call under the
  // lock: callers that arrive during a reload wait for it and take its
  // outcome, fresh view or failure, rather than queueing reloads of their own.
  std::lock_guard<std::mutex> reloading(app.peerLoad);
  cached = app.peerCache.load();
  if (cached && Clock::now() < cached->freshUntil_) return *cached;

  try {
    auto fresh = std::make_shared<peerView>(loadPeerView(app, ctx.withTimeout(kReloadLimit)));
    fresh->freshUntil_ = fresh->loaded_ + kViewLifetime;
    std::shared_ptr<const peerView> published = fresh;
    if (!app.peerCache.compare_exchange_strong(cached, published)) {
      // invalidatePeers ran while this reload was reading: the change that
      // prompted it may have committed after our read. Serve our data to
      // this caller (who asked before the change) but not to the next one.
      auto stale = std::make_shared<peerView>(*fresh);
      stale->freshUntil_ = {};
      app.peerCache.store(std::move(stale));
    }
    return *fresh;
  } catch (const std::exception&) {
    // Deliberately not reported: callers go on with the last good view, and
    // the peering loop logs the database's trouble from its own queries.
    peerView fallback = cached ? *cached : peerView{};
    // A caller that went away says nothing about the database; let the next
    // caller try at once.
    if (ctx.done()) return fallback;
    auto held = std::make_shared<peerView>(fallback);
    held->freshUntil_ = Clock::now() + kViewLifetime;
    std::shared_ptr<const peerView> desired = std::move(held);
    // Lost only to a concurrent invalidatePeers, whose stale mark must stay.
    app.peerCache.compare_exchange_strong(cached, desired);
    return fallback;
  }
}

void invalidatePeers(App& app) {
  // Always a new object, even over a view that is already stale: a reload in
  // flight recognises an invalidation by the cache no longer holding the
  // pointer it started from.
  std::shared_ptr<const peerView> current = app.peerCache.load();
  for (;;) {
    auto stale = std::make_shared<peerView>(current ? *current : peerView{});
    stale->freshUntil_ = {};
    std::shared_ptr<const peerView> desired = std::move(stale);
    if (app.peerCache.compare_exchange_weak(current, desired)) return;
  }
}

bool peerLeads(App& app, const Context& ctx) {
  peerView view = peerState(app, ctx);
  if (!view.Enabled) return true;  // a single installation is its own leader
  if (view.State != "active") return false;
  if (view.Leader.empty()) return true;
  return view.Leader == view.SiteID;
}

std::vector<PeerSite> sortedSites(const peerView& view) {
  std::vector<PeerSite> sites;
  sites.reserve(view.Sites.size());
  for (const auto& [id, site] : view.Sites) sites.push_back(site);
  std::sort(sites.begin(), sites.end(), [](const PeerSite& a, const PeerSite& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.site_id < b.site_id;
  });
  return sites;
}

boost::json::value publicPeering(App& app, const Context& ctx) {
  peerView view = peerState(app, ctx);
  json::object out;
  out["enabled"] = view.Enabled;
  if (!view.Enabled) return out;
  out["site_id"] = view.SiteID;
  out["state"] = view.State;
  out["leader"] = view.Leader;
  json::array sites;
  for (const PeerSite& site : sortedSites(view)) {
    sites.push_back(json::object{{"site_id", site.site_id},
                                 {"name", site.name},
                                 {"url", site.url},
                                 {"priority", site.priority}});
  }
  out["sites"] = std::move(sites);
  if (view.State != "active") {
    try {
      auto rows = app.DB->exec(ctx, kSyncProgress);
      if (!rows.empty()) out["sync_progress"] = rows.text(0, 0);
    } catch (const std::exception&) {
      // Left out on purpose: the public status must answer even when this
      // optional detail cannot be read.
    }
  }
  return out;
}

}  // namespace ravenly
