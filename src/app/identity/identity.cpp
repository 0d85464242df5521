/*
 * Resolves a request to its caller and to its client address. authenticate takes the token from
 * the header or cookie, finds the session by the token's hash, refuses cross-site writes made with
 * a cookie, then applies the access level. startSession creates the sessions that this lookup
 * later finds. Separately, TrustedProxies decides how far X-Forwarded-For is believed, clientHost
 * walks the hops with it, and clientKey turns the result into the key that allowRate counts under.
 */
#include "app/identity/identity.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "app/api/errors.h"
#include "app/identity/session_store.h"
#include "core/ids.h"
#include "core/text.h"

namespace ravenly {
namespace {

// An IPv4 address fills only the first 4 bytes and leaves the rest zero, so `v6` must be compared
// before the bytes are.
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::string text;  // canonical form
};

// An IPv4 or IPv6 address without port (brackets allowed around IPv6); an
// IPv4-mapped IPv6 address counts as the IPv4 address it carries.
std::optional<Address> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  Address out;
  char canonical[INET6_ADDRSTRLEN];
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.bytes.data(), &v4, 4);
  } else if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(out.bytes.data(), v6.s6_addr + 12, 4);
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      out.v6 = true;
      std::memcpy(out.bytes.data(), v6.s6_addr, 16);
      if (!inet_ntop(AF_INET6, &v6, canonical, sizeof canonical)) return std::nullopt;
      out.text = canonical;
      return out;
    }
  } else {
    return std::nullopt;
  }
  if (!inet_ntop(AF_INET, &v4, canonical, sizeof canonical)) return std::nullopt;
  out.text = canonical;
  return out;
}

// The host of the TCP peer's "host:port" ("" when malformed).
std::string peerHost(const http::Request& req);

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
      // Cookie names compare with exact case, unlike the header name above. The first match wins,
      // even if its value is empty.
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

// Without the exact prefix "Bearer " the whole header value counts as the token. A non-empty
// result also means the cookie is not consulted.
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

// Methods compare with exact case, and an unknown one counts as a write, so it gets the cross-site
// check.
bool changesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

// Pool, config and clock are held by reference and must outlive this object. A malformed proxy
// list throws from the initializer, so no Identity exists with a partial list.
Identity::Identity(db::Pool& pool, const Config& config, const Clock& clock)
    : pool_(pool),
      config_(config),
      clock_(clock),
      publicOrigin_(originOf(config.publicURL)),
      proxies_(TrustedProxies::parse(config.trustedProxies)) {}

bool Identity::crossSite(const http::Request& req) const {
  if (equalFoldASCII(trimSpace(req.header("Sec-Fetch-Site")), "cross-site")) return true;
  if (!req.headers.has("Origin")) return false;
  std::string_view origin = trimSpace(req.header("Origin"));
  // Tried before the Host comparison, because a reverse proxy may pass on a different Host than
  // the one the browser used.
  if (!publicOrigin_.empty() && equalFoldASCII(origin, publicOrigin_)) return false;
  std::string_view authority = originAuthority(origin);
  // An Origin without "://", such as "null", has no authority and counts as cross-site.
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
  // Sessions are looked up by hash, as startSession stores them; the hash here and there must stay
  // the same or existing sessions stop matching.
  auto caller = SessionStore::find(db, hash(token));
  if (!caller) throw ApiError(401, kMsgSignIn);
  // Repeats the precedence of `bearer`: the cookie was used exactly when the header held no token.
  // Both must change together.
  caller->viaCookie = headerToken(req).empty();
  // The cookie goes with every request a browser makes, wherever the page
  // that made it came from; a write only counts when it came from here.
  if (caller->viaCookie && changesState(req.method) && crossSite(req)) {
    throw ApiError(403, kMsgForbidden);
  }
  // Public and SignedIn add no check of their own; by now the caller already has a valid session,
  // whatever the level.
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
  // A device session gets its token only through the return value.
  if (deviceId.empty()) setSessionCookie(res, token);
  return token;
}

void Identity::setSessionCookie(http::Response& res, std::string_view token) const {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(token) +
                       "; Path=/; Max-Age=" + std::to_string(kSessionLifetime.count()) +
                       "; HttpOnly";
  // Browsers do not send a Secure cookie back over plain http, so on an http deployment the
  // attribute would break sign-in.
  if (config_.publicURL.starts_with("https://")) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  res.headers.add("Set-Cookie", cookie);
}

