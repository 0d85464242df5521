#pragma once
// Who is calling: the presented session token, the caller it belongs to, the
// role and session-kind checks of each access level, the session cookie, and
// the per-client attempt limiter.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/caller.h"
#include "app/identity/rate_limiter.h"
#include "app/identity/user.h"
#include "core/clock.h"
#include "core/config.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "http/message.h"

namespace ravenly {

inline constexpr std::string_view kSessionCookie = "ravenly_session";

// The reverse proxies whose X-Forwarded-For is believed
// (RAVENLY_TRUSTED_PROXIES): addresses and CIDR ranges, IPv4 or IPv6.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Comma-separated entries; blanks are ignored. Throws std::runtime_error
  // naming the first entry that is not an address or a range.
  static TrustedProxies parse(std::string_view list);

  bool empty() const { return ranges_.empty(); }
  // Whether `host` (an address without port) lies in one of the ranges.
  bool trusts(std::string_view host) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

class Identity final : public Authenticator {
 public:
  // Throws std::runtime_error when RAVENLY_TRUSTED_PROXIES is malformed.
  Identity(db::Pool& pool, const Config& config, const Clock& clock);

  Caller authenticate(const http::Request& req, Access access) override;

  // The presented session token: "Authorization: Bearer <t>", a bare token
  // in that header, or the session cookie.
  static std::string bearer(const http::Request& req);

  // A new session for `user` (a device session when `deviceId` is set),
  // written on `db`; a browser session also gets the cookie. Returns the
  // token, which is stored only as its hash.
  std::string startSession(db::Executor& db, http::Response& res, const User& user,
                           std::string_view deviceId = {});
  // The session cookie as the console keeps it (Secure when PUBLIC_URL is https).
  void setSessionCookie(http::Response& res, std::string_view token) const;

  // Counts one attempt of the client under `name`; false once past `limit`
  // within the current 60-second window.
  bool allowRate(const http::Request& req, std::string_view name, int limit);

  // PUBLIC_URL without trailing "/": the only allowed Origin of password
  // calls (and of hosted sign-in) and the base of invitation links.
  std::string_view publicBase() const;

  // Whether a browser sent this request from another site: it says so in
  // Sec-Fetch-Site, or its Origin is neither this server's public origin nor
  // the host the request was sent to. Requests without these headers (API
  // clients, apps) are never taken for cross-site.
  bool crossSite(const http::Request& req) const;

 private:
  db::Pool& pool_;
  const Config& config_;
  const Clock& clock_;
  std::string publicOrigin_;  // scheme://host[:port] of PUBLIC_URL, lower case
  TrustedProxies proxies_;
  RateLimiter limiter_;
};

// The host part of the client's address ("" when the address has no port).
// When the TCP peer is a trusted proxy the client is the right-most hop of
// X-Forwarded-For that is not itself trusted (hops added by our own proxies
// are skipped; anything left of the first untrusted hop may be forged). A
// hop that is not an address ends the walk at the last trusted hop.
std::string clientHost(const http::Request& req, const TrustedProxies& proxies = {});

// The key a client's attempts are counted under: its address, or for IPv6
// its /64 network (one host usually holds a whole /64).
std::string clientKey(const http::Request& req, const TrustedProxies& proxies = {});

}  // namespace ravenly
