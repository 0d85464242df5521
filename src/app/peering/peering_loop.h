#pragma once
// The peering loop of one process: once a second it reads the site's
// peering state, takes or keeps the site's manager lease and, while it holds
// it, runs the site's replication work: a hello task and a pull task per
// other member, the election and the upkeep of this site's own peer key
// every 2 seconds, journal pruning every minute, and the snapshot copy while
// the site is joining or resynchronising.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/peering/peering_deps.h"
#include "core/clock.h"
#include "core/context.h"

namespace ravenly {

class PeeringLoop {
 public:
  PeeringLoop(db::Pool& pool, const Config& config, const Clock& clock, PeerViewCache& peers,
              PeerClient& client, AlertChanges& changes);
  ~PeeringLoop();  // stops every link task
  PeeringLoop(const PeeringLoop&) = delete;
  PeeringLoop& operator=(const PeeringLoop&) = delete;

  // Ticks every second until `ctx` ends, then stops the link tasks and
  // releases the lease. Not to be run twice at once.
  void run(const Context& ctx);

  // One iteration on the caller's thread. Link tasks it starts run under
  // `ctx` (cancelled with it) until a later tick or stopLinks() ends them.
  void tick(const Context& ctx);

  // Cancels every link task and waits for them to end.
  void stopLinks();

  const std::string& managerId() const { return managerId_; }
  // Remote sites with running link tasks (tests, diagnostics).
  std::vector<std::string> linkedSites() const;

 private:
  // The two tasks of one remote site and the context that stops them.
  struct Link {
    Context ctx;
    std::jthread hello;
    std::jthread pull;
    ~Link();  // cancels, then joins both threads
  };

  void syncLinks(const Context& ctx, const PeerView& view);
  void copySnapshot(const Context& ctx, const PeerView& view);
  std::chrono::nanoseconds uptime() const { return deps_.clock.steadyNow() - started_; }

  PeeringDeps deps_;
  const std::string managerId_;
  Clock::Steady started_;
  std::optional<Clock::Steady> lastElection_;
  std::optional<Clock::Steady> lastPrune_;
  // Guards links_. Only the loop's thread changes it; linkedSites reads it.
  // Never held while a link's threads are joined.
  mutable std::mutex linksMutex_;
  std::map<std::string, std::unique_ptr<Link>> links_;
};

}  // namespace ravenly
