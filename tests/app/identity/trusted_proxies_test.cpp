// The client address behind reverse proxies: X-Forwarded-For is believed
// only from the proxies named in RAVENLY_TRUSTED_PROXIES, and then only up
// to the right-most hop that is not one of them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/identity/identity.h"
#include "support/test_app.h"

namespace ravenly::test {
namespace {

TEST(TrustedProxies, ClientAddressIsTheRightMostUntrustedHop) {
  const TrustedProxies proxies =
      TrustedProxies::parse(" 127.0.0.1, 10.1.0.0/16 ,, 2001:db8::/32,192.0.2.7");
  struct Case {
    const char* what;
    std::string remote;
    std::vector<std::string> forwarded;  // one entry per X-Forwarded-For field
    std::string host;
  } cases[] = {
      {"no header from a proxy", "127.0.0.1:4000", {}, "127.0.0.1"},
      {"one hop", "127.0.0.1:4000", {"198.51.100.9"}, "198.51.100.9"},
      {"forged hops left of the client are ignored",
       "127.0.0.1:4000",
       {"203.0.113.1, 198.51.100.9"},
       "198.51.100.9"},
      {"our own proxies are skipped",
       "127.0.0.1:4000",
       {"198.51.100.9, 10.1.2.3, 192.0.2.7"},
       "198.51.100.9"},
      {"several fields are one list",
       "127.0.0.1:4000",
       {"198.51.100.9", "10.1.2.3"},
       "198.51.100.9"},
      {"every hop trusted: the first", "127.0.0.1:4000", {"10.1.9.9, 10.1.2.3"}, "10.1.9.9"},
      {"IPv6 hop, canonical", "[2001:db8::5]:80", {"[2001:DB9:0:0:1::1]"}, "2001:db9::1:0:0:1"},
      {"IPv4-mapped peer counts as IPv4",
       "[::ffff:127.0.0.1]:80",
       {"198.51.100.9"},
       "198.51.100.9"},
      {"garbage hop stops at the last trusted",
       "127.0.0.1:4000",
       {"198.51.100.9, junk, 10.1.2.3"},
       "10.1.2.3"},
      {"garbage only: the proxy", "127.0.0.1:4000", {"unknown"}, "127.0.0.1"},
      {"untrusted peer: header ignored", "198.51.100.20:4000", {"203.0.113.1"}, "198.51.100.20"},
      {"outside the range: header ignored", "10.2.0.1:4000", {"203.0.113.1"}, "10.2.0.1"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.remoteAddr = c.remote;
    for (const auto& field : c.forwarded) req.headers.add("X-Forwarded-For", field);
    EXPECT_EQ(clientHost(req, proxies), c.host) << c.what;
    // Without trusted proxies nothing a client sends changes its address.
    std::string peer = clientHost(req);
    EXPECT_EQ(clientHost(req, TrustedProxies::parse("")), peer) << c.what;
  }
}

TEST(TrustedProxies, RefusesWhatIsNotAnAddressOrRange) {
  for (const char* list : {"localhost", "10.0.0.0/33", "::/129", "10.0.0.1/", "10.0.0.1/x",
                           "10.0.0.1:80", "10.0.0.0/8, nope"}) {
    EXPECT_THROW(TrustedProxies::parse(list), std::runtime_error) << list;
  }
}

// Sign-in's per-client limit behind a proxy on loopback: with the proxy
// trusted, each forwarded client has its own allowance; without it, a forged
// header does not buy a fresh one.
TEST(TrustedProxies, SignInLimitCountsTheForwardedClient) {
  RAVENLY_REQUIRE_DATABASE();
  struct Case {
    const char* what;
    std::string trusted;
    int secondClientStatus;
  } cases[] = {
      {"trusted proxy", "127.0.0.0/8", 401},
      {"no trusted proxy", "", 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp app([&](Config& config) { config.trustedProxies = c.trusted; });
    auto client = app.client();
    const std::string body = R"({"email":"nobody@example.com","password":"wrong password"})";
    int last = 0;
    for (int i = 0; i < 21; ++i) {
      last = client.post("/v1/auth/login", body, {{"X-Forwarded-For", "198.51.100.1"}}).status;
    }
    EXPECT_EQ(last, 429);
    auto other = client.post("/v1/auth/login", body, {{"X-Forwarded-For", "198.51.100.2"}});
    EXPECT_EQ(other.status, c.secondClientStatus);
  }
}

TEST(TrustedProxies, MalformedSettingStopsTheStart) {
  RAVENLY_REQUIRE_DATABASE();
  EXPECT_THROW(TestApp([](Config& config) { config.trustedProxies = "10.0.0.0/40"; }),
               std::runtime_error);
}

}  // namespace
}  // namespace ravenly::test
