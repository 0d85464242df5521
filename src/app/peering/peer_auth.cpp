#include "app/peering/peer_auth.h"

#include "app/api/errors.h"
#include "app/peering/peer_client.h"
#include "core/ids.h"

namespace ravenly {

std::string peerKeyVerifier(std::string_view key) { return hash(key); }

bool isPeerKeyVerifier(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool peerKeyAccepted(const PeerView& view, const PeerSite& member, std::string_view key) {
  if (key.empty()) return false;
  if (!member.key_hash.empty()) {
    std::string verifier = peerKeyVerifier(key);
    return constantTimeEqual(verifier, member.key_hash) ||
           (!member.previous_key_hash.empty() &&
            constantTimeEqual(verifier, member.previous_key_hash));
  }
  // Only a member this site knows no verifier of yet, so the cluster key
  // never stands in for a member whose own key can be checked.
  return (!view.clusterKey.empty() && constantTimeEqual(key, view.clusterKey)) ||
         (!view.previousClusterKey.empty() && constantTimeEqual(key, view.previousClusterKey));
}

void PeerAuth::refuse(const http::Request& req, int status, const char* message) {
  if (!identity_.allowRate(req, "peer", 60)) throw ApiError(429, kMsgPeerRateLimited);
  throw ApiError(status, message);
}

PeerCaller PeerAuth::authenticate(const http::Request& req) {
  PeerView view = peers_.current(req.ctx);
  if (!view.enabled) throw ApiError(404, kMsgPeeringOff);

  std::string site(req.headers.get(kPeerSiteHeader));
  if (!site.empty() && !view.sites.contains(site)) {
    // A site that joined a moment ago is recognised on its first request.
    peers_.invalidate();
    view = peers_.current(req.ctx);
    if (!view.enabled) throw ApiError(404, kMsgPeeringOff);
  }
  auto member = view.sites.find(site);
  if (member == view.sites.end() || site == view.siteId) refuse(req, 403, kMsgNotMember);
  if (!peerKeyAccepted(view, member->second, req.headers.get(kPeerKeyHeader))) {
    refuse(req, 401, kMsgWrongClusterKey);
  }
  return PeerCaller{.siteId = std::move(site), .view = std::move(view)};
}

}  // namespace ravenly
