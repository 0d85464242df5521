#include "app/peering/join.h"

#include <algorithm>
#include <optional>

#include "app/peering/capture.h"
#include "app/peering/peer_auth.h"
#include "app/peering/peer_site.h"
#include "core/encoding.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "db/advisory_lock.h"
#include "db/locks.h"
#include "db/transaction.h"
#include "http/client.h"

namespace ravenly {
namespace {

constexpr const char* kMsgLifetime = "Срок действия: от 5 минут до 24 часов";
constexpr const char* kMsgEnableFirst = "Сначала включите пиринг на этой площадке";
constexpr const char* kMsgBadJoinToken = "Токен подключения повреждён. Скопируйте его целиком";
constexpr const char* kMsgBadBootstrap = "Неверный ключ первоначальной настройки";
constexpr const char* kMsgBadTokenURL = "В токене указан недопустимый адрес площадки";
constexpr const char* kMsgNotFresh =
    "Подключить к кластеру можно только новую установку без пользователей";
constexpr const char* kMsgSponsorRefused = "Площадка отклонила подключение: ";
constexpr const char* kMsgBadSponsorAnswer = "Некорректный ответ площадки";
constexpr const char* kMsgNotRegistered = "Площадка не зарегистрировала эту установку";
constexpr const char* kMsgNotAccepting =
    "Площадка не принимает подключения: пиринг не включён или идёт синхронизация";
constexpr const char* kMsgTokenSpent = "Токен подключения истёк или уже использован";
constexpr const char* kMsgAlreadyMember = "Площадка с таким ID или адресом уже есть в кластере";
constexpr const char* kMsgBadVerifier = "Некорректный хеш ключа площадки";

// The join request waits on the sponsor, which answers within this time or
// not at all; its answer is small.
constexpr auto kJoinCallLimit = std::chrono::seconds(15);
constexpr std::size_t kMaxJoinAnswerBytes = 1 << 20;
// Ids of timeline and audit rows of the site with block b start above b × 10^15.
constexpr std::int64_t kBlockSize = 1'000'000'000'000'000;

constexpr std::string_view kInsertToken =
    "INSERT INTO peer_join_tokens(token_hash,created_by,expires_at) VALUES($1,$2,$3)";
constexpr std::string_view kRedeem =
    "UPDATE peer_join_tokens SET used_at=now(),used_by_site=$1 "
    "WHERE token_hash=$2 AND used_at IS NULL AND expires_at>now() RETURNING true";
constexpr std::string_view kMemberExists =
    "SELECT EXISTS(SELECT 1 FROM peer_sites WHERE site_id=$1 OR url=$2)";
constexpr std::string_view kInsertJoiner =
    "INSERT INTO peer_sites(site_id,name,url,priority,seq_block,key_hash) "
    "SELECT $1,$2,$3,$4,coalesce(max(seq_block),0)+1,$5 FROM peer_sites";
constexpr std::string_view kAuditJoined =
    "INSERT INTO audit(workspace_id,user_id,action,target) "
    "SELECT id,NULL,'peering.site_joined',$1 FROM workspaces";
constexpr std::string_view kCluster =
    "SELECT cluster_id,key,previous_key,failover_seconds FROM peer_cluster";
constexpr std::string_view kMembers =
    "SELECT site_id,name,url,priority,seq_block,key_hash,previous_key_hash FROM peer_sites "
    "ORDER BY priority,site_id";

constexpr std::string_view kFreshness =
    "SELECT (SELECT count(*) FROM users) AS users,EXISTS(SELECT 1 FROM peer_self) AS peering";
constexpr std::string_view kInsertJoiningSelf =
    "INSERT INTO peer_self(site_id,state,snapshot_from,sync_progress,key) "
    "VALUES($1,'joining',$2,'Подготовка',$3)";
constexpr std::string_view kInsertCluster =
    "INSERT INTO peer_cluster(cluster_id,key,previous_key,failover_seconds) VALUES($1,$2,$3,$4)";
constexpr std::string_view kInsertMember =
    "INSERT INTO peer_sites(site_id,name,url,priority,seq_block,key_hash,previous_key_hash) "
    "VALUES($1,$2,$3,$4,$5,$6,$7)";
constexpr std::string_view kTimelineIntoBlock =
    "SELECT setval(pg_get_serial_sequence($1,'id'),"
    "greatest($2::bigint,(SELECT coalesce(max(id),1) FROM timeline)))";
constexpr std::string_view kAuditIntoBlock =
    "SELECT setval(pg_get_serial_sequence($1,'id'),"
    "greatest($2::bigint,(SELECT coalesce(max(id),1) FROM audit)))";

struct Freshness {
  std::int64_t users = 0;
  bool peering = false;  // peering was enabled here (or a join began)
};
BOOST_DESCRIBE_STRUCT(Freshness, (), (users, peering))

// The cluster as the sponsor tells a joining site about it.
struct ClusterRow {
  std::string clusterId;
  std::string key;
  std::string previousKey;
  int failoverSeconds = 0;
};
BOOST_DESCRIBE_STRUCT(ClusterRow, (), (clusterId, key, previousKey, failoverSeconds))

struct JoinTokenRequest {
  int expires_in_minutes = 0;
};
BOOST_DESCRIBE_STRUCT(JoinTokenRequest, (), (expires_in_minutes))

struct AcceptJoinRequest {
  std::string site_id;
  std::string name;
  std::string url;
  int priority = 0;
  std::string token;
  std::string version;
  // The verifier of the key the new site made for itself; '' from a site of
  // an earlier version, which can then prove itself only with the cluster
  // key while the cluster still has one.
  std::string key_hash;
};
BOOST_DESCRIBE_STRUCT(AcceptJoinRequest, (),
                      (site_id, name, url, priority, token, version, key_hash))

struct JoinClusterRequest {
  std::string site_id;
  std::string name;
  std::string url;
  int priority = 0;
  std::string bootstrap_token;
  std::string join_token;
};
BOOST_DESCRIBE_STRUCT(JoinClusterRequest, (),
                      (site_id, name, url, priority, bootstrap_token, join_token))

// No users and peering never enabled: nothing here would be lost or mixed
// into the cluster by joining.
bool isFresh(db::Executor& db) {
  auto fresh = db.exec(kFreshness).one<Freshness>();
  return fresh.users == 0 && !fresh.peering;
}

std::string errorMember(const std::string& body) {
  try {
    json::value parsed = json::parse(body);
    if (const auto* obj = parsed.if_object()) {
      if (const auto* error = json::findKey(*obj, "error"); error && error->is_string()) {
        return std::string(error->get_string());
      }
    }
  } catch (const std::exception&) {
    // Not JSON: the status alone describes the refusal.
  }
  return {};
}

}  // namespace

std::string formatJoinToken(const JoinToken& token) {
  return std::string(kJoinTokenPrefix) + base64URLEncode(json::serialize(json::encode(token)));
}

JoinToken parseJoinToken(std::string_view text) {
  text = trimSpace(text);
  if (!text.starts_with(kJoinTokenPrefix)) throw ApiError(400, kMsgBadJoinToken);
  auto decoded = base64URLDecode(text.substr(kJoinTokenPrefix.size()));
  if (!decoded) throw ApiError(400, kMsgBadJoinToken);
  JoinToken token;
  try {
    json::value parsed = json::parse(*decoded);
    if (!parsed.is_object() || !json::decodeInto(parsed, token)) {
      throw ApiError(400, kMsgBadJoinToken);
    }
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception&) {
    throw ApiError(400, kMsgBadJoinToken);
  }
  if (token.u.empty() || token.t.empty()) throw ApiError(400, kMsgBadJoinToken);
  return token;
}

void JoinRoutes::registerJoinTokens(ApiRoutes& routes) {
  routes.add("POST /v1/peering/join-tokens", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               createJoinToken(req, res, caller);
             });
}

