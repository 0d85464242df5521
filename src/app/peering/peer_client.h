#pragma once
// Outgoing site-to-site requests: the one HTTP client every peer call uses
// (joining and forwarding included), and `call`, which addresses a member by
// its id, proves membership with the cluster key and reads the JSON answer.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

 private:
  const Config& config_;
  PeerViewCache& peers_;
  http::Client client_;
};

}  // namespace ravenly
