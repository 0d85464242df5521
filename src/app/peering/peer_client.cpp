/*
 * Sends a JSON request to a cluster member and turns the answer into a JSON value or an exception.
 * A call works from one PeerView taken at its start, which supplies the member's URL, this site's
 * id and the keys to offer. credentials puts those keys in order, the send loop moves to the next
 * one on a 401, and accepted updates clusterKeyFirst_ from the key last sent, which changes the
 * order for the next call. That set is shared between calls and guarded by mutex_, which is not
 * held while a request is in flight.
 */
#include "app/peering/peer_client.h"

#include <algorithm>

#include "app/peering/peer_site.h"

namespace ravenly {
namespace {

// An answer larger than this is not a journal page or a snapshot page any
// member would send; it is cut and fails to decode.
constexpr std::size_t kMaxAnswerBytes = 64u << 20;

std::string httpErrorText(int status, const std::string& message) {
  return "HTTP " + std::to_string(status) + ": " + message;
}

}  // namespace

// The base class is initialised before the members, so the text is built while the parameter still
// holds the message; only then is it moved into the field.
PeerHTTPError::PeerHTTPError(int status, std::string message)
    : std::runtime_error(httpErrorText(status, message)),
      status(status),
      message(std::move(message)) {}

PeerClient::PeerClient(const Config& config, PeerViewCache& peers)
    : config_(config), peers_(peers), client_(options()) {}

http::ClientOptions PeerClient::options() {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(90);
  options.connectTimeout = std::chrono::seconds(5);
  options.responseHeaderTimeout = std::chrono::seconds(40);
  options.followRedirects = false;
  options.environmentProxy = false;
  options.maxBodyBytes = kMaxAnswerBytes;
  // A hello every 2 seconds and a long poll per member: keep a few
  // connections per member alive.
  options.maxIdlePerHost = 4;
  return options;
}

std::vector<std::string> PeerClient::credentials(const PeerView& view,
                                                 std::string_view siteId) const {
  std::vector<std::string> keys;
  // Empty keys are skipped, and so are repeats, since offering a refused key again would only cost
  // another request.
  for (const std::string* key : {&view.key, &view.previousKey, &view.clusterKey}) {
    if (!key->empty() && std::find(keys.begin(), keys.end(), *key) == keys.end()) {
      keys.push_back(*key);
    }
  }
  std::lock_guard lock(mutex_);
  if (!view.clusterKey.empty() && clusterKeyFirst_.contains(siteId)) {
    // The search cannot miss, because the loop above put every non-empty cluster key in the list.
    // The rotation keeps the other keys in order: own, previous, cluster becomes cluster, own,
    // previous.
    auto clusterKey = std::find(keys.begin(), keys.end(), view.clusterKey);
    std::rotate(keys.begin(), clusterKey, clusterKey + 1);
  }
  return keys;
}

void PeerClient::accepted(const PeerView& view, std::string_view siteId, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto known = clusterKeyFirst_.find(siteId);
  // Without the emptiness test, the empty key sent by a site that holds none would match an unset
  // cluster key.
  bool clusterKey = !view.clusterKey.empty() && key == view.clusterKey;
  if (clusterKey && known == clusterKeyFirst_.end()) clusterKeyFirst_.emplace(siteId);
  if (!clusterKey && known != clusterKeyFirst_.end()) clusterKeyFirst_.erase(known);
}

json::value PeerClient::call(const Context& ctx, std::string_view siteId, std::string_view method,
                             std::string_view pathAndQuery, const json::value* body) {
  PeerView view = peers_.current(ctx);
  auto site = view.sites.find(std::string(siteId));
  if (site == view.sites.end()) throw PeerCallError("site is not a cluster member");
  std::string base;
  try {
    base = canonicalPeerURL(site->second.url, config_.peerAllowHTTP);
  } catch (const PeerURLError& e) {
    throw PeerCallError(e.what());
  }

  http::ClientRequest request;
  request.method = std::string(method);
  request.url = base + std::string(pathAndQuery);
  if (body) request.body = json::serialize(*body);
  request.maxBodyBytes = kMaxAnswerBytes;

  std::vector<std::string> keys = credentials(view, siteId);
  // Without any key the member's refusal is the answer.
  if (keys.empty()) keys.emplace_back();
  http::ClientResponse answer;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    request.headers = {{"Content-Type", "application/json"},
                       {std::string(kPeerSiteHeader), view.siteId},
                       {std::string(kPeerKeyHeader), keys[i]}};
    // A refused request was not acted on, so sending it again is safe.
    answer = client_.send(ctx, request);
    // With three keys, a 401 to the first or second moves on; a 401 to the third leaves the loop
    // and is thrown below as PeerHTTPError.
    if (answer.status == 401 && i + 1 < keys.size()) continue;
    if (answer.status != 401) accepted(view, siteId, keys[i]);
    break;
  }
  if (answer.status != 200) {
    std::string message;
    try {
      json::value parsed = json::parse(answer.body);
      if (const auto* obj = parsed.if_object()) {
        if (const auto* error = json::findKey(*obj, "error"); error && error->is_string()) {
          message = std::string(error->get_string());
        }
      }
    } catch (const std::exception&) {
      // An answer that is not JSON still reports its status.
    }
    throw PeerHTTPError(answer.status, std::move(message));
  }
  // Tested before parsing, so that a cut answer is reported by its size and not as malformed JSON.
  if (answer.truncated)
    throw PeerCallError("answer from " + std::string(siteId) + " exceeds 64 MiB");
  try {
    return json::parse(answer.body);
  } catch (const std::exception& e) {
    throw PeerCallError("malformed answer from " + std::string(siteId) + ": " + e.what());
  }
}

}  // namespace ravenly