std::string_view Identity::publicBase() const { return ravenly::publicBase(config_); }

// The name is part of the key, so each kind of attempt has its own count per client. The steady
// clock keeps the window unaffected by changes to the wall clock.
bool Identity::allowRate(const http::Request& req, std::string_view name, int limit) {
  return limiter_.allow(std::string(name) + "|" + clientKey(req, proxies_), limit,
                        clock_.steadyNow());
}

TrustedProxies TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (entry.empty()) continue;
    auto slash = entry.find('/');
    auto address = parseAddress(entry.substr(0, slash));
    Range range;
    bool valid = address.has_value();
    if (valid) {
      range.v6 = address->v6;
      range.bytes = address->bytes;
      int bits = range.v6 ? 128 : 32;
      // An entry without a slash is a single address: all 32 or 128 bits must match.
      range.prefix = bits;
      if (slash != std::string_view::npos) {
        std::string_view digits = entry.substr(slash + 1);
        int prefix = 0;
        valid =
            !digits.empty() && digits.size() <= 3 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (valid) {
          for (char c : digits) prefix = prefix * 10 + (c - '0');
          valid = prefix <= bits;
          range.prefix = prefix;
        }
      }
    }
    if (!valid) {
      throw std::runtime_error("RAVENLY_TRUSTED_PROXIES: not an address or CIDR range: " +
                               std::string(entry));
    }
    out.ranges_.push_back(range);
  }
  return out;
}

bool TrustedProxies::trusts(std::string_view host) const {
  auto address = parseAddress(host);
  // An empty or unreadable host is never trusted, so clientHost returns such a peer without
  // looking at the forwarded hops.
  if (!address) return false;
  for (const Range& range : ranges_) {
    if (range.v6 != address->v6) continue;
    int whole = range.prefix / 8, rest = range.prefix % 8;
    if (!std::equal(range.bytes.begin(), range.bytes.begin() + whole, address->bytes.begin())) {
      continue;
    }
    // Also guards the index: a /128 range has whole equal to 16, one past the end of the array.
    if (rest != 0) {
      auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      if ((range.bytes[whole] & mask) != (address->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string clientKey(const http::Request& req, const TrustedProxies& proxies) {
  std::string host = clientHost(req, proxies);
  // No colon means IPv4 or an empty host, and either is used as the key unchanged.
  if (host.find(':') == std::string::npos) return host;
  std::string address = host.substr(0, host.find('%'));  // a zone names no network
  in6_addr bytes{};
  if (inet_pton(AF_INET6, address.c_str(), &bytes) != 1) return host;
  // Clears the lower 64 bits, so 2001:db8:1:2:3:4:5:6 is counted as "2001:db8:1:2::/64" and
  // changing the interface part does not give a fresh count.
  std::fill(bytes.s6_addr + 8, bytes.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &bytes, text, sizeof text)) return host;
  return std::string(text) + "/64";
}

std::string clientHost(const http::Request& req, const TrustedProxies& proxies) {
  std::string peer = peerHost(req);
  if (proxies.empty() || !proxies.trusts(peer)) return peer;
  // Every X-Forwarded-For field, in order, as one list of hops.
  std::vector<std::string_view> hops;
  for (const auto& [field, value] : req.headers.fields()) {
    if (!equalFoldASCII(field, "X-Forwarded-For")) continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      hops.push_back(trimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  std::string client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto address = parseAddress(*hop);
    if (!address) break;
    // Takes the canonical text, so different spellings of one address share one rate-limit key.
    client = address->text;
    if (!proxies.trusts(client)) break;
  }
  return client;
}

namespace {

std::string peerHost(const http::Request& req) {
  // The split of a "host:port" text: "[v6]:port" or "host:port"; an address
  // without a port, or with stray colons or brackets, has no host.
  std::string_view addr = req.remoteAddr;
  // "[::1]:8080" gives "::1". The bracket must be followed directly by a colon, so "[::1]" alone
  // is refused.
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
  // A second colon means an IPv6 address without brackets, where the port cannot be told from the
  // last group.
  if (host.find_first_of(":[]") != std::string_view::npos) return "";
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return "";
  return std::string(host);
}

}  // namespace

}  // namespace ravenly
