#include "app/peering/peering_loop.h"

#include "app/peering/election.h"
#include "app/peering/journal.h"
#include "app/peering/pull.h"
#include "app/peering/site_keys.h"
#include "app/peering/snapshot.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/text.h"

namespace ravenly {
namespace {

constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr auto kElectionPeriod = std::chrono::seconds(2);
// Ticks come a second apart give or take the scheduler; an election is due
// on every second tick, so a tick that comes a little early still counts.
constexpr auto kElectionDue = kElectionPeriod - kTickPeriod / 2;
constexpr auto kPrunePeriod = std::chrono::seconds(60);
// The process context has already ended when the lease is released.
constexpr auto kReleaseLimit = std::chrono::seconds(2);

}  // namespace

PeeringLoop::Link::~Link() {
  ctx.cancel();
  // The jthreads join as they are destroyed; both tasks return promptly once
  // their context is cancelled, since every wait and request carries it.
}

PeeringLoop::PeeringLoop(db::Pool& pool, const Config& config, const Clock& clock,
                         PeerViewCache& peers, PeerClient& client, AlertChanges& changes)
    : deps_{pool, config, clock, peers, client, changes},
      managerId_(newID("mgr_")),
      started_(clock.steadyNow()) {}

PeeringLoop::~PeeringLoop() { stopLinks(); }

void PeeringLoop::run(const Context& ctx) {
  started_ = deps_.clock.steadyNow();
  lastElection_.reset();
  lastPrune_.reset();
  {
    PeriodicTask ticker("peering", kTickPeriod, deps_.clock,
                        [this](const Context& tickCtx) { tick(tickCtx); });
    ticker.start(ctx);
    while (ctx.sleepFor(std::chrono::hours(1))) {
    }
    ticker.stop();
  }
  releaseManagerLease(deps_.pool, Context().withTimeout(kReleaseLimit), managerId_);
  stopLinks();
}

void PeeringLoop::tick(const Context& ctx) {
  // Taken before any database work, whose duration varies from tick to tick.
  auto now = deps_.clock.steadyNow();
  deps_.peers.invalidate();
  PeerView view = deps_.peers.current(ctx);
  if (!view.enabled || !renewManagerLease(deps_.pool, ctx, managerId_)) {
    stopLinks();
    return;
  }
  if (view.state == "active") {
    syncLinks(ctx, view);
    if (!lastElection_ || now - *lastElection_ >= kElectionDue) {
      try {
        electLeader(deps_, ctx, uptime());
      } catch (const std::exception& e) {
        log::error("peering election", {{"error", e.what()}});
      }
      try {
        keepSiteKeys(deps_, ctx);
      } catch (const std::exception& e) {
        log::error("peering site keys", {{"error", e.what()}});
      }
      lastElection_ = now;
    }
    if (!lastPrune_ || now - *lastPrune_ > kPrunePeriod) {
      try {
        pruneJournal(deps_.pool, ctx, view.siteId);
      } catch (const std::exception& e) {
        log::error("peering journal prune", {{"error", e.what()}});
      }
      lastPrune_ = now;
    }
    return;
  }
  // "joining" or "resync": no pull may compete with the copy.
  stopLinks();
  copySnapshot(ctx, view);
}

void PeeringLoop::syncLinks(const Context& ctx, const PeerView& view) {
  std::vector<std::unique_ptr<Link>> gone;
  {
    std::lock_guard lock(linksMutex_);
    for (auto it = links_.begin(); it != links_.end();) {
      if (view.sites.contains(it->first) && it->first != view.siteId) {
        ++it;
      } else {
        gone.push_back(std::move(it->second));
        it = links_.erase(it);
      }
    }
    for (const auto& [siteId, site] : view.sites) {
      if (siteId == view.siteId || links_.contains(siteId)) continue;
      std::string remote = siteId;
      auto link = std::make_unique<Link>();
      link->ctx = ctx.withCancel();
      link->hello = std::jthread(
          [this, linkCtx = link->ctx, remote] { peerHelloLoop(deps_, linkCtx, remote); });
      link->pull = std::jthread(
          [this, linkCtx = link->ctx, remote] { peerPullLoop(deps_, linkCtx, remote); });
      links_.emplace(remote, std::move(link));
    }
  }
  // `gone` is destroyed here, outside the lock: cancelled and joined.
}

void PeeringLoop::stopLinks() {
  std::map<std::string, std::unique_ptr<Link>> stopping;
  {
    std::lock_guard lock(linksMutex_);
    stopping.swap(links_);
  }
  for (auto& [siteId, link] : stopping) link->ctx.cancel();
  // Destroying the map joins every thread; all were cancelled first so they
  // wind down together.
}

std::vector<std::string> PeeringLoop::linkedSites() const {
  std::lock_guard lock(linksMutex_);
  std::vector<std::string> out;
  for (const auto& [siteId, link] : links_) out.push_back(siteId);
  return out;
}

void PeeringLoop::copySnapshot(const Context& ctx, const PeerView& view) {
  try {
    snapshotFrom(deps_, ctx, view);
  } catch (const std::exception& e) {
    if (ctx.done()) return;
    log::error("peering snapshot", {{"source", view.snapshotFrom}, {"error", e.what()}});
    try {
      storeSyncProgress(deps_.pool, ctx, "Ошибка: " + clean(e.what(), 300));
    } catch (const std::exception& store) {
      log::error("peering snapshot", {{"source", view.snapshotFrom}, {"error", store.what()}});
    }
  }
}

}  // namespace ravenly
