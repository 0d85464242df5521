#pragma once
// What this site currently knows about its peering cluster: a read-only view
// of peer_self, peer_cluster and peer_sites, cached for one second, and the
// leadership test the worker loop asks before leader-only work. Request
// handlers, the worker loop and every peering task read it at once, so it is
// cheap to ask and never fails.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"

namespace ravenly {

class App;

// One cluster member, as a peer_sites row holds it.
struct PeerSite {
  std::string site_id;
  std::string name;
  std::string url;
  int priority = 0;
  int seq_block = 0;

  bool operator==(const PeerSite&) const = default;
};
BOOST_DESCRIBE_STRUCT(PeerSite, (), (site_id, name, url, priority, seq_block))

struct peerView;
peerView peerState(App& app, const Context& ctx);
peerView loadPeerView(App& app, const Context& ctx);
void invalidatePeers(App& app);

// A snapshot of this site's peering state. Published views are never changed;
// callers get copies.
struct peerView {
  bool Enabled = false;  // a peer_self row exists
  std::string SiteID;
  std::string State;  // "joining", "resync" or "active"
  std::string SnapshotFrom;
  bool Eligible = false;
  std::string Leader;         // '' = none known
  bool ManagerAlive = false;  // some process of this site holds the manager lease
  std::string ClusterID;
  std::string Key;
  std::string PreviousKey;
  int FailoverSeconds = 10;
  std::map<std::string, PeerSite> Sites;  // by site id, this site included

 private:
  friend peerView peerState(App&, const Context&);
  friend peerView loadPeerView(App&, const Context&);
  friend void invalidatePeers(App&);
  using Clock = std::chrono::steady_clock;
  // When the database was read; the data is at least this recent.
  Clock::time_point loaded_{};
  // Until when peerState may hand this view out without asking the database.
  Clock::time_point freshUntil_{};
};

// The current view, at most a second old. Never fails: when the database
// cannot be read it answers the last view it could read (the empty view,
// peering off, when there never was one) and does not ask again for a
// second. At most one reload runs at a time; callers that arrive meanwhile
// wait for it and take its outcome instead of starting another.
peerView peerState(App& app, const Context& ctx);

// Reads the view from the database; throws on a database error.
peerView loadPeerView(App& app, const Context& ctx);

// Makes the next peerState read afresh; called right after every change to
// peer_self, peer_cluster or peer_sites so this process sees its own change
// at once. The old view is kept only as the fallback for a failed reload.
void invalidatePeers(App& app);

// True when this site should do leader-only background work: always with
// peering off, never while joining or resynchronising, otherwise when this
// site is the leader or no leader is known.
bool peerLeads(App& app, const Context& ctx);

// Members by priority, then site id (byte order).
std::vector<PeerSite> sortedSites(const peerView& view);

// The `peering` member of the public status answer: {"enabled": false} while
// peering is off; otherwise this site, its state, the leader and the members
// (no keys, no link details).
boost::json::value publicPeering(App& app, const Context& ctx);

}  // namespace ravenly
