#pragma once
// Outgoing site-to-site requests: the one HTTP client every peer call uses
// (joining and forwarding included), and `call`, which addresses a member by
// its id, proves membership with this site's own peer key and reads the JSON
// answer.
//
// A member that refuses the key (401) is asked again with the next one this
// site holds: the key before its last rotation (a member that has not
// pulled the new verifier yet) and, in a cluster still switching from one
// shared key, the cluster key (a member that does not know this site's
// verifier yet). A member that last took only the cluster key is offered
// that first, so a cluster in the middle of the switch costs no refused
// attempt per request.
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/peering/peer_view.h"
#include "core/config.h"
#include "core/context.h"
#include "core/json.h"
#include "http/client.h"

namespace ravenly {

inline constexpr std::string_view kPeerSiteHeader = "X-Ravenly-Peer-Site";
inline constexpr std::string_view kPeerKeyHeader = "X-Ravenly-Peer-Key";

// A peer answered with a status other than 200. `message` is the `error`
// member of its JSON answer ('' when absent); the text is "HTTP <status>:
// <message>".
struct PeerHTTPError : std::runtime_error {
  PeerHTTPError(int status, std::string message);
  int status;
  std::string message;
};

// Any other failure of a peer call: the site is not a member, its URL is not
// acceptable, or the answer is not what was asked for. Transport failures
// are http::TransportError.
struct PeerCallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PeerClient {
 public:
  PeerClient(const Config& config, PeerViewCache& peers);
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // Settings of the peer HTTP client: no proxy, TLS handshake within 5
  // seconds, headers within 40, the whole request within 90, no redirects
  // followed, at most 64 MiB of answer.
  static http::ClientOptions options();

  // Sends `method` `pathAndQuery` to member `siteId` with this site's id and
  // the current cluster key, `body` as JSON when given. Answers the decoded
  // JSON of a 200 answer. Throws PeerHTTPError for any other status,
  // http::TransportError without an answer, PeerCallError otherwise. The
  // caller sets the time limit through `ctx`.
  json::value call(const Context& ctx, std::string_view siteId, std::string_view method,
                   std::string_view pathAndQuery, const json::value* body = nullptr);

  // `call` decoding the answer into a described record; a body that does
  // not fit is a PeerCallError.
  template <class T>
  T callAs(const Context& ctx, std::string_view siteId, std::string_view method,
           std::string_view pathAndQuery, const json::value* body = nullptr) {
    json::value answer = call(ctx, siteId, method, pathAndQuery, body);
    T out{};
    if (!json::decodeInto(answer, out))
      throw PeerCallError("malformed answer from " + std::string(siteId));
    return out;
  }

  // The underlying client, for the join request and forwarded writes.
  http::Client& http() { return client_; }

  // The keys to offer `siteId`, in order (see above); empty when this site
  // holds none.
  std::vector<std::string> credentials(const PeerView& view, std::string_view siteId) const;
  // Records that `siteId` took `key`.
  void accepted(const PeerView& view, std::string_view siteId, std::string_view key);

 private:
  const Config& config_;
  PeerViewCache& peers_;
  http::Client client_;
  mutable std::mutex mutex_;  // guards clusterKeyFirst_
  // Members that last took only the cluster key.
  std::set<std::string, std::less<>> clusterKeyFirst_;
};

}  // namespace ravenly
