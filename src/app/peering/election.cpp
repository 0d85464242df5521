#include "app/peering/election.h"

#include <algorithm>
#include <map>

#include "app/peering/journal.h"
#include "app/peering/peer_auth.h"
#include "app/peering/site_keys.h"
#include "core/log.h"
#include "core/text.h"

namespace ravenly {
namespace {

constexpr std::string_view kRenewLease =
    "UPDATE peer_self SET manager_owner=$1,manager_until=now()+interval '10 seconds' "
    "WHERE manager_owner=$1 OR manager_until IS NULL OR manager_until<now()";

constexpr std::string_view kReleaseLease =
    "UPDATE peer_self SET manager_until=NULL WHERE manager_owner=$1";

// reachable: a hello succeeded within the fail-over time; caught up: the
// last pull emptied the remote journal, and that pull is recent.
constexpr std::string_view kReadLinks =
    "SELECT site_id,coalesce(hello_at>now()-make_interval(secs=>$1),false) AS reachable,"
    "remote_eligible AS eligible,"
    "caught_up AND coalesce(pulled_at>now()-make_interval(secs=>$2),false) AS caught_up "
    "FROM peer_links";

constexpr std::string_view kStoreElection =
    "UPDATE peer_self SET eligible=$1,"
    "leader_since=CASE WHEN leader_site<>$2 THEN now() ELSE leader_since END,leader_site=$2";

constexpr std::string_view kHelloFailed =
    "INSERT INTO peer_links(site_id,hello_error,hello_error_at) VALUES($1,$2,now()) "
    "ON CONFLICT(site_id) DO UPDATE SET hello_error=excluded.hello_error,hello_error_at=now()";

// remote_head takes the reported head as it is (it may go down after a
// restore); only the pull raises it monotonically.
constexpr std::string_view kHelloSucceeded = R"sql(
INSERT INTO peer_links(site_id,hello_at,rtt_ms,remote_state,remote_eligible,remote_leader,remote_head,remote_version,hello_error)
VALUES($1,now(),$2,$3,$4,$5,$6,$7,'')
ON CONFLICT(site_id) DO UPDATE SET hello_at=now(),rtt_ms=excluded.rtt_ms,
  remote_state=excluded.remote_state,remote_eligible=excluded.remote_eligible,
  remote_leader=excluded.remote_leader,remote_head=excluded.remote_head,
  remote_version=excluded.remote_version,hello_error='')sql";

struct Link {
  std::string siteId;
  bool reachable = false;
  bool eligible = false;
  bool caughtUp = false;
};
BOOST_DESCRIBE_STRUCT(Link, (), (siteId, reachable, eligible, caughtUp))

struct HelloAnswer {
  std::string state;
  bool eligible = false;
  std::string leader;
  std::int64_t head = 0;
  std::string version;
  std::string key_hash;  // the member's own verifier
};
BOOST_DESCRIBE_STRUCT(HelloAnswer, (), (state, eligible, leader, head, version, key_hash))

}  // namespace

bool renewManagerLease(db::Pool& pool, const Context& ctx, std::string_view managerId) {
  try {
    return pool.exec(ctx, kRenewLease, managerId).affected() == 1;
  } catch (const std::exception&) {
    // Not holding the lease is the safe reading of a database failure: the
    // link tasks stop until the lease is held again.
    return false;
  }
}

void releaseManagerLease(db::Pool& pool, const Context& ctx, std::string_view managerId) {
  try {
    pool.exec(ctx, kReleaseLease, managerId);
  } catch (const std::exception& e) {
    log::error("peering lease release", {{"error", e.what()}});
  }
}

std::string chooseLeader(std::vector<PeerCandidate> candidates) {
  if (candidates.empty()) return "";
  auto best = std::min_element(candidates.begin(), candidates.end(),
                               [](const PeerCandidate& a, const PeerCandidate& b) {
                                 if (a.priority != b.priority) return a.priority < b.priority;
                                 return a.siteId < b.siteId;
                               });
  return best->siteId;
}