void JoinRoutes::registerJoin(ApiRoutes& routes) {
  routes.add("POST /v1/peering/join",
             [this](http::Request& req, http::Response& res) { acceptJoin(req, res); });
  // Waits on the sponsor: kept off the database work pool.
  routes.add(
      "POST /v1/peering/join-cluster",
      [this](http::Request& req, http::Response& res) { joinCluster(req, res); },
      http::RouteOptions{.run = http::Execution::Network});
}

void JoinRoutes::createJoinToken(http::Request& req, http::Response& res, const Caller& caller) {
  JoinTokenRequest in;
  decode(req, in);
  if (in.expires_in_minutes == 0) in.expires_in_minutes = 60;
  if (in.expires_in_minutes < 5 || in.expires_in_minutes > 1440) {
    throw ApiError(400, kMsgLifetime);
  }
  PeerView view = peers_.current(req.ctx);
  auto self = view.sites.find(view.siteId);
  if (!view.enabled || view.state != "active" || self == view.sites.end()) {
    throw ApiError(409, kMsgEnableFirst);
  }
  std::string secret = newID("pj_");
  Time expires = clock_.now() + std::chrono::minutes(in.expires_in_minutes);
  {
    db::Autocommit db(pool_, req.ctx);
    // Only the digest is kept: the secret cannot be shown again.
    db.exec(kInsertToken, hash(secret), caller.userId, expires);
  }
  audit_.recordCommitted(req.ctx, caller, "peering.join_token_created", view.siteId);
  const std::string& url = self->second.url;
  respondJSON(res, 201,
              json::object{{"token", formatJoinToken(JoinToken{.u = url, .t = secret})},
                           {"expires_at", formatTime(expires)},
                           {"url", url}});
}

