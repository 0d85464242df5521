// FCM wake-ups against a local stand-in that is both the OAuth token
// endpoint and the FCM API: the token exchange, the message body, the
// 60-second repetition until the receipt, back-off after failures, and the
// start-up checks of the credentials file.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "app/app.h"
#include "app/senders/fcm_sender.h"
#include "app/senders/notifications.h"
#include "sender_fixture.h"
#include "support/fake_server.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;

constexpr const char* kPublicURL = "https://ravenly.example";

std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    std::string value = pair.substr(eq + 1);
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%') {
        decoded += char(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i] == '+' ? ' ' : value[i];
      }
    }
    out[pair.substr(0, eq)] = decoded;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::string credentials(const std::string& pem, const std::string& tokenURI,
                        const std::string& projectId) {
  json::object file{{"type", "service_account"},
                    {"private_key_id", "kid-1"},
                    {"private_key", pem},
                    {"client_email", "push@project.iam.gserviceaccount.com"},
                    {"token_uri", tokenURI}};
  if (!projectId.empty()) file["project_id"] = projectId;
  return boost::json::serialize(file);
}

class FCMTest : public test::SenderTest {
 protected:
  void SetUp() override {
    test::SenderTest::SetUp();
    if (IsSkipped()) return;
    rsa_ = test::makeKey("RSA", nullptr);
    server_.setHandler([this](const FakeRequest& req) {
      if (req.path() == "/token") {
        ++tokensIssued_;
        return FakeReply::json(200, R"({"access_token":"tok-)" + std::to_string(tokensIssued_) +
                                        R"(","expires_in":3599,"token_type":"Bearer"})");
      }
      return FakeReply::json(fcmStatus_, R"({"name":"projects/p1/messages/1"})");
    });
    Config config = test::testConfig();
    config.publicURL = kPublicURL;
    config.notifications.fcmURL = server_.url();
    std::string file = dir_.write(
        "fcm.json", credentials(test::privatePEM(rsa_.get()), server_.url() + "/token", "p1"));
    client_ = std::make_unique<http::Client>(fcmClientOptions());
    sender_ = std::make_unique<FCMSender>(
        pool(), config,
        std::make_unique<ServiceAccountTokens>(loadServiceAccount(file), std::string(kFCMScope),
                                               *client_, clock_),
        *client_);
  }

  std::vector<FakeRequest> messages() {
    std::vector<FakeRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path() != "/token") out.push_back(r);
    }
    return out;
  }

  ManualClock clock_{ravenly::now()};
  test::EvpKey rsa_{nullptr, EVP_PKEY_free};
  test::TempDir dir_;
  FakeServer server_;
  int tokensIssued_ = 0;
  int fcmStatus_ = 200;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<FCMSender> sender_;
};

TEST_F(FCMTest, ExchangesTheAssertionAndSendsDataMessages) {
  std::string device = addDevice("alice", "pixel", "fcm", "fcm-token-1");
  Alert alert = addAlert();
  std::string critical = addDelivery(alert, device, true, 0);
  Alert other = addAlert("firing", "warning");
  std::string warning = addDelivery(other, device, false, 1);
  sender_->tickFCM(Context());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const FakeRequest& exchange = requests[0];
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.path(), "/token");
  EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
  auto form = formFields(exchange.body);
  EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  auto assertion = test::verifyJWT(form["assertion"], rsa_.get(), false);
  EXPECT_TRUE(assertion.verified);
  EXPECT_EQ(assertion.header.at("alg").as_string(), "RS256");
  EXPECT_EQ(assertion.header.at("kid").as_string(), "kid-1");
  EXPECT_EQ(assertion.claims.at("iss").as_string(), "push@project.iam.gserviceaccount.com");
  EXPECT_EQ(assertion.claims.at("scope").as_string(),
            "https://www.googleapis.com/auth/firebase.messaging");
  EXPECT_EQ(assertion.claims.at("aud").as_string(), server_.url() + "/token");
  EXPECT_EQ(assertion.claims.at("exp").as_int64() - assertion.claims.at("iat").as_int64(), 3600);

  struct Expected {
    std::string delivery;
    const Alert* alert;
    const char* priority;
  };
  for (auto [i, e] : {std::pair{1, Expected{critical, &alert, "high"}},
                      std::pair{2, Expected{warning, &other, "normal"}}}) {
    const FakeRequest& msg = requests[std::size_t(i)];
    EXPECT_EQ(msg.path(), "/v1/projects/p1/messages:send");
    EXPECT_EQ(msg.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(msg.header("Content-Type"), "application/json");
    EXPECT_EQ(msg.body, R"({"message":{"android":{"priority":")" + std::string(e.priority) +
                            R"(","ttl":"86400s"},"data":{"alert_id":")" + e.alert->id +
                            R"(","delivery_id":")" + e.delivery + R"(","device_id":")" + device +
                            R"(","revision":"1","server_url":"https://ravenly.example"},)"
                            R"("token":"fcm-token-1"}})");
    auto row = delivery(e.delivery);
    EXPECT_EQ(row.text(0, 0), "dispatched");
    EXPECT_EQ(row.text(0, 2), "");
    EXPECT_NEAR(row.int64(0, 5), 60, 2);
    EXPECT_EQ(
        timelineOf(e.alert->id).back(),
        std::make_tuple(std::string("dispatched"), std::string("fcm"), device, std::int64_t(1),
                        std::string("FCM accepted wake-up; device receipt pending")));
  }
}

