#include "app/peering/peering_status.h"

#include <algorithm>
#include <optional>

#include "core/json.h"
#include "core/time.h"

namespace ravenly {
namespace {

constexpr std::string_view kJournalAndSelf =
    "SELECT coalesce((SELECT max(seq) FROM peer_changes),0),"
    "coalesce((SELECT min(seq) FROM peer_changes),0),s.pruned_through,s.sync_progress,"
    "s.leader_since,s.key_rotated_at "
    "FROM peer_self s LEFT JOIN peer_cluster c ON true";

// A link is reachable when its last hello came within the fail-over time.
constexpr std::string_view kStatusLinks =
    "SELECT site_id,cursor,served_cursor,served_at,hello_at,"
    "coalesce(hello_at>now()-make_interval(secs=>$1),false),hello_error,hello_error_at,rtt_ms,"
    "remote_leader,remote_eligible,remote_state,remote_version,remote_head,pulled_at,caught_up,"
    "pull_error,applied,conflicts,last_conflict FROM peer_links";

constexpr std::string_view kDiagnosticLinks =
    "SELECT site_id,coalesce(hello_at>now()-make_interval(secs=>$1),false),"
    "greatest(0,remote_head-cursor),conflicts,hello_error,pull_error "
    "FROM peer_links ORDER BY site_id";

json::value optTime(const db::Result& rows, int row, int col) {
  std::optional<Time> t = rows.optTime(row, col);
  if (!t) return nullptr;
  return json::value(formatTime(*t));
}

json::object linkOf(const db::Result& rows, int i) {
  std::int64_t cursor = rows.int64(i, 1);
  std::int64_t remoteHead = rows.int64(i, 13);
  json::value rtt = nullptr;
  if (!rows.isNull(i, 8)) rtt = rows.int64(i, 8);
  return json::object{
      {"reachable", rows.boolean(i, 5)},
      {"hello_at", optTime(rows, i, 4)},
      {"hello_error", rows.text(i, 6)},
      {"hello_error_at", optTime(rows, i, 7)},
      {"rtt_ms", rtt},
      {"remote_leader", rows.text(i, 9)},
      {"remote_eligible", rows.boolean(i, 10)},
      {"remote_state", rows.text(i, 11)},
      {"remote_version", rows.text(i, 12)},
      {"cursor", cursor},
      {"remote_head", remoteHead},
      // A cursor ahead of the last head heard of is simply caught up.
      {"lag", std::max<std::int64_t>(0, remoteHead - cursor)},
      {"pulled_at", optTime(rows, i, 14)},
      {"caught_up", rows.boolean(i, 15)},
      {"pull_error", rows.text(i, 16)},
      {"applied", rows.int64(i, 17)},
      {"conflicts", rows.int64(i, 18)},
      {"last_conflict", rows.text(i, 19)},
      {"served_cursor", rows.int64(i, 2)},
      {"served_at", optTime(rows, i, 3)},
  };
}

}  // namespace

boost::json::value peeringStatus(PeerViewCache& peers, db::Pool& pool, const Config& config,
                                 const Context& ctx) {
  peers.invalidate();
  PeerView view = peers.current(ctx);
  json::object out{{"enabled", view.enabled},
                   {"public_url", config.PublicURL},
                   {"allow_http", config.PeerAllowHTTP},
                   {"version", config.Version}};
  if (!view.enabled) return out;

  auto conn = pool.acquire(ctx);
  auto self = conn->exec(ctx, kJournalAndSelf);
  if (self.empty()) {
    // Disabled between reading the view and this query.
    out["enabled"] = false;
    return out;
  }
  out["journal"] = json::object{{"head", self.int64(0, 0)},
                                {"oldest", self.int64(0, 1)},
                                {"pruned_through", self.int64(0, 2)}};
  out["leader_since"] = optTime(self, 0, 4);
  out["cluster"] = json::object{{"cluster_id", view.clusterId},
                                {"failover_seconds", view.failoverSeconds},
                                {"key_rotated_at", formatTime(self.time(0, 5))}};

  json::object me{{"site_id", ""}, {"name", ""}, {"url", ""}, {"priority", 0}};
  if (auto it = view.sites.find(view.siteId); it != view.sites.end()) {
    me = json::object{{"site_id", it->second.site_id},
                      {"name", it->second.name},
                      {"url", it->second.url},
                      {"priority", it->second.priority}};
  }
  me["state"] = view.state;
  me["eligible"] = view.eligible;
  me["manager_alive"] = view.managerAlive;
  me["sync_progress"] = self.text(0, 3);
  me["snapshot_from"] = view.snapshotFrom;
  out["self"] = std::move(me);
  out["leader"] = view.leader;

  auto links = conn->exec(ctx, kStatusLinks, view.failoverSeconds);
  json::array sites;
  for (const PeerSite& site : sortedSites(view)) {
    json::object entry{{"site_id", site.site_id},
                       {"name", site.name},
                       {"url", site.url},
                       {"priority", site.priority},
                       {"self", site.site_id == view.siteId},
                       {"leader", !view.leader.empty() && site.site_id == view.leader}};
    for (int i = 0; i < links.rows(); ++i) {
      if (links.view(i, 0) == site.site_id) {
        entry["link"] = linkOf(links, i);
        break;
      }
    }
    sites.push_back(std::move(entry));
  }
  out["sites"] = std::move(sites);
  return out;
}

boost::json::value peeringDiagnostics(PeerViewCache& peers, db::Pool& pool, const Context& ctx) {
  PeerView view = peers.current(ctx);
  if (!view.enabled) return json::object{{"enabled", false}};

  auto rows = pool.exec(ctx, kDiagnosticLinks, view.failoverSeconds);
  json::array links;
  std::int64_t unreachable = 0;
  for (int i = 0; i < rows.rows(); ++i) {
    // Links to sites that have since left the cluster are history.
    if (!view.sites.contains(rows.text(i, 0))) continue;
    bool reachable = rows.boolean(i, 1);
    if (!reachable) ++unreachable;
    links.push_back(json::object{{"site_id", rows.text(i, 0)},
                                 {"reachable", reachable},
                                 {"lag", rows.int64(i, 2)},
                                 {"conflicts", rows.int64(i, 3)},
                                 {"hello_error", rows.text(i, 4)},
                                 {"pull_error", rows.text(i, 5)}});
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
