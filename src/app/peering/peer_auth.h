#pragma once
// How a site proves cluster membership on a site-to-site request: its id in
// X-Ravenly-Peer-Site and the cluster key (current or previous) in
// X-Ravenly-Peer-Key. Failed attempts count against the client's address.
#include <string>

#include "app/identity/identity.h"
#include "app/peering/peer_view.h"
#include "http/message.h"

namespace ravenly {

inline constexpr const char* kMsgPeeringOff = "Пиринг не включён";
inline constexpr const char* kMsgNotMember = "Площадка не входит в кластер";
inline constexpr const char* kMsgWrongClusterKey = "Неверный ключ кластера";
inline constexpr const char* kMsgPeerRateLimited = "Слишком много попыток";

struct PeerCaller {
  std::string siteId;
  PeerView view;
};

class PeerAuth {
 public:
  PeerAuth(PeerViewCache& peers, Identity& identity) : peers_(peers), identity_(identity) {}

  // The calling member and the view it was checked against. Throws ApiError:
  // 404 while peering is off, 403 for an unknown site or this site's own id,
  // 401 for a missing or wrong key, 429 once the client has failed more than
  // 60 times in the current minute.
  PeerCaller authenticate(const http::Request& req);

 private:
  [[noreturn]] void refuse(const http::Request& req, int status, const char* message);

  PeerViewCache& peers_;
  Identity& identity_;
};

}  // namespace ravenly
