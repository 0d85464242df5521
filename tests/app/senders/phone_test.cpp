// SMS and voice notifications against a local Twilio stand-in: scheduling
// at page time plus the delay, approved numbers only, cancellation once the
// alert stops firing, exactly one attempt whatever the provider does, and
// the phone settings endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/delivery/delivery_queue.h"
#include "app/senders/notifications.h"
#include "app/senders/phone_channel.h"
#include "sender_fixture.h"
#include "support/api.h"
#include "support/fake_server.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;

constexpr const char* kApproved = "+79991234567";
constexpr const char* kOther = "+79990000000";
constexpr const char* kSMSBody =
    "Body=Ravenly%3A+critical+incident+requires+your+attention.+Open+Ravenly+to+acknowledge."
    "&From=%2B15550001111&To=%2B79991234567";
constexpr const char* kVoiceBody =
    "From=%2B15550001111&Timeout=25&To=%2B79991234567&Twiml=%3CResponse%3E%3CSay%3ERavenly%3A+"
    "critical+incident+requires+your+attention.+Open+Ravenly+to+acknowledge.%3C%2FSay%3E%3C%2F"
    "Response%3E";

class PhoneTest : public test::SenderTest {
 protected:
  void SetUp() override {
    test::SenderTest::SetUp();
    if (IsSkipped()) return;
    config_.twilioSID = "AC123";
    config_.twilioToken = "twilio-secret";
    config_.twilioFrom = "+15550001111";
    config_.phoneAllowlist = std::string(" ") + kApproved + " , +10000000000,";
    config_.twilioURL = server_.url();
    server_.setHandler([](const FakeRequest& req) {
      return FakeReply::json(201, R"({"sid":"SM)" + std::to_string(req.body.size()) + R"("})");
    });
    client_ = std::make_unique<http::Client>(notificationClientOptions());
    phone_ = std::make_unique<PhoneChannel>(pool(), config_, *client_);
    queue_ = std::make_unique<DeliveryQueue>(SystemClock::instance(), phone_.get());
    setContact("alice", kApproved, true, true, 60);
  }

  void setContact(const std::string& user, const std::string& phone, bool sms, bool voice,
                  int delay) {
    sql("INSERT INTO notification_contacts (user_id, workspace_id, phone, sms, voice, "
        "delay_seconds) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (user_id) DO UPDATE "
        "SET phone = $3, sms = $4, voice = $5, delay_seconds = $6",
        user, kWorkspace, phone, sms, voice, delay);
  }

  void page(const Alert& alert, PageTargets recipients, bool sound = true) {
    db::Tx tx(pool(), Context());
    queue_->enqueue(tx, kWorkspace, PageRequest{std::move(recipients), sound, std::nullopt}, alert);
    tx.commit();
  }

  // (channel, status, seconds until due) per notification of the alert.
  std::vector<std::tuple<std::string, std::string, std::int64_t>> notifications(
      const Alert& alert) {
    auto rows = sql(
        "SELECT channel, status, round(extract(epoch FROM next_attempt - $2::timestamptz))::bigint "
        "FROM phone_notifications WHERE alert_id = $1 ORDER BY channel",
        alert.id, pagedAt_);
    std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
    for (int i = 0; i < rows.rows(); ++i) {
      out.emplace_back(rows.text(i, 0), rows.text(i, 1), rows.int64(i, 2));
    }
    return out;
  }

  void makeDue(const Alert& alert) {
    sql("UPDATE phone_notifications SET next_attempt = now() - interval '1 second' "
        "WHERE alert_id = $1",
        alert.id);
  }

  Time pagedAt_ = ravenly::now();
  NotificationConfig config_;
  FakeServer server_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<PhoneChannel> phone_;
  std::unique_ptr<DeliveryQueue> queue_;
};

using Rows = std::vector<std::tuple<std::string, std::string, std::int64_t>>;

