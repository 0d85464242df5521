/*
 * Loads a service account's credentials from a JSON file and trades signed assertions for OAuth
 * access tokens. loadServiceAccount checks the document field by field and returns an account,
 * which ServiceAccountTokens then owns. Its token() answers from the cache while the stored token
 * has enough time left; otherwise it signs a JWT with the account's key, posts it to the token URI
 * and stores the result for the next caller.
 */
#include "app/senders/service_account.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/text.h"
#include "core/time.h"

namespace ravenly {
namespace {

// Used twice: as the span between `iat` and `exp` in the assertion, and as the token's assumed
// lifetime when the answer gives no positive integer `expires_in`.
constexpr auto kAssertionLifetime = std::chrono::seconds(3600);
// A token is renewed this long before it runs out, so a push never leaves
// with one that expires on the way.
constexpr auto kRenewBefore = std::chrono::seconds(10);
constexpr std::size_t kMaxTokenAnswerBytes = 1 << 20;
constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// A missing key gives an empty string, so the caller decides whether the field is required; a
// value of another type, null included, throws. The message names the key but not its value.
std::string stringField(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  if (!v) return {};
  if (!v->is_string()) {
    throw std::runtime_error("parse FCM credentials: " + std::string(key) + " is not a string");
  }
  return std::string(v->get_string());
}

}  // namespace

ServiceAccount loadServiceAccount(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read FCM credentials " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read FCM credentials " + path + ": read failed");

  json::value doc;
  try {
    doc = json::parse(text.str());
  } catch (const std::exception&) {
    throw std::runtime_error("parse FCM credentials: invalid JSON");
  }
  if (!doc.is_object()) throw std::runtime_error("parse FCM credentials: not a JSON object");
  const json::object& obj = doc.get_object();
  std::string type = stringField(obj, "type");
  if (type != "service_account") {
    throw std::runtime_error("parse FCM credentials: 'type' field is \"" + clean(type, 64) +
                             "\" (expected \"service_account\")");
  }
  ServiceAccount account;
  account.clientEmail = stringField(obj, "client_email");
  account.privateKeyId = stringField(obj, "private_key_id");
  account.tokenURI = stringField(obj, "token_uri");
  // The same URI is later both the address of the request and the assertion's `aud`, so the
  // default has to be in place before the account is used.
  if (account.tokenURI.empty()) account.tokenURI = kGoogleTokenURL;
  if (account.clientEmail.empty()) {
    throw std::runtime_error("parse FCM credentials: client_email required");
  }
  try {
    // A missing `private_key` reaches the parser as empty text; its runtime_error is rethrown with
    // the prefix the other parse errors carry.
    account.key = parseRSAKey(stringField(obj, "private_key"));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("parse FCM credentials: ") + e.what());
  }
  account.projectId = stringField(obj, "project_id");
  if (account.projectId.empty()) throw std::runtime_error("FCM project_id required");
  return account;
}

ServiceAccountTokens::ServiceAccountTokens(ServiceAccount account, std::string scope,
                                           http::Client& client, const Clock& clock)
    : account_(std::move(account)), scope_(std::move(scope)), client_(client), clock_(clock) {}

std::string ServiceAccountTokens::token(const Context& ctx) {
  {
    std::lock_guard lock(mutex_);
    // With a token requested at second 0 that lives 3600 seconds, the cache answers until just
    // before second 3590; from then on a new one is fetched. An empty token_ means none was
    // fetched yet.
    if (!token_.empty() && clock_.now() + kRenewBefore < expiry_) return token_;
  }
  // The exchange runs without the lock; a second caller at the same moment
  // fetches a second valid token, which costs nothing but a request.
  Time now = clock_.now();
  json::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (!account_.privateKeyId.empty()) header["kid"] = account_.privateKeyId;
  json::object claims{{"iss", account_.clientEmail},
                      {"scope", scope_},
                      {"aud", account_.tokenURI},
                      {"exp", unixSeconds(now + kAssertionLifetime)},
                      {"iat", unixSeconds(now)}};
  std::string assertion = signJWT(JWTAlgorithm::RS256, account_.key, header, claims);

  http::ClientResponse response;
  try {
    response = client_.send(
        ctx, http::ClientRequest{.method = "POST",
                                 .url = account_.tokenURI,
                                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 .body = http::formEncode({{"grant_type", std::string(kGrantType)},
                                                           {"assertion", assertion}}),
                                 .maxBodyBytes = kMaxTokenAnswerBytes});
  } catch (const http::TransportError& e) {
    throw std::runtime_error(std::string("oauth2: cannot fetch token: ") + e.what());
  }
  json::value answer;
  try {
    // A body that is not JSON leaves `answer` null, so the status check below still reports the
    // HTTP error, and a 2xx answer fails as one without access_token.
    answer = json::parse(response.body);
  } catch (const std::exception&) {
  }
  if (response.status < 200 || response.status > 299) {
    std::string text = "oauth2: cannot fetch token: HTTP " + std::to_string(response.status);
    if (answer.is_object()) {
      if (const auto* code = answer.get_object().if_contains("error"); code && code->is_string()) {
        text += " " + clean(std::string_view(code->get_string()), 100);
      }
    }
    throw std::runtime_error(text);
  }
  const json::value* access =
      answer.is_object() ? answer.get_object().if_contains("access_token") : nullptr;
  if (!access || !access->is_string() || access->get_string().empty()) {
    throw std::runtime_error("oauth2: server response missing access_token");
  }
  std::chrono::seconds lifetime = kAssertionLifetime;
  if (const auto* expires = answer.get_object().if_contains("expires_in");
      expires && expires->is_int64() && expires->get_int64() > 0) {
    lifetime = std::chrono::seconds(expires->get_int64());
  }
  std::lock_guard lock(mutex_);
  token_ = std::string(access->get_string());
  // Counted from the time before the request, so a slow exchange shortens the cached life instead
  // of overstating it.
  expiry_ = now + lifetime;
  return token_;
}

}  // namespace ravenly
