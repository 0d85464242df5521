// The connector's parts without a database: the base URL's checks, sealed
// credentials, the hosted-mode dial guard (with a resolver the test
// controls), the matchers and filters of a silence, and the Alertmanager
// calls against a stand-in that records what it was sent and answers
// well or badly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "app/connectors/alertmanager_api.h"
#include "app/connectors/connector_address.h"
#include "app/connectors/connector_credentials.h"
#include "app/connectors/connector_url.h"
#include "connectors_app.h"
#include "core/encoding.h"
#include "core/ids.h"
#include "core/json.h"
#include "support/fake_server.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;
using testing_connectors::sealForOrigin;
using testing_connectors::sealSourceBound;

const std::string kKey(32, 'k');

// --- The base URL -----------------------------------------------------------

TEST(ConnectorURLTest, NormalisesOrRefusesInOrder) {
  struct Case {
    std::string text;
    bool hosted;
    std::string result;  // the normalised URL, or the refusal's message
  };
  const Case cases[] = {
      {"http://am.example:9093", false, "http://am.example:9093"},
      {"  https://am.example/prefix/  ", false, "https://am.example/prefix"},
      {"HTTP://am.example:9093///", false, "http://am.example:9093"},
      {"http://[::1]:9093/", false, "http://[::1]:9093"},
      {"", false, kMsgURLIncomplete},
      {"am.example:9093", false, kMsgURLIncomplete},
      {"/api", false, kMsgURLIncomplete},
      {"http:///path", false, kMsgURLIncomplete},
      {"http://am example", false, kMsgURLIncomplete},
      {"ftp://am.example", false, kMsgURLScheme},
      // The scheme is judged before hosted mode, and both before the rest.
      {"ftp://user@am.example", true, kMsgURLScheme},
      {"http://am.example", true, kMsgURLHostedHTTPS},
      {"http://user:secret@am.example", true, kMsgURLHostedHTTPS},
      {"https://am.example", true, "https://am.example"},
      {"http://user:secret@am.example", false, kMsgURLExtras},
      {"http://@am.example", false, kMsgURLExtras},
      {"http://am.example/?x=1", false, kMsgURLExtras},
      {"http://am.example/?", false, kMsgURLExtras},
      {"http://am.example/#top", false, kMsgURLExtras},
      {"http://am.example/api/v2", false, kMsgURLAPIPath},
      {"http://am.example/api/v2/", false, kMsgURLAPIPath},
      {"http://am.example/proxy/api/v2/alerts", false, kMsgURLAPIPath},
      {"http://am.example/api/v1", false, "http://am.example/api/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.hosted ? " (hosted)" : ""));
    std::string got;
    try {
      got = normalizeAlertmanagerURL(c.text, c.hosted);
    } catch (const ConnectorURLError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

// --- Sealed credentials -------------------------------------------------------

constexpr const char* kOrigin = "https://am.internal:443";

TEST(CredentialCipherTest, SealsForOneSourceAndOriginWithAFreshNonce) {
  CredentialCipher cipher(kKey);
  std::string blob = cipher.encrypt("srcid_a", kOrigin, {.token = "tok-secret"});
  EXPECT_EQ(blob[0], '\x02');
  EXPECT_EQ(blob.find("tok-secret"), std::string::npos);
  EXPECT_EQ(cipher.decrypt("srcid_a", kOrigin, blob).token, "tok-secret");
  EXPECT_EQ(cipher.decrypt("srcid_a", kOrigin, blob).password, "");
  // The same credentials never seal to the same bytes.
  EXPECT_NE(cipher.encrypt("srcid_a", kOrigin, {.token = "tok-secret"}), blob);
  EXPECT_EQ(cipher.decrypt("srcid_a", kOrigin, "").token, "");
  // Nothing can be sealed without a key.
  try {
    CredentialCipher(std::string()).encrypt("srcid_a", kOrigin, {.password = "p"});
    ADD_FAILURE() << "sealed without a key";
  } catch (const CredentialError& e) {
    EXPECT_STREQ(e.what(), kMsgKeyNotConfigured);
  }
}

// Blobs of the first format were bound to their source only: they open
// once, to be sealed again for their origin, and never for use.
TEST(CredentialCipherTest, OpensSourceBoundBlobsOnlyToSealThemAgain) {
  CredentialCipher cipher(kKey);
  std::string old = sealSourceBound(kKey, "srcid_a", R"({"token":"tok-old"})");
  EXPECT_EQ(cipher.decryptSourceBound("srcid_a", old).token, "tok-old");
  EXPECT_THROW(cipher.decryptSourceBound("srcid_b", old), CredentialError);
  try {
    cipher.decrypt("srcid_a", kOrigin, old);
    ADD_FAILURE() << "a source-bound blob was used";
  } catch (const CredentialError& e) {
    EXPECT_STREQ(e.what(), kMsgSecretFormat);
  }
  // And a blob of the current format is not taken for one of the first.
  EXPECT_THROW(cipher.decryptSourceBound("srcid_a", cipher.encrypt("srcid_a", kOrigin, {})),
               CredentialError);
}

TEST(CredentialCipherTest, RefusesBlobsItCannotOpen) {
  CredentialCipher cipher(kKey);
  std::string good = cipher.encrypt("srcid_a", kOrigin, {.password = "pw"});
  std::string flipped = good;
  flipped[20] ^= 0x01;
  std::string otherFormat = good;
  otherFormat[0] = '\x03';
  struct Case {
    std::string name;
    const CredentialCipher* cipher;
    std::string sourceId;
    std::string origin;
    std::string blob;
    std::string message;
  };
  CredentialCipher noKey{std::string()};
  CredentialCipher otherKey(std::string(32, 'x'));
  auto sealed = [](const std::string& plain) {
    return sealForOrigin(kKey, "srcid_a", kOrigin, plain);
  };
  const Case cases[] = {
      {"no key", &noKey, "srcid_a", kOrigin, good, kMsgKeyUnavailable},
      {"other key", &otherKey, "srcid_a", kOrigin, good, kMsgSecretUndecryptable},
      {"copied to another source", &cipher, "srcid_b", kOrigin, good, kMsgSecretUndecryptable},
      {"for another address", &cipher, "srcid_a", "https://attacker.example:443", good,
       kMsgSecretUndecryptable},
      {"for another port", &cipher, "srcid_a", "https://am.internal:8443", good,
       kMsgSecretUndecryptable},
      {"changed byte", &cipher, "srcid_a", kOrigin, flipped, kMsgSecretUndecryptable},
      {"unknown format", &cipher, "srcid_a", kOrigin, otherFormat, kMsgSecretFormat},
      {"too short", &cipher, "srcid_a", kOrigin, good.substr(0, 28), kMsgSecretFormat},
      {"not JSON", &cipher, "srcid_a", kOrigin, sealed("token=x"), kMsgSecretCorrupt},
      {"wrong shape", &cipher, "srcid_a", kOrigin, sealed(R"({"token":5})"), kMsgSecretCorrupt},
      {"not an object", &cipher, "srcid_a", kOrigin, sealed("[]"), kMsgSecretCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.cipher->decrypt(c.sourceId, c.origin, c.blob);
      ADD_FAILURE() << "opened";
    } catch (const CredentialError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The shortest blob (an empty plaintext) is a format the cipher reads.
  EXPECT_THROW(cipher.decrypt("srcid_a", kOrigin, sealed("")), CredentialError);
}

TEST(ConnectorOriginTest, SchemeHostAndPortOfTheBaseURL) {
  struct Case {
    std::string url;
    std::string origin;
  };
  const Case cases[] = {
      {"https://am.internal", "https://am.internal:443"},
      {"https://am.internal:443/prefix", "https://am.internal:443"},
      {"https://AM.Internal/x", "https://am.internal:443"},
      {"http://am.internal", "http://am.internal:80"},
      {"http://am.internal:9093/a/b", "http://am.internal:9093"},
      {"https://[::1]:9093", "https://[::1]:9093"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(connectorOrigin(c.url), c.origin) << c.url;
}

// --- The hosted-mode dial guard -------------------------------------------------

TEST(ConnectorAddressTest, RefusesAddressesOutsideThePublicNetwork) {
  struct Case {
    std::string address;
    bool unsafe;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"10.0.0.5", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      // Shared address space, with the metadata address some clouds use.
      {"100.64.0.1", true},
      {"100.100.100.200", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      // The rest of the IPv4 special-purpose registry that is not globally
      // reachable; the blocks inside it that are stay allowed.
      {"0.1.2.3", true},
      {"192.0.0.1", true},
      {"192.0.0.8", true},
      {"192.0.0.170", true},
      {"192.0.0.9", false},
      {"192.0.0.10", false},
      {"192.0.2.5", true},
      {"192.31.196.1", false},
      {"192.52.193.1", false},
      {"192.88.99.1", true},
      {"192.175.48.1", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"224.0.0.251", true},
      {"239.1.2.3", true},
      {"0.0.0.0", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"::ffff:10.0.0.5", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.100.100.200", true},
      {"2001:4860:4860::8888", false},
      // NAT64 and 6to4 wrap an IPv4 address; 6to4 as a whole is no longer
      // reachable at all.
      {"64:ff9b::10.0.0.5", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::8.8.8.8", true},
      {"2002:a00:5::1", true},
      {"2002:808:808::1", true},
      {"::10.0.0.5", true},
      // The IPv6 special-purpose registry.
      {"100::1", true},
      {"100:0:0:1::1", true},
      {"2001::1", true},
      {"2001:2::1", true},
      {"2001:10::1", true},
      {"2001:1ff::1", true},
      {"2001:1::1", false},
      {"2001:1::4", true},
      {"2001:3::1", false},
      {"2001:4:112::1", false},
      {"2001:20::1", false},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"2620:4f:8000::1", false},
      {"3fff::1", true},
      {"5f00::1", true},
      {"not-an-address", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(unsafeConnectorIP(c.address), c.unsafe);
  }
}

// The guard's answers for one resolver, and whether anything was dialled.
TEST(ConnectorAddressTest, HostedGuardRefusesBeforeAnyConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::string error;
  };
  const Case cases[] = {
      {"private", {"10.0.0.5"}, kErrUnsafeConnectorAddress},
      {"loopback IPv6", {"::1"}, kErrUnsafeConnectorAddress},
      {"one bad among good", {"93.184.216.34", "10.0.0.5"}, kErrUnsafeConnectorAddress},
      {"none", {}, kErrNoConnectorAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    http::ClientOptions options =
        alertmanagerClientOptions(true, [&](const Context&, const std::string& host) {
          asked.push_back(host);
          return c.addresses;
        });
    std::atomic<int> dialled{0};
    options.dialGuard = [&](const sockaddr*, socklen_t) {
      ++dialled;
      return false;
    };
    http::Client client(options);
    AlertmanagerAPI api(client, /*hosted=*/true);
    AlertmanagerRuntimeConnector connector;
    connector.info = {.api_url = "https://alertmanager.tenant.example:9093",
                      .auth_mode = "none",
                      .enabled = true,
                      .configured = true};
    try {
      api.version(Context(), connector);
      ADD_FAILURE() << "the call went through";
    } catch (const AlertmanagerError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(kMsgUnreachable) + c.error);
    }
    EXPECT_EQ(asked, std::vector<std::string>{"alertmanager.tenant.example"});
    EXPECT_EQ(dialled.load(), 0);
    EXPECT_EQ(client.connectionsOpened(), 0u);
  }
}

// In hosted mode a tenant learns that its Alertmanager could not be
// reached, never how: a refused port, a silent one and a failed TLS
// handshake read the same, so the answers cannot map the network behind
// the address. The error itself goes to the log. A self-hosted
// administrator sees it as it is.
TEST(ConnectorAddressTest, HostedAnswersHideHowTheConnectionFailed) {
  FakeServer plain;  // speaks plain HTTP, so a TLS handshake with it fails
  FakeServer silent;
  silent.setHandler(
      [](const FakeRequest&) { return FakeReply{.action = FakeReply::Action::Stall}; });
  struct Case {
    std::string name;
    std::string url;
  };
  const Case cases[] = {
      {"refused", "http://am.tenant.example:1"},
      {"TLS", "https://am.tenant.example:" + std::to_string(plain.port())},
      {"no answer", "http://am.tenant.example:" + std::to_string(silent.port())},
  };
  for (const auto& c : cases) {
    for (bool hosted : {false, true}) {
      SCOPED_TRACE(c.name + (hosted ? " (hosted)" : ""));
      http::ClientOptions options = alertmanagerClientOptions(false);
      options.timeout = 1s;
      options.pickAddress = [](const Context&, const std::string&, int) {
        return std::string("127.0.0.1");
      };
      http::Client client(options);
      AlertmanagerAPI api(client, hosted);
      AlertmanagerRuntimeConnector connector;
      connector.sourceId = "srcid_tenant";
      connector.info = {.api_url = c.url, .auth_mode = "none", .enabled = true, .configured = true};
      ::testing::internal::CaptureStdout();
      std::string shown;
      try {
        api.version(Context(), connector);
      } catch (const AlertmanagerError& e) {
        shown = e.what();
      }
      std::string logged = ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(shown.starts_with(kMsgUnreachable)) << shown;
      if (hosted) {
        EXPECT_EQ(shown, std::string(kMsgUnreachable) + kMsgNoConnection);
        json::value line = json::parse(logged);
        EXPECT_EQ(line.at("msg"), "alertmanager unreachable");
        EXPECT_EQ(line.at("source"), "srcid_tenant");
        EXPECT_FALSE(line.at("error").as_string().empty());
      } else {
        EXPECT_NE(shown, std::string(kMsgUnreachable) + kMsgNoConnection);
        EXPECT_GT(shown.size(), std::string(kMsgUnreachable).size());
      }
    }
  }
}

// The client connects to the address the picker checked and never resolves
// the name again: a name that cannot be resolved at all still reaches the
// stand-in, and the picker is asked once per call.
TEST(ConnectorAddressTest, ConnectsToTheCheckedAddressOnly) {
  FakeServer server;
  server.setHandler([](const FakeRequest&) {
    return FakeReply::json(200, R"({"versionInfo":{"version":"0.25.0"}})");
  });
  int picks = 0;
  http::ClientOptions options = alertmanagerClientOptions(false);
  options.pickAddress = [&](const Context&, const std::string& host, int port) {
    ++picks;
    EXPECT_EQ(host, "rebinding.invalid");
    EXPECT_EQ(port, server.port());
    return std::string("127.0.0.1");
  };
  http::Client client(options);
  AlertmanagerAPI api(client);
  AlertmanagerRuntimeConnector connector;
  connector.info = {.api_url = "http://rebinding.invalid:" + std::to_string(server.port()),
                    .auth_mode = "none",
                    .enabled = true,
                    .configured = true};
  EXPECT_EQ(api.version(Context(), connector), "0.25.0");
  EXPECT_EQ(api.version(Context(), connector), "0.25.0");
  EXPECT_EQ(picks, 2);
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[0].header("Host"),
            "rebinding.invalid:" + std::to_string(server.port()));
}

TEST(ConnectorAddressTest, SystemResolverReadsLiteralsAndEndsWithItsContext) {
  EXPECT_EQ(resolveConnectorHost(Context(), "127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(resolveConnectorHost(Context(), "::1"), std::vector<std::string>{"::1"});
  Context cancelled = Context().withCancel();
  cancelled.cancel();
  EXPECT_THROW(resolveConnectorHost(cancelled, "localhost"), http::TransportError);
}

// --- Matchers and filters ---------------------------------------------------------

TEST(AlertmanagerMatchersTest, KeepOnlyValidLabelNamesInOrder) {
  auto matchers = exactAlertmanagerMatchers({{"job", ""}, {"bad-name", "y"}, {"alertname", "X"}});
  ASSERT_EQ(matchers.size(), 2u);
  EXPECT_EQ(matchers[0], (AlertmanagerMatcher{.name = "alertname", .value = "X", .isEqual = true}));
  EXPECT_EQ(matchers[1], (AlertmanagerMatcher{.name = "job", .value = "", .isEqual = true}));

  const std::map<std::string, std::string> unsafe[] = {
      {{"job", ""}}, {}, {{"bad-name", "y"}, {"1st", "z"}}, {{"a", ""}, {"b.c", "x"}}};
  for (const auto& labels : unsafe) {
    try {
      exactAlertmanagerMatchers(labels);
      ADD_FAILURE() << "matchers for " << labels.size() << " labels";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, 400);
      EXPECT_EQ(e.message, kMsgNoSafeLabels);
    }
  }
}

TEST(AlertmanagerMatchersTest, FiltersQuoteValuesAndSortKeys) {
  std::vector<AlertmanagerMatcher> matchers{
      {.name = "alertname", .value = "Disk full", .isEqual = true},
      {.name = "path", .value = R"(C:\data "x")", .isEqual = true},
      {.name = "job", .value = "", .isEqual = true}};
  EXPECT_EQ(alertmanagerFilters(matchers),
            "active=true&filter=alertname%3D%22Disk+full%22"
            "&filter=path%3D%22C%3A%5C%5Cdata+%5C%22x%5C%22%22&filter=job%3D%22%22"
            "&inhibited=true&silenced=true&unprocessed=true");
}

// --- Calls to an Alertmanager stand-in ----------------------------------------------

// A peer that sends its answer's headers and then one byte of the body every
// 200 ms, for as long as the client stays.
class TrickleServer {
 public:
  TrickleServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      throw std::runtime_error("trickle server: bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: 100000\r\n\r\n[";
      bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open && !stop_) {
        std::this_thread::sleep_for(200ms);
        open = ::send(client, " ", 1, MSG_NOSIGNAL) > 0;
      }
      ::close(client);
    });
  }
  ~TrickleServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlertmanagerAPITest : public ::testing::Test {
 protected:
  AlertmanagerAPITest() : client_(shortOptions()), api_(client_) {
    connector_.sourceId = "srcid_a";
    connector_.info = {
        .api_url = server_.url() + "/", .auth_mode = "none", .enabled = true, .configured = true};
  }

  // The Alertmanager client's settings with limits short enough for a test
  // to wait them out.
  static http::ClientOptions shortOptions() {
    http::ClientOptions options = alertmanagerClientOptions(false);
    options.timeout = 1s;
    options.responseHeaderTimeout = 500ms;
    return options;
  }

  // The error text of `call`, or "" when it succeeded.
  template <class Fn>
  std::string failure(Fn&& call) {
    try {
      call();
    } catch (const AlertmanagerError& e) {
      return e.what();
    }
    return "";
  }

  FakeServer server_;
  http::Client client_;
  AlertmanagerAPI api_;
  AlertmanagerRuntimeConnector connector_;
};

TEST_F(AlertmanagerAPITest, AuthenticatesAsTheConnectorSays) {
  server_.setHandler([](const FakeRequest&) { return FakeReply::json(200, "[]"); });
  struct Case {
    std::string mode;
    AlertmanagerCredentials credentials;
    std::string username;
    std::string authorization;  // the header sent, or the error
    bool sent;
  };
  const Case cases[] = {
      {"none", {}, "", "", true},
      {"bearer", {.token = "tok-1"}, "", "Bearer tok-1", true},
      {"basic", {.password = "pw"}, "ops", "Basic " + base64Encode("ops:pw"), true},
      {"bearer", {}, "", kMsgBearerMissing, false},
      {"basic", {.password = "pw"}, "", kMsgBasicMissing, false},
      {"basic", {}, "ops", kMsgBasicMissing, false},
      {"digest", {.token = "t"}, "", kMsgUnknownAuthMode, false},
  };
  std::vector<AlertmanagerMatcher> matchers{{.name = "alertname", .value = "X", .isEqual = true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.authorization);
    server_.clear();
    connector_.info.auth_mode = c.mode;
    connector_.stored.username = c.username;
    connector_.credentials = c.credentials;
    std::string error = failure([&] { api_.listAlerts(Context(), connector_, matchers); });
    if (!c.sent) {
      EXPECT_EQ(error, c.authorization);
      EXPECT_EQ(server_.requestCount(), 0u);
      continue;
    }
    EXPECT_EQ(error, "");
    ASSERT_EQ(server_.requestCount(), 1u);
    FakeRequest sent = server_.requests()[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/api/v2/alerts?" + alertmanagerFilters(matchers));
    EXPECT_EQ(sent.header("Authorization"), c.authorization);
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Content-Type"), "");
  }

  connector_.info.enabled = false;
  EXPECT_EQ(failure([&] { api_.version(Context(), connector_); }), kMsgConnectorNotConfigured);
}

TEST_F(AlertmanagerAPITest, SilencesAreCreatedLookedUpAndEnded) {
  server_.setHandler([](const FakeRequest& r) {
    if (r.method == "POST") return FakeReply::json(200, R"({"silenceID":"sil-1"})");
    if (r.method == "GET" && r.path() == "/api/v2/silence/sil-1") {
      return FakeReply::json(200, R"({"id":"sil-1","status":{"state":"active"}})");
    }
    if (r.method == "DELETE" && r.path() == "/api/v2/silence/sil-1") return FakeReply{};
    return FakeReply::json(404, R"("silence not found")");
  });
  AlertmanagerSilenceRequest silence{
      .matchers = {{.name = "alertname", .value = "X", .isEqual = true}},
      .startsAt = "2026-03-02T08:59:55Z",
      .endsAt = "2026-03-02T10:00:00Z",
      .createdBy = "Rita via Ravenly",
      .comment = "disk swap [ravenly:c1]"};
  EXPECT_EQ(api_.postSilence(Context(), connector_, silence), "sil-1");
  FakeRequest posted = server_.requests().at(0);
  EXPECT_EQ(posted.path(), "/api/v2/silences");
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(posted.body),
            json::parse(R"({"matchers":[{"name":"alertname","value":"X","isRegex":false,)"
                        R"("isEqual":true}],"startsAt":"2026-03-02T08:59:55Z",)"
                        R"("endsAt":"2026-03-02T10:00:00Z","createdBy":"Rita via Ravenly",)"
                        R"("comment":"disk swap [ravenly:c1]"})"));

  EXPECT_EQ(api_.silenceState(Context(), connector_, "sil-1"), "active");
  // Gone from the Alertmanager: it has ended as far as anyone can tell.
  EXPECT_EQ(api_.silenceState(Context(), connector_, "sil/2"), "expired");
  EXPECT_EQ(server_.requests().back().target, "/api/v2/silence/sil%2F2");
  api_.deleteSilence(Context(), connector_, "sil-1");
  api_.deleteSilence(Context(), connector_, "sil-gone");
}

TEST_F(AlertmanagerAPITest, ExpiringAnExpiredSilenceSucceedsAndOtherRefusalsDoNot) {
  std::string state = "expired";
  server_.setHandler([&](const FakeRequest& r) {
    if (r.method == "DELETE") return FakeReply::json(500, R"("silence sil-1 already expired")");
    return FakeReply::json(200, R"({"status":{"state":")" + state + R"("}})");
  });
  api_.deleteSilence(Context(), connector_, "sil-1");
  state = "active";
  EXPECT_EQ(failure([&] { api_.deleteSilence(Context(), connector_, "sil-1"); }),
            "Alertmanager вернул HTTP 500: \"silence sil-1 already expired\"");
}

// Every answer that is not what was asked for is an error with the text the
// user sees, and a redirect is never followed.
TEST_F(AlertmanagerAPITest, MalformedAnswersAreRefused) {
  FakeServer elsewhere;
  std::string huge = "[" + std::string(3 * 1024 * 1024, ' ') + "]";
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;  // a prefix of the error text
  };
  const Case cases[] = {
      {"server error with body", FakeReply::json(500, "  boom\n"),
       "Alertmanager вернул HTTP 500: boom"},
      {"server error without body", FakeReply{.status = 503}, "Alertmanager вернул HTTP 503"},
      {"redirect to another host",
       FakeReply{.status = 302, .headers = {{"Location", elsewhere.url() + "/api/v2/alerts"}}},
       "Alertmanager вернул HTTP 302"},
      {"not JSON", FakeReply::json(200, "<html>"), kMsgBadAnswer},
      {"cut JSON", FakeReply::json(200, "[{\"labels\":"), kMsgBadAnswer},
      {"an object, not a list", FakeReply::json(200, "{}"), kMsgBadAnswer},
      {"a blank answer", FakeReply::json(200, " "), kMsgBadAnswer},
      {"labels of the wrong type", FakeReply::json(200, R"([{"labels":{"a":1}}])"), kMsgBadAnswer},
      {"over 2 MiB", FakeReply::json(200, huge), kMsgBadAnswer},
      {"endless body", FakeReply{.action = FakeReply::Action::EndlessBody}, kMsgBadAnswer},
      {"connection closed", FakeReply{.action = FakeReply::Action::Close}, kMsgUnreachable},
      {"no answer", FakeReply{.action = FakeReply::Action::Stall}, kMsgUnreachable},
  };
  std::vector<AlertmanagerMatcher> matchers{{.name = "alertname", .value = "X", .isEqual = true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setHandler([&](const FakeRequest&) { return c.reply; });
    std::string error = failure([&] { api_.listAlerts(Context(), connector_, matchers); });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);

  // Answers that parse but say nothing usable.
  const std::pair<std::string, std::string> silenceAnswers[] = {
      {R"({"silenceID":""})", kMsgNoSilenceID},
      {"{}", kMsgNoSilenceID},
      {R"({"silenceID":5})", kMsgBadAnswer},
  };
  for (const auto& [answer, error] : silenceAnswers) {
    SCOPED_TRACE(answer);
    server_.setHandler([&](const FakeRequest&) { return FakeReply::json(200, answer); });
    EXPECT_TRUE(failure([&] {
                  api_.postSilence(Context(), connector_, {.matchers = matchers});
                }).starts_with(error));
  }
  for (std::string answer : {"{}", R"({"status":{}})", " "}) {
    SCOPED_TRACE(answer);
    server_.setHandler([&](const FakeRequest&) { return FakeReply::json(200, answer); });
    EXPECT_TRUE(failure([&] {
                  api_.silenceState(Context(), connector_, "sil-1");
                }).starts_with(kMsgBadAnswer));
  }
  server_.setHandler([](const FakeRequest&) { return FakeReply::json(200, "{}"); });
  EXPECT_EQ(api_.version(Context(), connector_), "");
}

TEST_F(AlertmanagerAPITest, ASlowBodyEndsAtTheCallsLimit) {
  TrickleServer slow;
  connector_.info.api_url = slow.url();
  std::string error = failure([&] { api_.version(Context(), connector_); });
  EXPECT_TRUE(error.starts_with(kMsgUnreachable)) << error;
}

TEST_F(AlertmanagerAPITest, HeadersThatNeverComeEndTheCall) {
  server_.setHandler(
      [](const FakeRequest&) { return FakeReply{.action = FakeReply::Action::Stall}; });
  std::string error = failure([&] { api_.version(Context(), connector_); });
  EXPECT_EQ(error, std::string(kMsgUnreachable) + "timeout awaiting response headers");
}

}  // namespace
}  // namespace ravenly