void electLeader(PeeringDeps& deps, const Context& ctx, std::chrono::nanoseconds uptime) {
  PeerView view = deps.peers.current(ctx);
  if (!view.enabled) return;
  const int failover = view.failoverSeconds;

  std::map<std::string, Link> links;
  for (const Link& link : deps.pool.exec(ctx, kReadLinks, failover, failover + 13).all<Link>()) {
    links[link.siteId] = link;
  }

  bool selfEligible = view.state == "active";
  std::vector<PeerCandidate> candidates;
  for (const auto& [siteId, site] : view.sites) {
    if (siteId == view.siteId) continue;
    Link link;
    if (auto it = links.find(siteId); it != links.end()) link = it->second;
    if (link.reachable && !link.caughtUp) selfEligible = false;
    if (link.reachable && link.eligible) candidates.push_back({siteId, site.priority});
  }
  if (selfEligible) {
    auto self = view.sites.find(view.siteId);
    candidates.push_back({view.siteId, self == view.sites.end() ? 0 : self->second.priority});
  }
  std::string best = chooseLeader(std::move(candidates));

  // A freshly started loop has not heard from anyone yet: it neither
  // promotes its own site nor replaces a known leader, and may only adopt
  // another site when it knows no leader at all.
  if (uptime < std::chrono::seconds(failover) && !best.empty() && best != view.leader &&
      (best == view.siteId || !view.leader.empty())) {
    best = view.leader;
  }
  if (best != view.leader) {
    log::warn("peering leader changed",
              {{"site", view.siteId}, {"from", view.leader}, {"to", best}});
  }
  deps.pool.exec(ctx, kStoreElection, selfEligible, best);
  deps.peers.invalidate();
}

void peerHello(PeeringDeps& deps, const Context& ctx, std::string_view siteId) {
  PeerView view = deps.peers.current(ctx);
  std::int64_t head = 0;
  try {
    head = journalAllocated(deps.pool, ctx);
  } catch (const std::exception&) {
    // Ignored on purpose: the hello still reports liveness, with head 0.
  }
  json::value body = json::object{{"state", view.state},
                                  {"eligible", view.eligible},
                                  {"leader", view.leader},
                                  {"head", head},
                                  {"version", deps.config.version}};
  auto started = std::chrono::steady_clock::now();
  HelloAnswer answer;
  std::string failure;
  try {
    answer = deps.client.callAs<HelloAnswer>(ctx.withTimeout(kHelloLimit), siteId, "POST",
                                             "/v1/peering/hello", &body);
  } catch (const std::exception& e) {
    if (ctx.done()) return;
    failure = e.what();
  }
  auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  try {
    if (!failure.empty()) {
      deps.pool.exec(ctx, kHelloFailed, siteId, clean(failure, 300));
    } else {
      deps.pool.exec(ctx, kHelloSucceeded, siteId, static_cast<long long>(rtt.count()),
                     answer.state, answer.eligible, answer.leader, answer.head,
                     clean(answer.version, 64));
    }
  } catch (const std::exception& e) {
    if (ctx.done()) return;
    log::error("peering hello state", {{"site", siteId}, {"error", e.what()}});
  }
  if (!failure.empty()) return;
  // A member whose verifier this site lacks (see site_keys): it stated its
  // own, at the address this site knows it by.
  auto member = view.sites.find(std::string(siteId));
  if (member != view.sites.end() && member->second.key_hash.empty() &&
      isPeerKeyVerifier(answer.key_hash)) {
    try {
      adoptVerifier(deps, ctx, siteId, answer.key_hash);
    } catch (const std::exception& e) {
      if (ctx.done()) return;
      log::error("peering hello state", {{"site", siteId}, {"error", e.what()}});
    }
  }
}

void peerHelloLoop(PeeringDeps& deps, const Context& ctx, std::string siteId) {
  while (!ctx.done()) {
    peerHello(deps, ctx, siteId);
    if (!ctx.sleepFor(kHelloInterval)) return;
  }
}

}  // namespace ravenly
