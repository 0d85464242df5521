// APNs pushes against a local stand-in: the request's path, headers and
// body for visible and silent pushes, the provider token and its reuse,
// deliveries received before or during their push, failures and the attempt
// limit, start-up checks of the key, and one real HTTP/2-over-TLS exchange.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "app/app.h"
#include "app/observability/server_metrics.h"
#include "app/senders/apns_sender.h"
#include "app/senders/notifications.h"
#include "sender_fixture.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;

const std::string kToken = std::string(64, 'a');
constexpr const char* kVisibleBody =
    R"({"alert_id":"%A","aps":{"alert":{"body":"Есть инцидент, требующий внимания. Откройте приложение.","title":"Ravenly"},"category":"INCIDENT","content-available":1,"interruption-level":"time-sensitive","sound":"default"},"delivery_id":"%D","device_id":"%V"})";
constexpr const char* kSilentBody =
    R"({"alert_id":"%A","aps":{"content-available":1},"delivery_id":"%D","device_id":"%V"})";

std::string fill(std::string text, const std::string& alert, const std::string& delivery,
                 const std::string& device) {
  const std::pair<std::string, std::string> marks[] = {
      {"%A", alert}, {"%D", delivery}, {"%V", device}};
  for (const auto& [mark, value] : marks) text.replace(text.find(mark), 2, value);
  return text;
}

std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class APNsTest : public test::SenderTest {
 protected:
  void SetUp() override {
    test::SenderTest::SetUp();
    if (IsSkipped()) return;
    key_ = test::makeKey("EC", "P-256");
    config_.apnsPrivateKey = test::privatePEM(key_.get());
    config_.apnsKeyId = "KEY123";
    config_.apnsTeamId = "TEAM42";
    config_.apnsTopic = "app.ravenly.ios";
    config_.apnsURL = server_.url();
    client_ = std::make_unique<http::Client>(notificationClientOptions());
    sender_ = std::make_unique<APNsSender>(pool(), clock_, config_, APNsSender::loadKey(config_),
                                           *client_);
  }

  ManualClock clock_{ravenly::now()};
  test::EvpKey key_{nullptr, EVP_PKEY_free};
  NotificationConfig config_;
  FakeServer server_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<APNsSender> sender_;
};

