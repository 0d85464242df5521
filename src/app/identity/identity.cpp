#include "app/identity/identity.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "app/api/errors.h"
#include "app/identity/session_store.h"
#include "core/ids.h"
#include "core/text.h"

namespace ravenly {
namespace {

// The first value of the cookie `name` over every Cookie header, or "".
std::string cookieValue(const http::Request& req, std::string_view name) {
  for (const auto& [field, value] : req.headers.fields()) {
    if (!equalFoldASCII(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto semicolon = rest.find(';');
      std::string_view pair = trimSpace(rest.substr(0, semicolon));
      rest = semicolon == std::string_view::npos ? "" : rest.substr(semicolon + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view cookie = pair.substr(eq + 1);
      if (cookie.size() >= 2 && cookie.front() == '"' && cookie.back() == '"') {
        cookie = cookie.substr(1, cookie.size() - 2);
      }
      return std::string(cookie);
    }
  }
  return "";
}

std::string_view headerToken(const http::Request& req) {
  std::string_view header = req.header("Authorization");
  return header.starts_with("Bearer ") ? header.substr(7) : header;
}

// "scheme://host[:port]" of a URL, lower case; "" when it has none.
std::string originOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return "";
  std::string out = toLowerASCII(parsed->scheme()) + "://" + toLowerASCII(parsed->encoded_host());
  if (parsed->has_port()) out += ":" + std::string(parsed->port());
  return out;
}

// The host[:port] of an Origin header value ("" when it is not a URL).
std::string_view originAuthority(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

bool changesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

Identity::Identity(db::Pool& pool, const Config& config, const Clock& clock)
    : pool_(pool), config_(config), clock_(clock), publicOrigin_(originOf(config.PublicURL)) {}

bool Identity::crossSite(const http::Request& req) const {
  if (equalFoldASCII(trimSpace(req.header("Sec-Fetch-Site")), "cross-site")) return true;
  if (!req.headers.has("Origin")) return false;
  std::string_view origin = trimSpace(req.header("Origin"));
  if (!publicOrigin_.empty() && equalFoldASCII(origin, publicOrigin_)) return false;
  std::string_view authority = originAuthority(origin);
  return authority.empty() || !equalFoldASCII(authority, trimSpace(req.header("Host")));
}

std::string Identity::bearer(const http::Request& req) {
  std::string_view token = headerToken(req);
  if (!token.empty()) return std::string(token);
  return cookieValue(req, kSessionCookie);
}

Caller Identity::authenticate(const http::Request& req, Access access) {
  std::string token = bearer(req);
  if (token.empty()) throw ApiError(401, kMsgSignIn);
  db::Autocommit db(pool_, req.ctx);
  auto caller = SessionStore::find(db, hash(token));
  if (!caller) throw ApiError(401, kMsgSignIn);
  caller->viaCookie = headerToken(req).empty();
  // The cookie goes with every request a browser makes, wherever the page
  // that made it came from; a write only counts when it came from here.
  if (caller->viaCookie && changesState(req.method) && crossSite(req)) {
    throw ApiError(403, kMsgForbidden);
  }
  switch (access) {
    case Access::Public:
    case Access::SignedIn:
      break;
    case Access::NotViewer:
      if (caller->isViewer()) throw ApiError(403, kMsgForbidden);
      break;
    case Access::Admin:
      if (!caller->isAdmin()) throw ApiError(403, kMsgForbidden);
      break;
    case Access::Device:
      if (!caller->isDevice()) throw ApiError(403, kMsgForbidden);
      break;
  }
  return std::move(*caller);
}

std::string Identity::startSession(db::Executor& db, http::Response& res, const User& user,
                                   std::string_view deviceId) {
  std::string token = newID("ses_");
  SessionStore::create(db, hash(token), user.workspace_id, user.id, deviceId);
  if (deviceId.empty()) setSessionCookie(res, token);
  return token;
}

void Identity::setSessionCookie(http::Response& res, std::string_view token) const {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(token) +
                       "; Path=/; Max-Age=" + std::to_string(kSessionLifetime.count()) +
                       "; HttpOnly";
  if (config_.PublicURL.starts_with("https://")) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  res.headers.add("Set-Cookie", cookie);
}

std::string_view Identity::publicBase() const { return ravenly::publicBase(config_); }

bool Identity::allowRate(const http::Request& req, std::string_view name, int limit) {
  return limiter_.allow(std::string(name) + "|" + clientKey(req), limit, clock_.steadyNow());
}

std::string clientKey(const http::Request& req) {
  std::string host = clientHost(req);
  if (host.find(':') == std::string::npos) return host;
  std::string address = host.substr(0, host.find('%'));  // a zone names no network
  in6_addr bytes{};
  if (inet_pton(AF_INET6, address.c_str(), &bytes) != 1) return host;
  std::fill(bytes.s6_addr + 8, bytes.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &bytes, text, sizeof text)) return host;
  return std::string(text) + "/64";
}

std::string clientHost(const http::Request& req) {
  // The split of a "host:port" text: "[v6]:port" or "host:port"; an address
  // without a port, or with stray colons or brackets, has no host.
  std::string_view addr = req.remoteAddr;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return "";
    }
    std::string_view host = addr.substr(1, close - 1);
    std::string_view port = addr.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
      return "";
    }
    return std::string(host);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = addr.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return "";
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return "";
  return std::string(host);
}

}  // namespace ravenly
