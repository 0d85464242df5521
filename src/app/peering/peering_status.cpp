/*
 * Builds two JSON reports from the cached peer view plus fresh reads of peer_self, the journal and
 * peer_links. The view supplies identity, membership and leadership; the SQL rows supply journal
 * positions, key times and per-link progress. Both reports stop early when the view says peering
 * is off, and both pass the view's fail-over time into SQL, where the database clock decides which
 * links are reachable. The full status walks the members and attaches a link row where one exists,
 * while the diagnostics summary walks the link rows and drops those without a member.
 */
#include "app/peering/peering_status.h"

#include <algorithm>
#include <boost/describe.hpp>
#include <optional>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace ravenly {
namespace {

// The coalesce calls turn an empty journal into head 0 and oldest 0. No row comes back at all when
// peer_self is empty, which the caller treats as peering being off.
constexpr std::string_view kJournalAndSelf =
    "SELECT coalesce((SELECT max(seq) FROM peer_changes),0) AS head,"
    "coalesce((SELECT min(seq) FROM peer_changes),0) AS oldest,s.pruned_through,"
    "s.sync_progress,s.leader_since,s.key_rotated_at "
    "FROM peer_self s LEFT JOIN peer_cluster c ON true";

// A link is reachable when its last hello came within the fail-over time.
constexpr std::string_view kStatusLinks =
    "SELECT site_id,cursor,served_cursor,served_at,hello_at,"
    "coalesce(hello_at>now()-make_interval(secs=>$1),false) AS reachable,hello_error,"
    "hello_error_at,rtt_ms,remote_leader,remote_eligible,remote_state,remote_version,remote_head,"
    "pulled_at,caught_up,pull_error,applied,conflicts,last_conflict FROM peer_links";

// A link without any hello has a null hello_at, so the comparison is null and coalesce makes it
// false. Lag is floored at 0 here just as linkOf does in C++: head 120 with cursor 100 gives 20,
// head 100 with cursor 120 gives 0. Keep the two in step.
constexpr std::string_view kDiagnosticLinks =
    "SELECT site_id,coalesce(hello_at>now()-make_interval(secs=>$1),false) AS reachable,"
    "greatest(0,remote_head-cursor) AS lag,conflicts,hello_error,pull_error "
    "FROM peer_links ORDER BY site_id";

struct JournalAndSelf {
  std::int64_t head = 0;
  std::int64_t oldest = 0;
  std::int64_t prunedThrough = 0;
  std::string syncProgress;
  std::optional<Time> leaderSince;
  Time keyRotatedAt;
};
// A new field has to be added to the struct, to this list and to the select list of the query.
BOOST_DESCRIBE_STRUCT(JournalAndSelf, (),
                      (head, oldest, prunedThrough, syncProgress, leaderSince, keyRotatedAt))

struct StatusLink {
  std::string siteId;
  std::int64_t cursor = 0;
  // The opposite direction to cursor: how far the remote site has confirmed reading this site's
  // journal.
  std::int64_t servedCursor = 0;
  std::optional<Time> servedAt;
  std::optional<Time> helloAt;
  bool reachable = false;
  std::string helloError;
  std::optional<Time> helloErrorAt;
  std::optional<std::int64_t> rttMs;
  std::string remoteLeader;
  bool remoteEligible = false;
  std::string remoteState;
  std::string remoteVersion;
  std::int64_t remoteHead = 0;
  // Set by successful pulls only; a failed pull leaves the earlier time and records pullError
  // instead.
  std::optional<Time> pulledAt;
  bool caughtUp = false;
  std::string pullError;
  // A running total over all pulls, as is conflicts: each page adds its own count to the stored
  // one.
  std::int64_t applied = 0;
  std::int64_t conflicts = 0;
  // Survives later pages without conflicts, so it may describe an old one.
  std::string lastConflict;
};
BOOST_DESCRIBE_STRUCT(StatusLink, (),
                      (siteId, cursor, servedCursor, servedAt, helloAt, reachable, helloError,
                       helloErrorAt, rttMs, remoteLeader, remoteEligible, remoteState,
                       remoteVersion, remoteHead, pulledAt, caughtUp, pullError, applied, conflicts,
                       lastConflict))

struct DiagnosticLink {
  std::string siteId;
  bool reachable = false;
  std::int64_t lag = 0;
  std::int64_t conflicts = 0;
  std::string helloError;
  std::string pullError;
};
BOOST_DESCRIBE_STRUCT(DiagnosticLink, (),
                      (siteId, reachable, lag, conflicts, helloError, pullError))

json::value timeOrNull(const std::optional<Time>& t) {
  // The key stays in the output with a null value, so readers need not test for its presence.
  if (!t) return nullptr;
  return json::value(formatTime(*t));
}

json::object linkOf(const StatusLink& link) {
  // Stays null until a round trip is known; 0 would read as a measurement.
  json::value rtt = nullptr;
  if (link.rttMs) rtt = *link.rttMs;
  return json::object{
      {"reachable", link.reachable},
      {"hello_at", timeOrNull(link.helloAt)},
      {"hello_error", link.helloError},
      {"hello_error_at", timeOrNull(link.helloErrorAt)},
      {"rtt_ms", rtt},
      {"remote_leader", link.remoteLeader},
      {"remote_eligible", link.remoteEligible},
      {"remote_state", link.remoteState},
      {"remote_version", link.remoteVersion},
      {"cursor", link.cursor},
      {"remote_head", link.remoteHead},
      // A cursor ahead of the last head heard of is simply caught up.
      {"lag", std::max<std::int64_t>(0, link.remoteHead - link.cursor)},
      {"pulled_at", timeOrNull(link.pulledAt)},
      {"caught_up", link.caughtUp},
      {"pull_error", link.pullError},
      {"applied", link.applied},
      {"conflicts", link.conflicts},
      {"last_conflict", link.lastConflict},
      {"served_cursor", link.servedCursor},
      {"served_at", timeOrNull(link.servedAt)},
  };
}

}  // namespace