TEST_F(PhoneTest, ApprovedNumbersAreTextedAndCalledAfterTheDelay) {
  setContact("bob", kOther, true, true, 0);  // not on the list
  setContact("carol", kApproved, true, false, 300);
  Alert alert = addAlert();
  page(alert, {{"alice", pagedAt_}, {"bob", pagedAt_}, {"carol", pagedAt_ + 30s}});
  EXPECT_EQ(sql("SELECT count(*) FROM phone_notifications WHERE user_id = 'bob'").int64(0, 0), 0);
  auto carol =
      sql("SELECT channel, round(extract(epoch FROM next_attempt - $1::timestamptz)) "
          "FROM phone_notifications WHERE user_id = 'carol'",
          pagedAt_);
  ASSERT_EQ(carol.rows(), 1);
  EXPECT_EQ(carol.text(0, 0), "sms");
  EXPECT_EQ(carol.int64(0, 1), 330);
  sql("DELETE FROM phone_notifications WHERE user_id = 'carol'");
  EXPECT_EQ(notifications(alert), (Rows{{"sms", "pending", 60}, {"voice", "pending", 60}}));

  phone_->tickPhone(Context());  // not due before the delay
  EXPECT_EQ(server_.requestCount(), 0u);

  makeDue(alert);
  phone_->tickPhone(Context());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, FakeRequest> byPath;
  for (const auto& r : requests) byPath[r.path()] = r;
  const FakeRequest& sms = byPath.at("/2010-04-01/Accounts/AC123/Messages.json");
  const FakeRequest& voice = byPath.at("/2010-04-01/Accounts/AC123/Calls.json");
  EXPECT_EQ(sms.body, kSMSBody);
  EXPECT_EQ(voice.body, kVoiceBody);
  for (const auto* r : {&sms, &voice}) {
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->header("Authorization"), "Basic QUMxMjM6dHdpbGlvLXNlY3JldA==");
    EXPECT_EQ(r->header("Content-Type"), "application/x-www-form-urlencoded");
  }
  auto stored =
      sql("SELECT status, provider_id, last_error FROM phone_notifications "
          "WHERE alert_id = $1 AND channel = 'sms'",
          alert.id);
  EXPECT_EQ(stored.text(0, 0), "sent");
  EXPECT_EQ(stored.text(0, 1), "SM" + std::to_string(sms.body.size()));
  EXPECT_EQ(stored.text(0, 2), "Provider accepted; delivery and human ACK are not confirmed");
  auto history = timelineOf(alert.id);
  EXPECT_EQ(std::count(history.begin(), history.end(),
                       std::make_tuple(std::string("phone_sent"), std::string("sms"), std::string(),
                                       std::int64_t(-1),
                                       std::string("Provider accepted; delivery and human ACK "
                                                   "are not confirmed"))),
            1);

  // Never a second time, even when scheduled again.
  page(alert, {{"alice", pagedAt_}});
  makeDue(alert);
  phone_->tickPhone(Context());
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(PhoneTest, NothingIsSentOnceTheAlertStopsFiring) {
  Alert alert = addAlert();
  page(alert, {{"alice", pagedAt_}});
  alert.state = AlertState::Acknowledged;
  alert.revision = 2;
  saveDocument(alert);
  page(alert, {}, false);
  EXPECT_EQ(notifications(alert), (Rows{{"sms", "cancelled", 60}, {"voice", "cancelled", 60}}));

  // Without a new page: the check at send time still finds it resolved.
  Alert second = addAlert();
  page(second, {{"alice", pagedAt_}});
  sql("UPDATE alerts SET state = 'resolved' WHERE id = $1", second.id);
  makeDue(alert);
  makeDue(second);
  phone_->tickPhone(Context());
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM phone_notifications WHERE alert_id = $1 AND "
                "status = 'cancelled'",
                second.id)
                .int64(0, 0),
            2);
}