void JoinRoutes::acceptJoin(http::Request& req, http::Response& res) {
  AcceptJoinRequest in;
  decode(req, in);
  PeerSiteInput site{
      .site_id = in.site_id, .name = in.name, .url = in.url, .priority = in.priority};
  validSite(site, config_);
  if (!in.key_hash.empty() && !isPeerKeyVerifier(in.key_hash)) {
    throw ApiError(400, kMsgBadVerifier);
  }
  peers_.invalidate();
  PeerView view = peers_.current(req.ctx);
  if (!view.enabled || view.state != "active") throw ApiError(409, kMsgNotAccepting);

  JoinResponse answer;
  {
    db::Tx tx(pool_, req.ctx);
    // Joins at this site run one after the other, so block numbers stay unique.
    db::lockForTransaction(tx, db::kPeeringLock);
    if (tx.exec(kRedeem, site.site_id, hash(in.token)).empty()) throw ApiError(401, kMsgTokenSpent);
    // Refusing here rolls the redemption back: the secret stays usable.
    if (tx.exec(kMemberExists, site.site_id, site.url).boolean(0, 0)) {
      throw ApiError(409, kMsgAlreadyMember);
    }
    tx.exec(kInsertJoiner, site.site_id, site.name, site.url, site.priority, in.key_hash);
    tx.exec(kAuditJoined, site.site_id);
    std::optional<ClusterRow> cluster = tx.exec(kCluster).optionalOne<ClusterRow>();
    if (!cluster) throw ApiError(409, kMsgNotAccepting);
    answer = JoinResponse{.cluster_id = std::move(cluster->clusterId),
                          .key = std::move(cluster->key),
                          .previous_key = std::move(cluster->previousKey),
                          .failover_seconds = cluster->failoverSeconds,
                          .source_site = view.siteId,
                          .sites = tx.exec(kMembers).all<PeerSite>()};
    tx.commit();
  }
  peers_.invalidate();
  respond(res, 201, answer);
}