boost::json::value peeringStatus(PeerViewCache& peers, db::Pool& pool, const Config& config,
                                 const Context& ctx) {
  peers.invalidate();
  PeerView view = peers.current(ctx);
  json::object out{{"enabled", view.enabled},
                   {"public_url", config.publicURL},
                   {"allow_http", config.peerAllowHTTP},
                   {"version", config.version}};
  if (!view.enabled) return out;

  // One connection serves both queries, but no transaction is opened around them, so the view, the
  // journal figures and the links may each reflect a slightly different moment.
  auto conn = pool.acquire(ctx);
  std::optional<JournalAndSelf> self =
      conn->exec(ctx, kJournalAndSelf).optionalOne<JournalAndSelf>();
  if (!self) {
    // Disabled between reading the view and this query.
    out["enabled"] = false;
    return out;
  }
  out["journal"] = json::object{
      {"head", self->head}, {"oldest", self->oldest}, {"pruned_through", self->prunedThrough}};
  out["leader_since"] = timeOrNull(self->leaderSince);
  out["cluster"] = json::object{{"cluster_id", view.clusterId},
                                {"failover_seconds", view.failoverSeconds},
                                {"key_rotated_at", formatTime(self->keyRotatedAt)}};

  // Placeholder for when this site has no row among the members; it keeps the same keys in the
  // output either way.
  json::object me{{"site_id", ""}, {"name", ""}, {"url", ""}, {"priority", 0}};
  if (auto it = view.sites.find(view.siteId); it != view.sites.end()) {
    me = json::object{{"site_id", it->second.site_id},
                      {"name", it->second.name},
                      {"url", it->second.url},
                      {"priority", it->second.priority}};
  }
  // Added only after the member lookup, because that assignment replaces the whole object and
  // would discard them.
  me["state"] = view.state;
  me["eligible"] = view.eligible;
  me["manager_alive"] = view.managerAlive;
  me["sync_progress"] = self->syncProgress;
  me["snapshot_from"] = view.snapshotFrom;
  out["self"] = std::move(me);
  out["leader"] = view.leader;

  std::vector<StatusLink> links =
      conn->exec(ctx, kStatusLinks, view.failoverSeconds).all<StatusLink>();
  json::array sites;
  for (const PeerSite& site : sortedSites(view)) {
    json::object entry{{"site_id", site.site_id},
                       {"name", site.name},
                       {"url", site.url},
                       {"priority", site.priority},
                       {"self", site.site_id == view.siteId},
                       {"leader", !view.leader.empty() && site.site_id == view.leader}};
    // Link rows of sites that are no longer members match nothing and drop out; a member without a
    // row gets no "link" key.
    auto link = std::find_if(links.begin(), links.end(),
                             [&](const StatusLink& l) { return l.siteId == site.site_id; });
    if (link != links.end()) entry["link"] = linkOf(*link);
    sites.push_back(std::move(entry));
  }
  out["sites"] = std::move(sites);
  return out;
}

// Uses the cached view without dropping it first, unlike peeringStatus, so membership and leader
// may lag behind the link rows read here.
boost::json::value peeringDiagnostics(PeerViewCache& peers, db::Pool& pool, const Context& ctx) {
  PeerView view = peers.current(ctx);
  if (!view.enabled) return json::object{{"enabled", false}};

  json::array links;
  std::int64_t unreachable = 0;
  for (const DiagnosticLink& link :
       pool.exec(ctx, kDiagnosticLinks, view.failoverSeconds).all<DiagnosticLink>()) {
    // Links to sites that have since left the cluster are history.
    if (!view.sites.contains(link.siteId)) continue;
    // Counted after the membership filter, and from link rows only: with three members and one
    // link row, "sites" is 3 and this is at most 1.
    if (!link.reachable) ++unreachable;
    links.push_back(json::object{{"site_id", link.siteId},
                                 {"reachable", link.reachable},
                                 {"lag", link.lag},
                                 {"conflicts", link.conflicts},
                                 {"hello_error", link.helloError},
                                 {"pull_error", link.pullError}});
  }
  return json::object{{"enabled", true},
                      {"site_id", view.siteId},
                      {"state", view.state},
                      {"leader", view.leader},
                      {"eligible", view.eligible},
                      {"manager_alive", view.managerAlive},
                      {"is_leader", !view.leader.empty() && view.leader == view.siteId},
                      {"sites", static_cast<std::int64_t>(view.sites.size())},
                      {"unreachable_sites", unreachable},
                      {"links", std::move(links)}};
}

}  // namespace ravenly
