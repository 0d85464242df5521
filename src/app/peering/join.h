#pragma once
// Joining a cluster: POST /v1/peering/join-tokens issues a one-time token on
// an active member (the sponsor), POST /v1/peering/join-cluster on a fresh
// installation presents it to the sponsor, and POST /v1/peering/join on the
// sponsor redeems it, registers the new site with its own id block and the
// verifier of the key it made for itself, and answers with what the new
// site needs to take part: the members with their verifiers (and, while the
// cluster is still switching from one shared key, that key). The operator,
// copying the token by hand, is the only channel of trust between the two.
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/frame.h"
#include "app/audit/audit_log.h"
#include "app/identity/identity.h"
#include "app/peering/peer_client.h"
#include "app/peering/peer_view.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/pool.h"

namespace ravenly {

inline constexpr std::string_view kJoinTokenPrefix = "ravenly-join:";

// What a join token carries; its JSON members are `u` and `t`, in that order.
struct JoinToken {
  std::string u;  // the sponsor's URL
  std::string t;  // the one-time secret
};
BOOST_DESCRIBE_STRUCT(JoinToken, (), (u, t))

// The sponsor's answer to an accepted join. `key` and `previous_key` are the
// cluster key of a cluster still switching to keys of their own ('' once it
// has); `sites` carries every member's verifiers.
struct JoinResponse {
  std::string cluster_id;
  std::string key;
  std::string previous_key;
  int failover_seconds = 0;
  std::string source_site;      // the sponsor's site id
  std::vector<PeerSite> sites;  // every member, the new one included
};
BOOST_DESCRIBE_STRUCT(JoinResponse, (),
                      (cluster_id, key, previous_key, failover_seconds, source_site, sites))

// "ravenly-join:" followed by the unpadded URL-safe Base64 of the token's JSON.
std::string formatJoinToken(const JoinToken& token);

// The token from its text (surrounding white space ignored). Throws ApiError
// 400 unless the text has the prefix, both decodings succeed and neither
// member is empty.
JoinToken parseJoinToken(std::string_view text);

class JoinRoutes {
 public:
  JoinRoutes(db::Pool& pool, const Config& config, const Clock& clock, AuditLog& audit,
             Identity& identity, PeerViewCache& peers, PeerClient& client)
      : pool_(pool),
        config_(config),
        clock_(clock),
        audit_(audit),
        identity_(identity),
        peers_(peers),
        client_(client) {}

  // POST /v1/peering/join-tokens (administrators).
  void registerJoinTokens(ApiRoutes& routes);
  // POST /v1/peering/join and /v1/peering/join-cluster (each checks its own
  // credential).
  void registerJoin(ApiRoutes& routes);

 private:
  void createJoinToken(http::Request& req, http::Response& res, const Caller& caller);
  void acceptJoin(http::Request& req, http::Response& res);
  void joinCluster(http::Request& req, http::Response& res);

  db::Pool& pool_;
  const Config& config_;
  const Clock& clock_;
  AuditLog& audit_;
  Identity& identity_;
  PeerViewCache& peers_;
  PeerClient& client_;
};

}  // namespace ravenly
