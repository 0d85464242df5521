#include "app/peering/peer_auth.h"

#include "app/api/errors.h"
#include "app/peering/peer_client.h"
#include "core/ids.h"

namespace ravenly {

void PeerAuth::refuse(const http::Request& req, int status, const char* message) {
  if (!identity_.allowRate(req, "peer", 60)) throw ApiError(429, kMsgPeerRateLimited);
  throw ApiError(status, message);
}

PeerCaller PeerAuth::authenticate(const http::Request& req) {
  PeerView view = peers_.current(req.ctx);
  if (!view.Enabled) throw ApiError(404, kMsgPeeringOff);

  std::string site(req.headers.get(kPeerSiteHeader));
  if (!site.empty() && !view.Sites.contains(site)) {
    // A site that joined a moment ago is recognised on its first request.
    peers_.invalidate();
    view = peers_.current(req.ctx);
    if (!view.Enabled) throw ApiError(404, kMsgPeeringOff);
  }
  if (!view.Sites.contains(site) || site == view.SiteID) refuse(req, 403, kMsgNotMember);

  std::string_view key = req.headers.get(kPeerKeyHeader);
  bool accepted =
      !key.empty() && (constantTimeEqual(key, view.Key) ||
                       (!view.PreviousKey.empty() && constantTimeEqual(key, view.PreviousKey)));
  if (!accepted) refuse(req, 401, kMsgWrongClusterKey);
  return PeerCaller{.siteId = std::move(site), .view = std::move(view)};
}

}  // namespace ravenly
