/*
 * Reports this site's view of the peering cluster, combining the cached view with the stored state
 * of its links. The view comes first because it decides whether links are read at all, supplies
 * the time limit for reachability and names the current members.
 */
#include "app/admin/peering_diagnostics.h"

#include <boost/json.hpp>

namespace ravenly {
namespace {

// A link is reachable when its last hello came within the fail-over time.
constexpr std::string_view kLinks = R"sql(
SELECT site_id, coalesce(hello_at > now() - make_interval(secs => $1), false),
       greatest(0, remote_head - cursor), conflicts, hello_error, pull_error
  FROM peer_links
 ORDER BY site_id)sql";

}  // namespace

boost::json::value peeringDiagnostics(PeerViewCache& peers, db::Pool& pool, const Context& ctx) {
  PeerView view = peers.current(ctx);
  // Returning here leaves the link table unread while peering is off.
  if (!view.Enabled) return boost::json::object{{"enabled", false}};

  // Columns are read by position below, so the SELECT order must not change alone. A link without
  // a hello reads as unreachable. Lag never goes below zero: head 120 and cursor 100 give 20, the
  // reverse gives 0.
  auto rows = pool.exec(ctx, kLinks, view.FailoverSeconds);
  boost::json::array links;
  std::int64_t unreachable = 0;
  for (int i = 0; i < rows.rows(); ++i) {
    // Links to sites that have since left the cluster are history.
    if (!view.Sites.contains(rows.text(i, 0))) continue;
    bool reachable = rows.boolean(i, 1);
    // Counted after the membership check, so departed sites do not raise the number.
    if (!reachable) ++unreachable;
    links.push_back(boost::json::object{{"site_id", rows.text(i, 0)},
                                        {"reachable", reachable},
                                        {"lag", rows.int64(i, 2)},
                                        {"conflicts", rows.int64(i, 3)},
                                        {"hello_error", rows.text(i, 4)},
                                        {"pull_error", rows.text(i, 5)}});
  }
  return boost::json::object{{"enabled", true},
                             {"site_id", view.SiteID},
                             {"state", view.State},
                             {"leader", view.Leader},
                             {"eligible", view.Eligible},
                             {"manager_alive", view.ManagerAlive},
                             {"is_leader", !view.Leader.empty() && view.Leader == view.SiteID},
                             {"sites", static_cast<std::int64_t>(view.Sites.size())},
                             {"unreachable_sites", unreachable},
                             {"links", std::move(links)}};
}

}  // namespace ravenly
