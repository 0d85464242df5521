#pragma once
// What this site currently knows about its peering cluster: a read-only view
// of peer_self, peer_cluster and peer_sites, cached for one second, and the
// leadership test the worker loop asks before leader-only work. Request
// handlers, the worker loop and every peering task read it at once, so it is
// cheap to ask and never fails.
#include <atomic>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

// One cluster member, as a peer_sites row holds it. Its verifiers are the
// lowercase hex SHA-256 of the member's own peer key and of the key before
// its last rotation ('' for none); they prove a key and cannot stand in for
// one.
struct PeerSite {
  std::string site_id;
  std::string name;
  std::string url;
  int priority = 0;
  int seq_block = 0;
  std::string key_hash;
  std::string previous_key_hash;

  bool operator==(const PeerSite&) const = default;
};
BOOST_DESCRIBE_STRUCT(PeerSite, (),
                      (site_id, name, url, priority, seq_block, key_hash, previous_key_hash))

// A snapshot of this site's peering state.
struct PeerView {
  bool enabled = false;  // a peer_self row exists
  std::string siteId;
  std::string state;  // "joining", "resync" or "active"
  std::string snapshotFrom;
  bool eligible = false;
  std::string leader;         // '' = none known
  bool managerAlive = false;  // some process of this site holds the manager lease
  std::string clusterId;
  // This site's own peer key, and the one before its last rotation while it
  // may still be sent ('' for none).
  std::string key;
  std::string previousKey;
  // The key the whole cluster shared before each site had its own, with the
  // one before it; '' once every member has a verifier (and in a cluster
  // formed since).
  std::string clusterKey;
  std::string previousClusterKey;
  int failoverSeconds = 10;
  std::map<std::string, PeerSite> sites;  // by site id, this site included

  // Whether every member's verifier is known here: from then on the
  // cluster key is never accepted.
  bool everyVerifierKnown() const;
};

// Reads the view from the database; throws on a database error.
PeerView loadPeerView(db::Pool& pool, const Context& ctx);

// Members by priority, then site id (byte order).
std::vector<PeerSite> sortedSites(const PeerView& view);

class PeerViewCache {
 public:
  // Reads the view; throws on a database error.
  using Loader = std::function<PeerView(const Context&)>;

  PeerViewCache(db::Pool& pool, const Clock& clock);
  PeerViewCache(db::Pool& pool, const Clock& clock, Loader loader);

  // The current view, at most a second old. Never fails: when the database
  // cannot be read it answers the last view it could read (the empty view,
  // peering off, when there never was one) and does not ask again for a
  // second. At most one reload runs at a time; callers that arrive meanwhile
  // wait for it and take its outcome instead of starting another.
  PeerView current(const Context& ctx);

  // The last view read, however old, without touching the database (the
  // empty view before the first read): for callers that must not wait.
  PeerView peek() const;

  // Makes the next read go to the database; called right after every change
  // to peer_self, peer_cluster or peer_sites so this process sees its own
  // change at once. The old view is kept only as the fallback for a failed
  // reload.
  void invalidate();

  // True when this site should do leader-only background work: always with
  // peering off, never while joining or resynchronising, otherwise when this
  // site is the leader or no leader is known.
  bool leads(const Context& ctx);

  // The `peering` member of the public status answer: {"enabled": false}
  // while peering is off; otherwise this site, its state, the leader and the
  // members (no keys, no link details).
  boost::json::value publicSummary(const Context& ctx);

 private:
  // A published view never changes; whoever changes the cache swaps in a
  // new entry.
  struct Entry {
    PeerView view;
    Clock::Steady freshUntil{};  // until when it may be served without a read
  };

  db::Pool& pool_;
  const Clock& clock_;
  Loader load_;
  std::atomic<std::shared_ptr<const Entry>> cache_;
  std::mutex reload_;  // serialises reloads
};

}  // namespace ravenly