TEST_F(PhoneTest, OnlyCriticalAudiblePagesOfWantedNumbers) {
  Alert warning = addAlert("firing", "warning");
  page(warning, {{"alice", pagedAt_}});
  Alert silent = addAlert();
  page(silent, {{"alice", pagedAt_}}, false);
  EXPECT_TRUE(notifications(warning).empty());
  EXPECT_TRUE(notifications(silent).empty());

  // The phone changed after scheduling: cancelled at send time.
  Alert alert = addAlert();
  page(alert, {{"alice", pagedAt_}});
  setContact("alice", "+10000000000", true, true, 60);
  makeDue(alert);
  phone_->tickPhone(Context());
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(std::get<1>(notifications(alert)[0]), "cancelled");

  // A user who is no longer paged loses what was scheduled for them.
  setContact("alice", kApproved, true, false, 60);
  setContact("bob", kApproved, true, false, 60);
  Alert shared = addAlert();
  page(shared, {{"alice", pagedAt_}, {"bob", pagedAt_}});
  shared.revision = 2;
  saveDocument(shared);
  page(shared, {{"bob", pagedAt_}});
  auto rows =
      sql("SELECT user_id, status FROM phone_notifications WHERE alert_id = $1 "
          "ORDER BY user_id",
          shared.id);
  ASSERT_EQ(rows.rows(), 2);
  EXPECT_EQ(rows.text(0, 1), "cancelled");
  EXPECT_EQ(rows.text(1, 1), "pending");
}

TEST_F(PhoneTest, EveryNotificationIsAttemptedExactlyOnce) {
  setContact("alice", kApproved, true, false, 0);
  struct Case {
    const char* name;
    FakeReply reply;
    const char* status;
    const char* text;
    const char* kind;
  };
  Case cases[] = {
      {"refused", FakeReply::json(400, R"({"code":21211})"), "failed", "Provider HTTP 400",
       "phone_failed"},
      {"no sid", FakeReply::json(201, "{}"), "failed", "Provider HTTP 201", "phone_failed"},
      {"no answer", FakeReply{.action = FakeReply::Action::Close}, "uncertain",
       "Provider outcome unknown", "phone_failed"},
      {"garbage", FakeReply{.action = FakeReply::Action::Raw, .body = "\x7f\x7f garbage\r\n\r\n"},
       "uncertain", "Provider outcome unknown", "phone_failed"},
  };
  for (const auto& c : cases) {
    server_.clear();
    server_.setHandler([&](const FakeRequest&) { return c.reply; });
    Alert alert = addAlert();
    page(alert, {{"alice", pagedAt_}});
    makeDue(alert);
    phone_->tickPhone(Context());
    makeDue(alert);
    phone_->tickPhone(Context());
    EXPECT_EQ(server_.requestCount(), 1u) << c.name;
    auto stored =
        sql("SELECT status, last_error FROM phone_notifications WHERE alert_id = $1", alert.id);
    EXPECT_EQ(stored.text(0, 0), c.status) << c.name;
    EXPECT_EQ(stored.text(0, 1), c.text) << c.name;
    EXPECT_EQ(timelineOf(alert.id).back(),
              std::make_tuple(std::string(c.kind), std::string("sms"), std::string(),
                              std::int64_t(-1), std::string(c.text)))
        << c.name;
  }

  // A send interrupted by a crash stays "sending" and becomes "uncertain".
  Alert alert = addAlert();
  page(alert, {{"alice", pagedAt_}});
  sql("UPDATE phone_notifications SET status = 'sending', attempted_at = now() - interval "
      "'3 minutes' WHERE alert_id = $1",
      alert.id);
  server_.clear();
  phone_->tickPhone(Context());
  EXPECT_EQ(server_.requestCount(), 0u);
  auto stuck =
      sql("SELECT status, last_error FROM phone_notifications WHERE alert_id = $1", alert.id);
  EXPECT_EQ(stuck.text(0, 0), "uncertain");
  EXPECT_EQ(stuck.text(0, 1), "Worker stopped during provider request");
}