TEST_F(APNsTest, VisibleAndSilentPushesCarryTheirHeadersAndBody) {
  std::string device = addDevice("alice", "iphone", "apns", kToken);
  Alert firing = addAlert();
  Alert acked = addAlert("acknowledged");
  std::string loud = addDelivery(firing, device, true, 0);
  // Silent although audible: the alert no longer fires.
  std::string quiet = addDelivery(acked, device, true, 2);
  sender_->tickAPNs(Context());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  struct Expected {
    std::string delivery, alert, body, pushType, priority;
  };
  Expected expected[] = {
      {loud, firing.id, fill(kVisibleBody, firing.id, loud, device), "alert", "10"},
      {quiet, acked.id, fill(kSilentBody, acked.id, quiet, device), "background", "5"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const FakeRequest& req = requests[i];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/3/device/" + kToken);
    EXPECT_EQ(req.body, expected[i].body);
    EXPECT_EQ(req.header("apns-topic"), "app.ravenly.ios");
    EXPECT_EQ(req.header("apns-collapse-id"), expected[i].alert);
    EXPECT_EQ(req.header("apns-expiration"), std::to_string(unixSeconds(clock_.now()) + 3600));
    EXPECT_EQ(req.header("apns-push-type"), expected[i].pushType);
    EXPECT_EQ(req.header("apns-priority"), expected[i].priority);
    EXPECT_EQ(req.header("authorization"), "bearer " + sender_->providerToken());

    auto row = delivery(expected[i].delivery);
    EXPECT_EQ(row.text(0, 0), "apns_accepted");
    EXPECT_EQ(row.int64(0, 1), 1);
    EXPECT_EQ(row.text(0, 2), "");
    EXPECT_TRUE(row.boolean(0, 3));  // lease ended
    EXPECT_TRUE(row.boolean(0, 4));  // apns_accepted_at
    EXPECT_EQ(
        timelineOf(expected[i].alert).back(),
        std::make_tuple(std::string("dispatched"), std::string("apns"), device, std::int64_t(-1),
                        std::string("APNs accepted; device receipt pending")));
  }
  // Accepted pushes are never sent again.
  makeDue(loud);
  sender_->tickAPNs(Context());
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(APNsTest, ProviderTokenIsSignedAndReusedForThirtyMinutes) {
  std::string token = sender_->providerToken();
  auto parts = test::verifyJWT(token, key_.get(), true);
  EXPECT_TRUE(parts.verified);
  EXPECT_EQ(json::serialize(parts.header), R"({"alg":"ES256","kid":"KEY123"})");
  EXPECT_EQ(json::serialize(parts.claims),
            R"({"iat":)" + std::to_string(unixSeconds(clock_.now())) + R"(,"iss":"TEAM42"})");

  clock_.advance(29min + 59s);
  EXPECT_EQ(sender_->providerToken(), token);
  clock_.advance(1s);
  std::string renewed = sender_->providerToken();
  EXPECT_NE(renewed, token);
  EXPECT_TRUE(test::verifyJWT(renewed, key_.get(), true).verified);
  EXPECT_EQ(test::verifyJWT(renewed, key_.get(), true).claims.at("iat").as_int64(),
            unixSeconds(clock_.now()));
}

TEST_F(APNsTest, DeliveriesReceivedBeforeOrDuringTheirPush) {
  std::string device = addDevice("alice", "iphone", "apns", kToken);
  Alert alert = addAlert();
  std::string early = addDelivery(alert, device, true);
  sql("UPDATE deliveries SET received_at = now(), status = 'received' WHERE id = $1", early);
  sender_->tickAPNs(Context());
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(delivery(early).text(0, 0), "received");

  // The receipt arrives while Apple is being asked: it keeps its status.
  Alert second = addAlert();
  std::string during = addDelivery(second, device, true);
  server_.setHandler([&](const FakeRequest&) {
    sql("UPDATE deliveries SET received_at = now(), status = 'received' WHERE id = $1", during);
    return FakeReply{};
  });
  sender_->tickAPNs(Context());
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(delivery(during).text(0, 0), "received");
}

TEST_F(APNsTest, OnlyLiveAPNsDevicesAreClaimed) {
  std::string revoked = addDevice("alice", "old", "apns", kToken);
  sql("UPDATE devices SET revoked = true WHERE id = $1", revoked);
  std::string switched = addDevice("bob", "switched", "websocket", kToken);
  std::string disabled = addDevice("carol", "disabled", "apns", kToken);
  sql("UPDATE users SET disabled = true WHERE id = 'carol'");
  std::string noToken = addDevice("alice", "blank", "apns", "");
  Alert alert = addAlert();
  for (const auto& d : {revoked, switched, disabled, noToken}) addDelivery(alert, d, true);
  sender_->tickAPNs(Context());
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(APNsTest, FailuresAreRecordedAndRetriedUpToFiveAttempts) {
  std::string device = addDevice("alice", "iphone", "apns", kToken);
  Alert alert = addAlert();
  std::string id = addDelivery(alert, device, true);
  server_.setHandler([](const FakeRequest&) { return FakeReply{.status = 410, .body = "gone"}; });

  sender_->tickAPNs(Context());
  auto row = delivery(id);
  EXPECT_EQ(row.text(0, 0), "failed");
  EXPECT_EQ(row.text(0, 2), "APNs HTTP 410");
  EXPECT_NEAR(row.int64(0, 5), 60, 2);
  EXPECT_FALSE(row.boolean(0, 4));
  EXPECT_EQ(timelineOf(alert.id).back(),
            std::make_tuple(std::string("delivery_failed"), std::string("apns"), device,
                            std::int64_t(-1), std::string("APNs HTTP 410")));
  // Not again before its time.
  sender_->tickAPNs(Context());
  EXPECT_EQ(server_.requestCount(), 1u);

  // A transport failure counts the same way.
  http::Client unreachable(notificationClientOptions());
  NotificationConfig down = config_;
  {
    FakeServer gone;
    down.apnsURL = gone.url();
  }
  APNsSender failing(pool(), clock_, down, APNsSender::loadKey(down), unreachable);
  makeDue(id);
  failing.tickAPNs(Context());
  EXPECT_EQ(delivery(id).text(0, 2), "APNs connection failed");

  for (int i = 0; i < 5; ++i) {
    makeDue(id);
    sender_->tickAPNs(Context());
  }
  EXPECT_EQ(delivery(id).int64(0, 1), 5);
  EXPECT_EQ(server_.requestCount(), 4u);  // attempts 1, 3, 4 and 5 reached the stand-in
}

TEST_F(APNsTest, ASlowProviderNeverHoldsThePassPastItsDeadline) {
  std::string device = addDevice("alice", "iphone", "apns", kToken);
  Alert alert = addAlert();
  std::string id = addDelivery(alert, device, true);
  server_.setHandler(
      [](const FakeRequest&) { return FakeReply{.action = FakeReply::Action::Stall}; });
  Context cycle = Context().withTimeout(500ms);
  // The push fails with the cycle's deadline; the outcome can no longer be
  // written under it, so the lease simply runs out.
  EXPECT_ANY_THROW(sender_->tickAPNs(cycle));
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(delivery(id).int64(0, 1), 1);
}

struct BadKeyCase {
  const char* name;
  std::function<void(NotificationConfig&)> adjust;
  const char* message;
};

TEST(APNsStartTest, BadKeysStopTheStart) {
  auto p256 = test::makeKey("EC", "P-256");
  auto p384 = test::makeKey("EC", "P-384");
  auto rsa = test::makeKey("RSA", nullptr);
  std::string good = test::privatePEM(p256.get());
  BadKeyCase cases[] = {
      {"no PEM", [](NotificationConfig& c) { c.apnsPrivateKey = "not a key"; },
       "invalid APNs private key PEM"},
      {"not PKCS #8",
       [](NotificationConfig& c) {
         c.apnsPrivateKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
       },
       "invalid APNs private key"},
      {"RSA", [&](NotificationConfig& c) { c.apnsPrivateKey = test::privatePEM(rsa.get()); },
       "APNs requires P-256 key"},
      {"P-384", [&](NotificationConfig& c) { c.apnsPrivateKey = test::privatePEM(p384.get()); },
       "APNs requires P-256 key"},
      {"no topic",
       [&](NotificationConfig& c) {
         c.apnsPrivateKey = good;
         c.apnsTopic = "";
       },
       "APNs team, key id and topic required"},
      {"no team",
       [&](NotificationConfig& c) {
         c.apnsPrivateKey = good;
         c.apnsTeamId = "";
       },
       "APNs team, key id and topic required"},
  };
  for (const auto& c : cases) {
    Config config = test::testConfig();
    config.notifications.apnsKeyId = "KEY123";
    config.notifications.apnsTeamId = "TEAM42";
    config.notifications.apnsTopic = "app.ravenly.ios";
    c.adjust(config.notifications);
    try {
      App::New(nullptr, config);
      ADD_FAILURE() << c.name << ": start-up accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  Config config = test::testConfig();
  config.notifications.apnsPrivateKey = good;
  config.notifications.apnsKeyId = "KEY123";
  config.notifications.apnsTeamId = "TEAM42";
  config.notifications.apnsTopic = "app.ravenly.ios";
  EXPECT_NO_THROW(App::New(nullptr, config));
}

// A real HTTP/2 server with TLS (nghttpd and a throwaway certificate): the
// push goes over HTTP/2, and later calls reuse the same connection.
TEST_F(APNsTest, PushesTravelOverHTTP2WithTLS) {
  if (access("/usr/sbin/nghttpd", X_OK) != 0 && access("/usr/bin/nghttpd", X_OK) != 0) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/deps.sh installs it)";
  }
  test::TempDir dir;
  std::string certificate = (dir.path() / "cert.pem").string();
  std::string keyFile = (dir.path() / "key.pem").string();
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout " +
      keyFile + " -out " + certificate +
      " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      ">/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The file Apple's path names, so the server answers 200.
  dir.write("root/3/device/" + kToken, "");

  unsigned short port = test::freePort();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string docroot = "--htdocs=" + (dir.path() / "root").string();
    execlp("nghttpd", "nghttpd", "--address=127.0.0.1", docroot.c_str(),
           std::to_string(port).c_str(), keyFile.c_str(), certificate.c_str(), nullptr);
    _exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  http::ClientOptions options = notificationClientOptions();
  options.caFile = certificate;
  http::Client client(options);
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Wait for the server to listen: bounded, and the first answer ends it.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    try {
      up =
          client.send(Context().withTimeout(2s), http::ClientRequest{.url = base + "/"}).status > 0;
    } catch (const http::TransportError&) {
      usleep(50000);
    }
  }
  ASSERT_TRUE(up) << "nghttpd did not start";
  std::size_t opened = client.connectionsOpened();

  NotificationConfig config = config_;
  config.apnsURL = base;
  APNsSender sender(pool(), clock_, config, APNsSender::loadKey(config), client);
  std::string device = addDevice("alice", "iphone", "apns", kToken);
  Alert alert = addAlert();
  std::string id = addDelivery(alert, device, true);
  sender.tickAPNs(Context());
  EXPECT_EQ(delivery(id).text(0, 0), "apns_accepted") << delivery(id).text(0, 2);

  http::ClientResponse check = client.send(Context(), http::ClientRequest{.url = base + "/"});
  EXPECT_EQ(check.httpVersion, "2");
  EXPECT_EQ(client.connectionsOpened(), opened);  // no new TLS handshake for the push
}

// The App's worker cycle runs the senders: a due push and a due text leave
// through the providers, and the server's own metrics count both and the
// cycle.
TEST(SenderWiringTest, TheWorkerCycleRunsTheSendersAndCountsWhatLeft) {
  RAVENLY_REQUIRE_DATABASE();
  FakeServer provider;
  provider.setHandler([](const FakeRequest& req) {
    if (req.path().starts_with("/3/device/")) return FakeReply{};
    return FakeReply::json(201, R"({"sid":"SM1"})");
  });
  test::EvpKey key = test::makeKey("EC", "P-256");
  test::TestApp server([&](Config& config) {
    NotificationConfig& n = config.notifications;
    n.apnsPrivateKey = test::privatePEM(key.get());
    n.apnsKeyId = "KEY123";
    n.apnsTeamId = "TEAM42";
    n.apnsTopic = "app.ravenly.ios";
    n.apnsURL = provider.url();
    n.twilioSID = "AC1";
    n.twilioToken = "secret";
    n.twilioFrom = "+15550000000";
    n.twilioURL = provider.url();
    n.phoneAllowlist = "+15551234567";
  });
  auto sql = [&](std::string_view query, const auto&... args) {
    return server.pool().exec(Context(), query, args...);
  };
  sql("INSERT INTO workspaces (id, name) VALUES ('ws_main', 'Ops')");
  sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
      "VALUES ('src_main', 'ws_main', 'Prod', 'generic', 'digest', 'hint')");
  sql("INSERT INTO users (id, workspace_id, email, name, role) "
      "VALUES ('alice', 'ws_main', 'alice@example.com', 'Alice', 'responder')");
  sql("INSERT INTO devices (id, workspace_id, user_id, name, mode, push_token) "
      "VALUES ('dev_iphone', 'ws_main', 'alice', 'iPhone', 'apns', $1)",
      kToken);
  sql("INSERT INTO notification_contacts (user_id, workspace_id, phone, sms, voice, "
      "delay_seconds) VALUES ('alice', 'ws_main', '+15551234567', true, false, 0)");
  Alert alert;
  alert.id = "alt_wired";
  alert.source_id = "src_main";
  alert.source_name = "Prod";
  alert.fingerprint = alert.id;
  alert.state = AlertState::Firing;
  alert.severity = alert.notification_severity = "critical";
  alert.title = "Disk full";
  alert.count = alert.revision = 1;
  alert.created_at = alert.starts_at = alert.last_seen = ravenly::now();
  {
    db::Tx tx(server.pool(), Context());
    saveAlert(tx, "ws_main", alert);
    tx.commit();
  }
  Delivery payload{.id = "del_wired",
                   .alert_id = alert.id,
                   .revision = 1,
                   .audible = true,
                   .alert = encodeAlert(alert)};
  sql("INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, "
      "payload, audible, next_attempt) VALUES ($1, 'ws_main', $2, 'dev_iphone', 1, 0, "
      "$3::jsonb, true, now() - interval '1 second')",
      payload.id, alert.id, json::encode(payload));
  sql("INSERT INTO phone_notifications (id, workspace_id, alert_id, user_id, phone, channel, "
      "next_attempt) VALUES ('phone_wired', 'ws_main', $1, 'alice', '+15551234567', 'sms', "
      "now() - interval '1 second')",
      alert.id);

  server.app().runWorkerCycle(Context());

  std::vector<std::string> paths;
  for (const FakeRequest& req : provider.requests()) paths.push_back(req.path());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/2010-04-01/Accounts/AC1/Messages.json",
                                             "/3/device/" + kToken}));
  EXPECT_EQ(sql("SELECT status FROM phone_notifications WHERE id = 'phone_wired'").text(0, 0),
            "sent");
  std::string text = server.app().metrics().exposition();
  for (const char* line : {"ravenly_deliveries_handed_over_total{channel=\"apns\"} 1",
                           "ravenly_deliveries_handed_over_total{channel=\"sms\"} 1",
                           "ravenly_deliveries_handed_over_total{channel=\"fcm\"} 0",
                           "ravenly_worker_cycle_duration_seconds_count 1"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace ravenly
