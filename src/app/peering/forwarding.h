#pragma once
// Clients may talk to any site of a cluster. Reads are answered from the
// local copy; API writes that reach a follower are sent on to the leader,
// and the follower relays the leader's answer once its own copy has caught
// up with the write (at most 3 seconds), so a client that reads from the
// same follower right after sees its own change. When the leader cannot be
// reached the follower handles the write itself and replication reconciles
// the two sides later.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/api/service.h"
#include "app/identity/identity.h"
#include "app/peering/peer_auth.h"
#include "app/peering/peer_client.h"
#include "app/peering/peer_view.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

inline constexpr std::string_view kSiteHeader = "X-Ravenly-Site";
inline constexpr std::string_view kPeerForwardedHeader = "X-Ravenly-Peer-Forwarded";
inline constexpr std::string_view kClientIpHeader = "X-Ravenly-Client-Ip";
inline constexpr std::string_view kPeerSeqHeader = "X-Ravenly-Peer-Seq";

inline constexpr const char* kMsgForwardTooLarge = "Запрос больше 1 MiB";
inline constexpr const char* kMsgLeaderInterrupted = "Площадка-лидер прервала ответ";
inline constexpr const char* kMsgSiteJoining =
    "Площадка подключается к кластеру и копирует данные. Попробуйте через минуту";

// The largest request body sent on to the leader; a follower buffers the
// body so that it can still serve the request itself. Intake bodies may be
// as large as the intake limit.
inline constexpr std::size_t kForwardBodyLimit = 1048576;
// The largest leader answer relayed; it is buffered because the replication
// wait has to happen before any byte reaches the client.
inline constexpr std::size_t kForwardAnswerLimit = 8388608;

class Forwarding final : public WriteForwarder {
 public:
  struct Timing {
    // The whole exchange with the leader.
    std::chrono::milliseconds forwardLimit{10000};
    // How long the answer waits for this site's copy to catch up.
    std::chrono::milliseconds replicationLimit{3000};
    std::chrono::milliseconds replicationPoll{100};
  };

  Forwarding(db::Pool& pool, const Config& config, const Clock& clock, PeerViewCache& peers,
             PeerClient& client, PeerAuth& auth, Timing timing);
  Forwarding(db::Pool& pool, const Config& config, const Clock& clock, PeerViewCache& peers,
             PeerClient& client, PeerAuth& auth)
      : Forwarding(pool, config, clock, peers, client, auth, Timing{}) {}

  http::RouteOptions plan(const http::Request& req, http::RouteOptions routed) override;
  bool route(http::Request& req, http::Response& res, const http::Handler& routeTable) override;

  // Sends the request to `leader` and relays its answer; false when the
  // leader could not be reached or a gateway refused, so that this site
  // serves the request itself.
  bool forward(http::Request& req, http::Response& res, const PeerView& view,
               const PeerSite& leader);

  // Waits until this site's pull cursor in `leaderId`'s journal reaches
  // `position`, polling; false when `limit` passes or `ctx` ends first.
  bool waitReplicated(const Context& ctx, const std::string& leaderId, std::int64_t position,
                      std::chrono::milliseconds limit);

 private:
  // The largest body of `req` that is sent on to the leader.
  std::size_t forwardLimit(const http::Request& req) const;
  // Serves a request a member forwarded: the route table, then the journal
  // head the answer covers.
  void serveForwarded(http::Request& req, http::Response& res, const http::Handler& routeTable);

  db::Pool& pool_;
  const Config& config_;
  const Clock& clock_;
  PeerViewCache& peers_;
  PeerClient& client_;
  PeerAuth& auth_;
  Timing timing_;
  // This site's own reverse proxies: the client passed on to the leader is
  // the one they name.
  TrustedProxies proxies_;
  // Whether the view the last API request saw kept writes on this site; for
  // plan(), which may not wait for the database. Until a first request has
  // read the view a write is planned as one that may be sent on.
  std::atomic<bool> writesStayLocal_{false};
};

}  // namespace ravenly
