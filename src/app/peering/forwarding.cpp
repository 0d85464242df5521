#include "app/peering/forwarding.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "app/api/frame.h"
#include "app/identity/identity.h"
#include "app/peering/journal.h"
#include "app/peering/peer_site.h"
#include "app/peering/pull.h"
#include "core/log.h"
#include "core/text.h"

namespace ravenly {
namespace {

// Fields that describe one connection, not the request: never copied in
// either direction. Expect is answered by the server that read the body
// already, so it is not passed on either.
constexpr std::array<std::string_view, 11> kHopByHop = {"Connection",
                                                        "Keep-Alive",
                                                        "Proxy-Authenticate",
                                                        "Proxy-Authorization",
                                                        "Te",
                                                        "Trailer",
                                                        "Transfer-Encoding",
                                                        "Upgrade",
                                                        "Content-Length",
                                                        "Host",
                                                        "Expect"};

constexpr std::string_view kRavenlyPrefix = "X-Ravenly-";

bool hopByHop(std::string_view name) {
  for (std::string_view field : kHopByHop) {
    if (equalFoldASCII(name, field)) return true;
  }
  return false;
}

bool ravenlyHeader(std::string_view name) {
  return name.size() >= kRavenlyPrefix.size() &&
         equalFoldASCII(name.substr(0, kRavenlyPrefix.size()), kRavenlyPrefix);
}

bool apiPath(std::string_view path) { return path.starts_with("/v1/"); }
bool peeringPath(std::string_view path) { return path.starts_with("/v1/peering"); }
// Monitoring tools post whole notifications, which may be far larger than
// any other API body.
bool intakePath(std::string_view path) {
  return path == "/v1/events" || path.starts_with("/v1/integrations/");
}

bool readMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// The member writes go to: known, not this site, and still a member.
const PeerSite* writeLeader(const PeerView& view) {
  if (view.leader.empty() || view.leader == view.siteId) return nullptr;
  auto site = view.sites.find(view.leader);
  return site == view.sites.end() ? nullptr : &site->second;
}

bool sendsWritesOn(const PeerView& view) {
  return view.enabled && view.state != "joining" && writeLeader(view) != nullptr;
}

// The client address a member passed on, as a remote address with port 0;
// nothing when the text is not an IP address.
std::optional<std::string> forwardedClient(std::string_view text) {
  std::string address(text);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return address + ":0";
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return "[" + address + "]:0";
  return std::nullopt;
}

// Path and query as received; an absolute-form target keeps only those.
std::string pathAndQuery(const http::Request& req) {
  std::string_view target = req.target;
  if (!target.starts_with('/')) {
    auto scheme = target.find("//");
    auto slash = scheme == std::string_view::npos ? target.find('/') : target.find('/', scheme + 2);
    if (slash == std::string_view::npos) return "/";
    target = target.substr(slash);
  }
  return std::string(target);
}

std::optional<std::int64_t> positiveDecimal(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

void answerError(http::Response& res, int status, std::string_view message) {
  respondJSON(res, status, json::object{{"error", message}});
}

}  // namespace

Forwarding::Forwarding(db::Pool& pool, const Config& config, const Clock& clock,
                       PeerViewCache& peers, PeerClient& client, PeerAuth& auth, Timing timing)
    : pool_(pool),
      config_(config),
      clock_(clock),
      peers_(peers),
      client_(client),
      auth_(auth),
      timing_(timing),
      proxies_(TrustedProxies::parse(config.trustedProxies)) {}

http::RouteOptions Forwarding::plan(const http::Request& req, http::RouteOptions routed) {
  if (!apiPath(req.path) || peeringPath(req.path)) return routed;
  if (!req.header(kPeerForwardedHeader).empty()) {
    // The member is authenticated against the database before the route runs.
    if (routed.run == http::Execution::Inline) routed.run = http::Execution::Database;
    return routed;
  }
  if (readMethod(req.method) || writesStayLocal_.load()) return routed;
  // Waiting for the leader and then for replication must not hold a thread
  // meant for database work; one byte over the limit tells a body that is
  // too large from one that fits exactly.
  routed.run = http::Execution::Network;
  routed.bodyLimit = forwardLimit(req) + 1;
  return routed;
}

std::size_t Forwarding::forwardLimit(const http::Request& req) const {
  if (!intakePath(req.path)) return kForwardBodyLimit;
  return std::max(kForwardBodyLimit, static_cast<std::size_t>(config_.intakeMaxBody));
}

bool Forwarding::route(http::Request& req, http::Response& res, const http::Handler& routeTable) {
  // Static files and everything outside the API are always local, and so
  // are the peer endpoints and peering administration.
  if (!apiPath(req.path) || peeringPath(req.path)) return false;
  // A request served on an I/O thread (a static answer, an unknown path)
  // must not wait for the database: it takes the view as last read, and is
  // never sent on.
  PeerView view = req.inlined ? peers_.peek() : peers_.current(req.ctx);
  if (!req.inlined) writesStayLocal_.store(!sendsWritesOn(view));
  if (!view.enabled) return false;
  res.headers.set(kSiteHeader, view.siteId);

  if (!req.header(kPeerForwardedHeader).empty()) {
    serveForwarded(req, res, routeTable);
    return true;
  }
  if (view.state == "joining" && req.path != "/v1/status") {
    answerError(res, 503, kMsgSiteJoining);
    return true;
  }
  if (readMethod(req.method) || req.inlined) return false;
  const PeerSite* leader = writeLeader(view);
  if (!leader) return false;  // this site leads, or no leader is known
  return forward(req, res, view, *leader);
}

void Forwarding::serveForwarded(http::Request& req, http::Response& res,
                                const http::Handler& routeTable) {
  PeerCaller member;
  try {
    member = auth_.authenticate(req);
  } catch (const ApiError& e) {
    // Its own status, not the refusal's: the follower must tell a refused
    // member from an answer of the route.
    answerError(res, 421, e.message);
    return;
  }
  // The client addressed the member, so a browser's Origin names the
  // member: same-origin checks compare it with the member's address, not
  // with this site's (a sign-in through a follower is not cross-site).
  if (auto site = member.view.sites.find(member.siteId); site != member.view.sites.end()) {
    std::string_view url = site->second.url;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
      std::string_view authority = url.substr(scheme + 3);
      authority = authority.substr(0, authority.find('/'));
      if (!authority.empty()) req.headers.set("Host", authority);
    }
  }
  // Rate limits and audit rows see the client that contacted the member.
  if (auto client = forwardedClient(req.header(kClientIpHeader))) req.remoteAddr = *client;
  // A forwarded request is never forwarded again, whatever this site thinks
  // of the leader.
  routeTable(req, res);
  if (res.pending || res.upgrade) return;
  // Handlers answer after committing, so the head read now covers the
  // journal entries of this write.
  try {
    res.headers.set(kPeerSeqHeader, std::to_string(journalAllocated(pool_, req.ctx)));
  } catch (const std::exception&) {
    // Without a position the follower relays the answer at once.
  }
}

bool Forwarding::forward(http::Request& req, http::Response& res, const PeerView& view,
                         const PeerSite& leader) {
  if (req.bodyTooLarge || req.body.size() > forwardLimit(req)) {
    // Intake refuses an oversized body itself, in the senders' terms.
    if (intakePath(req.path)) return false;
    answerError(res, 413, kMsgForwardTooLarge);
    return true;
  }

  http::ClientRequest out;
  out.method = req.method;
  try {
    out.url = canonicalPeerURL(leader.url, config_.peerAllowHTTP) + pathAndQuery(req);
  } catch (const PeerURLError& e) {
    log::warn("peering forward failed, handling locally",
              {{"leader", leader.site_id}, {"path", req.path}, {"error", e.what()}});
    return false;
  }
  for (const auto& [name, value] : req.headers.fields()) {
    if (hopByHop(name) || ravenlyHeader(name)) continue;
    out.headers.emplace_back(name, value);
  }
  out.headers.emplace_back(kPeerForwardedHeader, "1");
  out.headers.emplace_back(kPeerSiteHeader, view.siteId);
  out.headers.emplace_back(kClientIpHeader, clientHost(req, proxies_));
  // The body is kept in the request too, so this site can still serve it.
  out.body = req.body;
  out.maxBodyBytes = kForwardAnswerLimit;

  std::vector<std::string> keys = client_.credentials(view, leader.site_id);
  if (keys.empty()) keys.emplace_back();
  Context exchange = req.ctx.withTimeout(timing_.forwardLimit);
  http::ClientResponse answer;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    http::ClientRequest attempt = out;
    attempt.headers.emplace_back(kPeerKeyHeader, keys[i]);
    try {
      answer = client_.http().send(exchange, attempt);
    } catch (const http::InterruptedAnswer& e) {
      // The leader has begun its answer, so it has run the write: serving it
      // here as well would run it twice.
      log::warn("peering forward interrupted",
                {{"leader", leader.site_id}, {"path", req.path}, {"error", e.what()}});
      answerError(res, 502, kMsgLeaderInterrupted);
      return true;
    } catch (const http::TransportError& e) {
      log::warn("peering forward failed, handling locally",
                {{"leader", leader.site_id}, {"path", req.path}, {"error", e.what()}});
      return false;
    }
    // The leader refused this site before serving anything, typically a key
    // rotated a moment ago whose verifier it has not pulled yet: the next key.
    if (answer.status == 421 && i + 1 < keys.size()) continue;
    if (answer.status != 421) client_.accepted(view, leader.site_id, keys[i]);
    break;
  }
  if (answer.status == 421 || answer.status == 502 || answer.status == 504) {
    log::warn("peering forward rejected by gateway, handling locally",
              {{"leader", leader.site_id}, {"status", answer.status}});
    return false;
  }