TEST_F(PhoneTest, IdsAndNumbers) {
  EXPECT_EQ(phoneNotificationId("alt_1", "usr_1", "sms", 0),
            "phone_" + hash(std::string("alt_1\0usr_1\0sms", 15)));
  EXPECT_EQ(phoneNotificationId("alt_1", "usr_1", "voice", 2),
            "phone_" + hash(std::string("alt_1\0usr_1\0voice\0ack-repage-2", 30)));
  for (const char* good : {"+12345678", "+123456789012345", "+79991234567"}) {
    EXPECT_TRUE(validPhoneNumber(good)) << good;
  }
  for (const char* bad : {"", "+1234", "79991234567", "+09991234567", "+1234567890123456",
                          "+7999123456a", "+7 999 123 45 67"}) {
    EXPECT_FALSE(validPhoneNumber(bad)) << bad;
  }
  EXPECT_TRUE(phone_->approved(kApproved));
  EXPECT_TRUE(phone_->approved("+10000000000"));
  EXPECT_FALSE(phone_->approved(""));
  EXPECT_FALSE(phone_->approved("79991234567"));
}

class ChannelRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    app_ = std::make_unique<test::TestApp>([](Config& c) {
      c.notifications.twilioSID = "AC123";
      c.notifications.twilioToken = "secret";
      c.notifications.twilioFrom = "+15550001111";
      c.notifications.phoneAllowlist = kApproved;
    });
    auto client = app_->client();
    admin_ = test::setUpInstallation(client).token;
  }

  test::HttpResponse call(const std::string& method, const std::string& body,
                          const std::string& token) {
    return app_->client().request(method, "/v1/channels", body,
                                  {{"Authorization", "Bearer " + token}});
  }

  std::unique_ptr<test::TestApp> app_;
  std::string admin_;
};

TEST_F(ChannelRoutesTest, SettingsAreValidatedAndStored) {
  auto empty = call("GET", "", admin_);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            R"({"phone":"","sms":false,"voice":false,"delay_seconds":60,"available":true,)"
            R"("apns_available":false,"approved":false})"
            "\n");

  const std::string kFormat = "Укажите телефон в международном формате, например +79991234567";
  const std::string kDelay = "Задержка: от 0 до 3600 секунд";
  struct Case {
    const char* body;
    int status;
    std::string error;
  };
  for (const auto& c : {Case{R"({"phone":"+1234","sms":true})", 400, kFormat},
                        Case{R"({"phone":"79991234567"})", 400, kFormat},
                        Case{R"({"phone":"","voice":true})", 400, kFormat},
                        Case{R"({"phone":"+79991234567","delay_seconds":3601})", 400, kDelay},
                        Case{R"({"phone":"+79991234567","delay_seconds":-1})", 400, kDelay},
                        Case{R"({"phone":"","sms":false,"voice":false})", 200, ""}}) {
    auto res = call("POST", c.body, admin_);
    EXPECT_EQ(res.status, c.status) << c.body << " " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.error(), c.error) << c.body;
    }
  }

  auto saved = call("POST",
                    R"({"phone":"+79991234567","sms":true,"voice":false,"delay_seconds":0,)"
                    R"("approved":false,"available":false})",
                    admin_);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"phone":"+79991234567","sms":true,"voice":false,"delay_seconds":0,)"
                        R"("available":true,"apns_available":false,"approved":true})"
                        "\n");
  EXPECT_EQ(call("GET", "", admin_).body, saved.body);
  auto audit = app_->pool().exec(Context(), "SELECT action FROM audit ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(audit.text(0, 0), "notification.preferences");
  // Without a delay the default applies.
  auto defaulted = call("POST", R"({"phone":"+79990000000","voice":true})", admin_);
  EXPECT_EQ(defaulted.json().at("delay_seconds").as_int64(), 60);
  EXPECT_EQ(defaulted.json().at("approved").as_bool(), false);
}

}  // namespace
}  // namespace ravenly