TEST_F(FCMTest, RepeatsEveryMinuteUntilTheDeviceReceivesIt) {
  std::string device = addDevice("alice", "pixel", "fcm", "fcm-token-1");
  Alert alert = addAlert();
  std::string id = addDelivery(alert, device, true);
  sender_->tickFCM(Context());
  sender_->tickFCM(Context());  // not due again yet
  EXPECT_EQ(messages().size(), 1u);
  for (int i = 0; i < 3; ++i) {
    makeDue(id);
    sender_->tickFCM(Context());
  }
  EXPECT_EQ(messages().size(), 4u);
  EXPECT_EQ(tokensIssued_, 1);  // the access token is reused
  EXPECT_EQ(delivery(id).int64(0, 1), 4);
  // Only the first wake-up is history.
  auto history = timelineOf(alert.id);
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](const auto& row) { return std::get<0>(row) == "dispatched"; }),
            1);

  sql("UPDATE deliveries SET received_at = now(), status = 'received' WHERE id = $1", id);
  makeDue(id);
  sender_->tickFCM(Context());
  EXPECT_EQ(messages().size(), 4u);
  EXPECT_EQ(delivery(id).text(0, 0), "received");

  // An expired access token is renewed.
  Alert next = addAlert();
  addDelivery(next, device, true);
  clock_.advance(1h);
  sender_->tickFCM(Context());
  EXPECT_EQ(tokensIssued_, 2);
  EXPECT_EQ(messages().back().header("Authorization"), "Bearer tok-2");
}

TEST_F(FCMTest, FailuresBackOffExponentially) {
  std::string device = addDevice("alice", "pixel", "fcm", "fcm-token-1");
  Alert alert = addAlert();
  std::string id = addDelivery(alert, device, true);
  fcmStatus_ = 404;
  for (std::int64_t expected : {30, 60, 120, 240, 480, 900, 900}) {
    sender_->tickFCM(Context());
    auto row = delivery(id);
    EXPECT_EQ(row.text(0, 0), "failed");
    EXPECT_EQ(row.text(0, 2), "FCM HTTP 404");
    EXPECT_NEAR(row.int64(0, 5), expected, 2);
    EXPECT_EQ(timelineOf(alert.id).back(),
              std::make_tuple(std::string("delivery_failed"), std::string("fcm"), device,
                              std::int64_t(1), std::string("FCM HTTP 404")));
    makeDue(id);
  }
  EXPECT_EQ(messages().size(), 7u);

  // A token endpoint that refuses is the outcome too, and the pass goes on.
  server_.setHandler(
      [](const FakeRequest&) { return FakeReply::json(400, R"({"error":"invalid_grant"})"); });
  clock_.advance(2h);
  sender_->tickFCM(Context());
  EXPECT_EQ(delivery(id).text(0, 2), "oauth2: cannot fetch token: HTTP 400 invalid_grant");
}

TEST(FCMDelayTest, Schedule) {
  EXPECT_EQ(FCMSender::retryDelaySeconds(false, 9), 60);
  std::int64_t expected[] = {15, 30, 60, 120, 240, 480, 900, 900, 900};
  for (std::int64_t attempts = 0; attempts < 9; ++attempts) {
    EXPECT_EQ(FCMSender::retryDelaySeconds(true, attempts), expected[attempts]) << attempts;
  }
}

TEST(FCMStartTest, CredentialFilesThatStopTheStart) {
  auto rsa = test::makeKey("RSA", nullptr);
  auto ec = test::makeKey("EC", "P-256");
  std::string pem = test::privatePEM(rsa.get());
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  Case cases[] = {
      {"no project", dir.write("a.json", credentials(pem, "", "")), "FCM project_id required"},
      {"missing file", (dir.path() / "absent.json").string(),
       "read FCM credentials " + (dir.path() / "absent.json").string() +
           ": No such file or directory"},
      {"not JSON", dir.write("b.json", "{"), "parse FCM credentials: invalid JSON"},
      {"not a service account",
       dir.write("c.json", R"({"type":"authorized_user","project_id":"p1"})"),
       R"(parse FCM credentials: 'type' field is "authorized_user" (expected "service_account"))"},
      {"EC key", dir.write("d.json", credentials(test::privatePEM(ec.get()), "", "p1")),
       "parse FCM credentials: private key is not an RSA key"},
  };
  for (const auto& c : cases) {
    Config config = test::testConfig();
    config.fcmCredentials = c.path;
    try {
      App::New(nullptr, config);
      ADD_FAILURE() << c.name << ": start-up accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  Config config = test::testConfig();
  config.fcmCredentials = dir.write("ok.json", credentials(pem, "", "p1"));
  EXPECT_NO_THROW(App::New(nullptr, config));
}

// The loaded credentials reach the status answer and the device routes.
TEST(FCMStartTest, AConfiguredProviderIsAnnounced) {
  RAVENLY_REQUIRE_DATABASE();
  auto rsa = test::makeKey("RSA", nullptr);
  test::TempDir dir;
  std::string file = dir.write("fcm.json", credentials(test::privatePEM(rsa.get()), "", "p1"));
  test::TestApp app([&](Config& c) { c.fcmCredentials = file; });
  auto status = app.client().get("/v1/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(status.json().at("fcm_enabled").as_bool());
  test::TestApp plain;
  EXPECT_FALSE(plain.client().get("/v1/status").json().at("fcm_enabled").as_bool());
}

}  // namespace
}  // namespace ravenly