  if (auto position = positiveDecimal(answer.header(kPeerSeqHeader))) {
    // After the limit the answer goes out anyway; the client may then read
    // an older copy for a moment.
    waitReplicated(req.ctx, leader.site_id, *position, timing_.replicationLimit);
  }

  std::string site = answer.header(kSiteHeader);
  std::set<std::string> replaced;
  for (const auto& [name, value] : answer.headers) {
    if (hopByHop(name) || equalFoldASCII(name, kPeerSeqHeader) ||
        equalFoldASCII(name, kSiteHeader)) {
      continue;
    }
    // The leader's fields replace this site's (security headers, content
    // type); repeated fields such as Set-Cookie all pass.
    if (replaced.insert(toLowerASCII(name)).second) res.headers.remove(name);
    res.headers.add(name, value);
  }
  res.headers.set(kSiteHeader, site.empty() ? leader.site_id : site);
  res.write(answer.status, "", std::move(answer.body));
  return true;
}

bool Forwarding::waitReplicated(const Context& ctx, const std::string& leaderId,
                                std::int64_t position, std::chrono::milliseconds limit) {
  Clock::Steady deadline = clock_.steadyNow() + limit;
  while (true) {
    try {
      if (readPullCursor(pool_, ctx, leaderId) >= position) return true;
    } catch (const std::exception&) {
      // A failed read is tried again at the next poll, like a cursor that
      // has not moved yet.
    }
    if (clock_.steadyNow() >= deadline) return false;
    if (!clock_.sleepFor(ctx, timing_.replicationPoll)) return false;
  }
}

}  // namespace ravenly
