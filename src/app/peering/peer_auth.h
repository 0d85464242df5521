#pragma once
// How a site proves cluster membership on a site-to-site request: its id in
// X-Ravenly-Peer-Site and its own peer key in X-Ravenly-Peer-Key, checked
// against the verifiers of the member it names (current, or the one before
// its last rotation). A member whose verifier has not reached this site yet
// (a cluster in the middle of the switch from one shared key) may still use
// the cluster key. Failed attempts count against the client's address.
#include <string>
#include <string_view>

#include "app/identity/identity.h"
#include "app/peering/peer_view.h"
#include "http/message.h"

namespace ravenly {

inline constexpr const char* kMsgPeeringOff = "Пиринг не включён";
inline constexpr const char* kMsgNotMember = "Площадка не входит в кластер";
inline constexpr const char* kMsgWrongClusterKey = "Неверный ключ кластера";
inline constexpr const char* kMsgPeerRateLimited = "Слишком много попыток";

// The verifier of a peer key as peer_sites holds it: its lowercase hex
// SHA-256.
std::string peerKeyVerifier(std::string_view key);
// Whether `text` has the form of a verifier: 64 lowercase hex digits.
bool isPeerKeyVerifier(std::string_view text);

// Whether `key` proves that the caller is `member`: it matches the member's
// verifier or the one before it; or, only while the member's verifier is
// not known here, it is the cluster key (current or previous). Compared in
// constant time.
bool peerKeyAccepted(const PeerView& view, const PeerSite& member, std::string_view key);

struct PeerCaller {
  std::string siteId;
  PeerView view;
};

class PeerAuth {
 public:
  PeerAuth(PeerViewCache& peers, Identity& identity) : peers_(peers), identity_(identity) {}

  // The calling member and the view it was checked against. Throws ApiError:
  // 404 while peering is off, 403 for an unknown site or this site's own id,
  // 401 for a missing key or one that is not the named member's, 429 once
  // the client has failed more than 60 times in the current minute.
  PeerCaller authenticate(const http::Request& req);

 private:
  [[noreturn]] void refuse(const http::Request& req, int status, const char* message);

  PeerViewCache& peers_;
  Identity& identity_;
};

}  // namespace ravenly