void JoinRoutes::joinCluster(http::Request& req, http::Response& res) {
  // The bootstrap token also sets the installation up: guessing it is
  // limited like guessing it at set-up.
  if (!identity_.allowRate(req, "setup", 20)) throw ApiError(429, kMsgRateLimited);
  JoinClusterRequest in;
  decode(req, in);
  {
    // Once the installation is in use every token gets the same answer, so
    // the answer says nothing about the token.
    db::Autocommit db(pool_, req.ctx);
    if (!isFresh(db)) throw ApiError(409, kMsgNotFresh);
  }
  const std::string& expected = config_.bootstrapToken;
  if (expected.empty() || !constantTimeEqual(in.bootstrap_token, expected)) {
    throw ApiError(403, kMsgBadBootstrap);
  }
  PeerSiteInput site{
      .site_id = in.site_id, .name = in.name, .url = in.url, .priority = in.priority};
  validSite(site, config_);
  JoinToken token = parseJoinToken(in.join_token);
  std::string sponsorURL;
  try {
    sponsorURL = canonicalPeerURL(token.u, config_.peerAllowHTTP);
  } catch (const PeerURLError&) {
    throw ApiError(400, kMsgBadTokenURL);
  }

  // This site's own peer key: only its verifier ever leaves the site.
  std::string key = newID("pk_");
  http::ClientRequest call;
  call.method = "POST";
  call.url = sponsorURL + "/v1/peering/join";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = json::serialize(json::object{{"token", token.t},
                                           {"site_id", site.site_id},
                                           {"name", site.name},
                                           {"url", site.url},
                                           {"priority", site.priority},
                                           {"version", config_.version},
                                           {"key_hash", peerKeyVerifier(key)}});
  call.maxBodyBytes = kMaxJoinAnswerBytes;
  // Once accepted, the sponsor has used the token; sending it again could
  // only be refused.
  call.repeatable = false;
  http::ClientResponse reply;
  try {
    reply = client_.http().send(req.ctx.withTimeout(kJoinCallLimit), call);
  } catch (const http::TransportError& e) {
    throw ApiError(502, "Площадка " + sponsorURL + " недоступна: " + e.what());
  }
  if (reply.status != 201) {
    std::string message = errorMember(reply.body);
    if (message.empty()) message = "HTTP " + std::to_string(reply.status);
    throw ApiError(502, kMsgSponsorRefused + message);
  }
  JoinResponse joined;
  bool decoded = false;
  if (!reply.truncated) {
    try {
      decoded = json::decodeInto(json::parse(reply.body), joined);
    } catch (const std::exception&) {
    }
  }
  auto member = [&](std::string_view id) {
    return std::find_if(joined.sites.begin(), joined.sites.end(),
                        [&](const PeerSite& s) { return s.site_id == id; });
  };
  // This site must be able to prove the sponsor's answers come from a
  // member: by its verifier, or by the cluster key of a cluster still
  // switching to keys of their own.
  if (!decoded || joined.source_site.empty() ||
      (joined.key.empty() && (member(joined.source_site) == joined.sites.end() ||
                              member(joined.source_site)->key_hash.empty()))) {
    throw ApiError(502, kMsgBadSponsorAnswer);
  }
  auto me = member(site.site_id);
  if (me == joined.sites.end() || me->seq_block <= 0) throw ApiError(502, kMsgNotRegistered);
  // This site's verifier is its own to state, whatever the sponsor stored.
  me->key_hash = peerKeyVerifier(key);
  me->previous_key_hash.clear();
  std::int64_t floor = static_cast<std::int64_t>(me->seq_block) * kBlockSize;

  {
    db::Tx tx(pool_, req.ctx);
    // Two joins (or a join and an enable) at once: only the first one finds
    // the installation still fresh.
    db::lockForTransaction(tx, db::kPeeringLock);
    if (!isFresh(tx)) throw ApiError(409, kMsgNotFresh);
    // The rows written by the join carry version 0 from the sponsor and no
    // journal entries, so any real version that arrives later wins over them.
    captureAsCopyFrom(tx, joined.source_site);
    tx.exec(kInsertJoiningSelf, site.site_id, joined.source_site, key);
    tx.exec(kInsertCluster, joined.cluster_id, joined.key, joined.previous_key,
            joined.failover_seconds);
    for (const PeerSite& m : joined.sites) {
      tx.exec(kInsertMember, m.site_id, m.name, m.url, m.priority, m.seq_block, m.key_hash,
              m.previous_key_hash);
    }
    tx.exec(kTimelineIntoBlock, "timeline", floor);
    tx.exec(kAuditIntoBlock, "audit", floor);
    tx.commit();
  }
  peers_.invalidate();
  respondJSON(
      res, 202,
      json::object{
          {"state", "joining"}, {"source_site", joined.source_site}, {"site_id", site.site_id}});
}

}  // namespace ravenly
