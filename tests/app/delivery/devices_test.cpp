// Pairing and paired devices end to end: codes and links, the device session
// a code becomes, listing and revoking (own devices, or all for an
// administrator), and what a device reports about itself.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "app/api/frame.h"
#include "app/api/service.h"
#include "app/audit/audit_log.h"
#include "app/delivery/device_routes.h"
#include "app/identity/identity.h"
#include "app/identity/session_store.h"
#include "core/ids.h"
#include "core/json.h"
#include "http/server.h"
#include "support/api.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::expect;
using test::HttpClient;
using test::HttpResponse;
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

// A query string with "&" shows that the link takes the URL unescaped.
constexpr const char* kPublicURL = "https://ravenly.example/oncall/?team=a&b=c";

const std::string kBadJSON = test::kBadJSON;
const std::string kSignIn = test::kSignIn;
const std::string kForbidden = test::kForbidden;
const std::string kNotFound = test::kNotFound;
// The tests compare these texts for equality with the error in an answer, so rewording a server
// message means changing it here too.
const std::string kNameRequired = "Укажите имя устройства";
// Pairing and reporting refuse an unknown mode with different texts: this one from POST
// /v1/devices/pair, kInvalidMode from PATCH /v1/device.
const std::string kPairMode = "Mode: websocket, fcm или apns";
const std::string kNoAPNs = "APNs не настроен на сервере";
// A server without FCM words the refusal by route, this text when pairing and kNoFCMReport when a
// device reports, while kNoAPNs serves both routes.
const std::string kNoFCMPairing = "FCM не настроен на сервере";
const std::string kCodeInvalid = "Код истёк или уже использован";
const std::string kTooLarge = "Payload too large";
const std::string kInvalidMode = "Invalid mode";
const std::string kNoFCMReport = "FCM unavailable";
const std::string kBadAPNsToken = "Некорректный APNs device token";
const std::string kBadPushToken = "Некорректный push token";
const std::string kBadDiagnostics = "Некорректный объект diagnostics";

Headers as(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string body(const json::object& o) { return json::serialize(o); }

// What the tests of both fixtures do over HTTP.
class DeviceCalls {
 protected:
  // Each fixture supplies its own server and database through these two, so the helpers below run
  // unchanged against either setup.
  virtual HttpClient client() = 0;
  virtual db::Pool& database() = 0;

  // Runs a statement straight on the pool, past the HTTP routes, with args bound to $1, $2 and so
  // on. Tests use it to look at stored rows and to create states that the routes would not produce
  // on demand.
  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return database().exec(Context(), query, args...);
  }

  // An empty token sends no Authorization header at all, which is how the tests make an anonymous
  // request; it does not send an empty Bearer value.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& payload = {}) {
    return client().request(method, target, payload, token.empty() ? Headers{} : as(token));
  }

  // The token must belong to someone who may pair, since anything but 201 is reported as a failure
  // here. Tests of refusals use call() directly.
  std::string newCode(const std::string& token) {
    return str(expect(201, call("POST", "/v1/pairing", token)).json().at("code"));
  }

  // Sends no session: the code alone decides whose device this becomes. The answer comes back
  // unchecked so that callers can also expect a refusal.
  HttpResponse pair(const std::string& code, const std::string& name = "Pixel",
                    const std::string& mode = "websocket") {
    return call("POST", "/v1/devices/pair", "",
                body({{"code", code}, {"name", name}, {"mode", mode}}));
  }

  // A paired device of the user behind `token`: {id, session token}.
  std::pair<std::string, std::string> device(const std::string& token,
                                             const std::string& name = "Pixel",
                                             const std::string& mode = "websocket") {
    // Makes two requests, one to create a code as the user and one to redeem it anonymously, and
    // expects 201 from both. Each call therefore leaves one more device row.
    auto out = expect(201, pair(newCode(token), name, mode)).json();
    return {str(out.at("device_id")), str(out.at("token"))};
  }

  // The path carries no device id; the server takes the device from the session behind
  // deviceToken, so a caller can only address its own device.
  HttpResponse report(const std::string& deviceToken, const std::string& payload) {
    return call("PATCH", "/v1/device", deviceToken, payload);
  }
};

class DeviceTest : public ::testing::Test, protected DeviceCalls {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    // The public URL is set before the app is used because the pairing answer repeats it as
    // server_url and inside the link.
    server_ = std::make_unique<TestApp>([](Config& c) { c.publicURL = kPublicURL; });
    HttpClient http = client();
    // Creates the first administrator, whose token and id the tests use as the default caller and
    // the expected owner.
    auto installation = test::setUpInstallation(http);
    admin_ = installation.token;
    adminId_ = installation.userId;
  }

  HttpClient client() override { return server_->client(); }
  db::Pool& database() override { return server_->pool(); }

  // A signed-in member with `role`: {user id, browser session token}.
  std::pair<std::string, std::string> member(const std::string& role) {
    HttpClient http = client();
    // The name is built from the role, so the device list is expected to show "Member responder"
    // as the owner of a responder's device.
    test::Member made = test::addMember(http, admin_, {.role = role, .name = "Member " + role});
    return {made.id, made.token};
  }

  std::unique_ptr<TestApp> server_;
  std::string admin_;
  std::string adminId_;
};

TEST_F(DeviceTest, APairingCodeBecomesADeviceSessionOnce) {
  auto created = expect(201, call("POST", "/v1/pairing", admin_));
  json::object pairing = created.json().as_object();
  std::string code = str(pairing.at("code"));
  // regex_match must cover the whole string, so this also fixes the length: the prefix plus
  // exactly 36 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(code, std::regex("pair_[0-9a-f]{36}"))) << code;
  EXPECT_EQ(str(pairing.at("server_url")), kPublicURL);
  EXPECT_EQ(str(pairing.at("link")),
            std::string("ravenly://pair?server=") + kPublicURL + "&code=" + code);
  // The row is looked up by the digest of the code. Finding it here, and finding nothing by the
  // plain code further down, shows that the database holds the digest and not the code.
  auto stored =
      sql("SELECT user_id, expires_at, extract(epoch FROM expires_at - now()) FROM pairing_codes "
          "WHERE token_hash = $1",
          hash(code));
  ASSERT_EQ(stored.rows(), 1);
  EXPECT_EQ(stored.text(0, 0), adminId_);
  EXPECT_EQ(formatTime(stored.time(0, 1)), str(pairing.at("expires_at")));
  // A code lives 600 seconds. The 30 seconds of tolerance cover the time that passes between
  // creating the code and running this query.
  EXPECT_NEAR(stored.number(0, 2), 600, 30);
  EXPECT_EQ(sql("SELECT count(*) FROM pairing_codes WHERE token_hash = $1", code).int64(0, 0), 0);

  // Keys in any letter case; the name is trimmed; no mode means WebSocket.
  auto paired = expect(201, call("POST", "/v1/devices/pair", "",
                                 body({{"CODE", code}, {"Name", "  Pixel 8  "}, {"mode", ""}})));
  json::object out = paired.json().as_object();
  std::string token = str(out.at("token"));
  std::string deviceId = str(out.at("device_id"));
  EXPECT_TRUE(std::regex_match(token, std::regex("ses_[0-9a-f]{36}"))) << token;
  EXPECT_TRUE(std::regex_match(deviceId, std::regex("dev_[0-9a-f]{36}"))) << deviceId;
  std::string workspace = sql("SELECT id FROM workspaces").text(0, 0);
  // Compares the whole user object, so an added, missing or renamed field fails the test.
  // device_id is the device just paired.
  EXPECT_EQ(out.at("user"),
            json::parse(R"({"id":")" + adminId_ + R"(","workspace_id":")" + workspace +
                        R"(","email":"admin@example.com","name":"Admin",)"
                        R"("role":"admin","device_id":")" +
                        deviceId + R"(","disabled":false})"));

  auto device =
      sql("SELECT name, mode, push_token, revoked, user_id FROM devices WHERE id = $1", deviceId);
  ASSERT_EQ(device.rows(), 1);
  EXPECT_EQ(device.text(0, 0), "Pixel 8");
  EXPECT_EQ(device.text(0, 1), "websocket");
  EXPECT_EQ(device.text(0, 2), "");
  EXPECT_FALSE(device.boolean(0, 3));
  EXPECT_EQ(device.text(0, 4), adminId_);

  // A session of 365 days, stored as its digest, ending when the answer says.
  auto session =
      sql("SELECT s.device_id, s.expires_at, s.expires_at - d.created_at = interval '365 days' "
          "FROM sessions s JOIN devices d ON d.id = s.device_id WHERE s.token_hash = $1",
          hash(token));
  ASSERT_EQ(session.rows(), 1);
  EXPECT_EQ(session.text(0, 0), deviceId);
  EXPECT_EQ(formatTime(session.time(0, 1)), str(out.at("expires_at")));
  EXPECT_TRUE(session.boolean(0, 2));
  // Redeeming deletes the code's row, and that is why the second attempt below finds nothing and
  // gets 401.
  EXPECT_EQ(sql("SELECT count(*) FROM pairing_codes").int64(0, 0), 0);

  auto audit = sql("SELECT user_id, target FROM audit WHERE action = 'device.paired'");
  ASSERT_EQ(audit.rows(), 1);
  EXPECT_EQ(audit.text(0, 0), adminId_);
  EXPECT_EQ(audit.text(0, 1), deviceId);

  // The device session works and says which device it is.
  auto me = expect(200, call("GET", "/v1/me", token)).json();
  EXPECT_EQ(str(me.at("device_id")), deviceId);

  // The repeat must fail without side effects: the device count stays at 1.
  auto again = pair(code);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.error(), kCodeInvalid);
  EXPECT_EQ(sql("SELECT count(*) FROM devices").int64(0, 0), 1);
}

TEST_F(DeviceTest, RefusedPairingsLeaveTheCodeUsable) {
  // One code serves all the cases below. If any refusal used it up, the successful pairing at the
  // end of the test would get 401 instead of 201.
  std::string code = newCode(admin_);
  // A name of blanks counts as missing, including Unicode ones: the escaped bytes are U+00A0 and
  // U+2003. Mode values are case-sensitive although keys are not, so "WebSocket" is refused. A
  // wrong type or an empty body is bad JSON. An unknown code, an empty one and one with a NUL
  // inside get the same 401 as a used code, so the answer does not tell them apart.
  struct Case {
    std::string payload;
    int status;
    std::string error;
  } cases[] = {
      {body({{"code", code}, {"name", " \t "}}), 400, kNameRequired},
      {body({{"code", code}, {"name", "\xc2\xa0\xe2\x80\x83"}}), 400, kNameRequired},
      {body({{"code", code}}), 400, kNameRequired},
      {body({{"code", code}, {"name", "Pixel"}, {"mode", "WebSocket"}}), 400, kPairMode},
      {body({{"code", code}, {"name", "Pixel"}, {"mode", "push"}}), 400, kPairMode},
      {body({{"code", code}, {"name", "Pixel"}, {"mode", "apns"}}), 400, kNoAPNs},
      {body({{"code", code}, {"name", "Pixel"}, {"mode", "fcm"}}), 400, kNoFCMPairing},
      {body({{"code", code}, {"name", 7}}), 400, kBadJSON},
      {"", 400, kBadJSON},
      {body({{"code", code + "x"}, {"name", "Pixel"}}), 401, kCodeInvalid},
      {body({{"code", ""}, {"name", "Pixel"}}), 401, kCodeInvalid},
      {body({{"code", std::string("pair_\0", 6)}, {"name", "Pixel"}}), 401, kCodeInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = call("POST", "/v1/devices/pair", "", c.payload);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }

  // An owner who was disabled meanwhile may not pair; the code survives the
  // refusal and works once the owner is enabled again.
  sql("UPDATE users SET disabled = true");
  auto disabled = pair(code);
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.error(), kForbidden);
  sql("UPDATE users SET disabled = false");
  // Counts after all the refusals, the disabled owner's included: none of them may leave a device
  // row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM devices").int64(0, 0), 0);
  // The device name goes through redaction before it is stored: "password=hunter2" becomes
  // "[REDACTED]" as a whole, while the rest, with its non-ASCII check mark, stays as sent.
  expect(201, pair(code, "Pixel ✓ password=hunter2"));
  EXPECT_EQ(sql("SELECT name FROM devices").text(0, 0), "Pixel ✓ [REDACTED]");
}

TEST_F(DeviceTest, ExpiredCodesAndViewersCannotPair) {
  std::string code = newCode(admin_);
  // Moves the expiry into the past instead of waiting ten minutes. An expired code is answered
  // exactly like an unknown one.
  sql("UPDATE pairing_codes SET expires_at = now() - interval '1 second'");
  auto expired = pair(code);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.error(), kCodeInvalid);

  auto [viewerId, viewer] = member("viewer");
  // A signed-in viewer gets 403 because the role is not enough, whereas the request without a
  // token gets 401.
  auto r = call("POST", "/v1/pairing", viewer);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), kForbidden);
  r = call("POST", "/v1/pairing", "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), kSignIn);
  // A responder may pair; so may a device session (it is signed in).
  auto [responderId, responder] = member("responder");
  auto [deviceId, deviceToken] = device(responder);
  // The code made with the device's session belongs to that device's user, so the second device
  // counts for the responder too, giving 2.
  expect(201, pair(newCode(deviceToken)));
  EXPECT_EQ(sql("SELECT count(*) FROM devices WHERE user_id = $1", responderId).int64(0, 0), 2);
}

TEST_F(DeviceTest, MembersSeeAndRevokeTheirOwnDevicesAdminsAll) {
  auto [responderId, responder] = member("responder");
  // The order of these two pairings matters: the list is newest first, so the responder's device
  // is expected at index 0 and the administrator's at index 1.
  auto [adminDevice, adminDeviceToken] = device(admin_, "Admin phone");
  auto [ownDevice, ownDeviceToken] = device(responder, "Responder phone");
  // Another workspace's device is invisible and cannot be revoked.
  sql("INSERT INTO workspaces (id, name) VALUES ('ws_other', 'Other')");
  sql("INSERT INTO users (id, workspace_id, email, name, role) "
      "VALUES ('usr_other', 'ws_other', 'other@example.com', 'Other', 'admin')");
  sql("INSERT INTO devices (id, workspace_id, user_id, name) "
      "VALUES ('dev_other', 'ws_other', 'usr_other', 'Other phone')");

  // Three devices exist by now, and the responder sees one. The comparison covers the whole
  // object, so a push token appearing in the list would fail it. A device that has not reported
  // yet shows last_seen null and empty diagnostics.
  auto own = expect(200, call("GET", "/v1/devices", responder)).json().as_array();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], json::parse(R"({"id":")" + ownDevice + R"(","user_id":")" + responderId +
                                R"(","user_name":"Member responder","name":"Responder phone",)"
                                R"("mode":"websocket","revoked":false,"last_seen":null,)"
                                R"("diagnostics":{}})"));
  // The device session of a member lists that member's devices.
  EXPECT_EQ(expect(200, call("GET", "/v1/devices", ownDeviceToken)).json().as_array(), own);

  // The administrator sees both devices of their own workspace but not dev_other, hence 2 and not
  // 3.
  auto all = expect(200, call("GET", "/v1/devices", admin_)).json().as_array();
  ASSERT_EQ(all.size(), 2u);  // newest first
  EXPECT_EQ(str(all[0].at("id")), ownDevice);
  EXPECT_EQ(str(all[1].at("id")), adminDevice);
  EXPECT_EQ(str(all[1].at("user_name")), "Admin");

  // Invalid UTF-8 cannot name a row (the server itself refuses a NUL).
  for (const std::string& id : {adminDevice, std::string("dev_other"), std::string("dev_none"),
                                std::string("dev_%FF%FE"), std::string("%C3")}) {
    SCOPED_TRACE(id);
    // Someone else's device gives the same 404 as an id that does not exist, so a member cannot
    // find out which ids are in use. The percent escapes go into the path as written; %FF%FE is
    // never valid UTF-8, and %C3 is a two-byte sequence cut short.
    auto r = call("DELETE", "/v1/devices/" + id, responder);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), kNotFound);
  }
  // An administrator's reach ends at the workspace, and the flag is read back to show that the
  // refused request changed nothing.
  auto r = call("DELETE", "/v1/devices/dev_other", admin_);
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(sql("SELECT revoked FROM devices WHERE id = 'dev_other'").boolean(0, 0));

  // The administrator revokes the responder's device: its sessions go, and
  // its token no longer signs anything in.
  sql("UPDATE devices SET push_token = 'fcm-token' WHERE id = $1", ownDevice);
  EXPECT_EQ(expect(200, call("DELETE", "/v1/devices/" + ownDevice, admin_)).json(),
            json::parse(R"({"ok":true})"));
  auto stored = sql("SELECT revoked, push_token FROM devices WHERE id = $1", ownDevice);
  EXPECT_TRUE(stored.boolean(0, 0));
  EXPECT_EQ(stored.text(0, 1), "");
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE device_id = $1", ownDevice).int64(0, 0), 0);
  r = call("GET", "/v1/devices", ownDeviceToken);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), kSignIn);
  // A revoked device keeps its row and stays in the owner's list, marked as revoked, rather than
  // disappearing.
  auto listed = expect(200, call("GET", "/v1/devices", responder)).json().as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("revoked"), json::value(true));

  // Revoking again succeeds again; a member revokes their own device.
  expect(200, call("DELETE", "/v1/devices/" + ownDevice, admin_));
  auto [second, secondToken] = device(responder);
  expect(200, call("DELETE", "/v1/devices/" + second, responder));
  auto audit = sql("SELECT user_id, target FROM audit WHERE action = 'device.revoked' ORDER BY id");
  // Three entries for two devices: the administrator's repeated revocation is recorded as well, so
  // row 0 is the first one and row 2 is the responder's own.
  ASSERT_EQ(audit.rows(), 3);
  EXPECT_EQ(audit.text(0, 0), adminId_);
  EXPECT_EQ(audit.text(0, 1), ownDevice);
  EXPECT_EQ(audit.text(2, 0), responderId);
  EXPECT_EQ(audit.text(2, 1), second);
}

TEST_F(DeviceTest, ARevokedDeviceIsRefusedEvenWithItsSessionLeft) {
  auto [deviceId, token] = device(admin_);
  expect(200, call("GET", "/v1/devices", token));
  // Sets the flag directly, because the DELETE route would also remove the session. With the
  // session row still there, the 401 can only come from checking the device's revoked flag when
  // the request signs in.
  sql("UPDATE devices SET revoked = true WHERE id = $1", deviceId);
  auto r = call("GET", "/v1/devices", token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), kSignIn);
}

TEST_F(DeviceTest, OnlyADeviceSessionReportsAboutItsDevice) {
  auto [deviceId, token] = device(admin_);
  // A browser session is valid but has no device, so it gets 403; no session at all gets 401.
  auto r = report(admin_, R"({"mode":"websocket"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), kForbidden);
  r = report("", R"({"mode":"websocket"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), kSignIn);

  // The wrapper {"x":""} takes 8 bytes, so 8185 letters make 8193, one over the limit of 8192.
  std::string bigDiagnostics = body({{"x", std::string(8185, 'a')}});  // 8193 bytes
  // Unlike pairing, a report must name its mode: an empty or absent one is refused, not read as
  // websocket. Sizes over the limit are answered with 400 like the rest. The APNs token is 32 hex
  // digits, so its case fails for the missing provider and not for its form. PostgreSQL text
  // cannot hold a NUL, so it is refused in the push token and anywhere in diagnostics, as the
  // cases with a nested array value and an object key show.
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {body({{"push_token", std::string(4097, 'a')}, {"mode", "websocket"}}), kTooLarge},
      {R"({"mode":"websocket","diagnostics":)" + bigDiagnostics + "}", kTooLarge},
      {R"({"mode":""})", kInvalidMode},
      {R"({})", kInvalidMode},
      {R"({"mode":"WebSocket"})", kInvalidMode},
      {R"({"mode":"apns","push_token":"00112233445566778899aabbccddeeff"})", kNoAPNs},
      {R"({"mode":"fcm","push_token":"token"})", kNoFCMReport},
      {R"({"mode":"websocket","diagnostics":[1]})", kBadJSON},
      {R"({"mode":"websocket","push_token":7})", kBadJSON},
      {R"({"mode":"websocket","push_token":"a\u0000b"})", kBadPushToken},
      {R"({"mode":"websocket","diagnostics":{"k":["\u0000"]}})", kBadDiagnostics},
      {R"({"mode":"websocket","diagnostics":{"\u0000":1}})", kBadDiagnostics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    r = report(token, c.payload);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  // The table has a single device, so no WHERE is needed. A refused report must write nothing, not
  // even last_seen.
  auto untouched = sql("SELECT last_seen IS NULL, diagnostics FROM devices");
  EXPECT_TRUE(untouched.boolean(0, 0));
  EXPECT_EQ(untouched.json(0, 1), json::parse("{}"));

  // Exactly at the limits; the diagnostics are stored and listed as sent.
  std::string fitting = body({{"x", std::string(8184, 'a')}});  // 8192 bytes
  // Both limits are inclusive and are tried in one request: a push token of 4096 bytes and
  // diagnostics of 8184 + 8 = 8192 bytes.
  expect(200, report(token, body({{"push_token", std::string(4096, 't')},
                                  {"mode", "websocket"},
                                  {"diagnostics", json::parse(fitting)}})));
  std::string diagnostics = R"({"os":"Android 14","battery":{"optimized":false},"tags":["<b>"]})";
  EXPECT_EQ(expect(200, report(token, R"({"push_token":"any token","mode":"websocket",)"
                                      R"("diagnostics":)" +
                                          diagnostics + "}"))
                .json(),
            json::parse(R"({"ok":true})"));
  auto stored = sql("SELECT push_token, mode, diagnostics, last_seen FROM devices");
  EXPECT_EQ(stored.text(0, 0), "any token");
  EXPECT_EQ(stored.text(0, 1), "websocket");
  EXPECT_EQ(stored.json(0, 2), json::parse(diagnostics));
  // An accepted report sets last_seen. The check is an ASSERT because the time is read further
  // down and needs a value.
  ASSERT_FALSE(stored.isNull(0, 3));
  auto list = expect(200, call("GET", "/v1/devices", admin_));
  auto listed = list.json().as_array();
  EXPECT_EQ(listed[0].at("diagnostics"), json::parse(diagnostics));
  EXPECT_EQ(str(listed[0].at("last_seen")), formatTime(stored.time(0, 3)));
  // Searches the raw body rather than a known field, so the token would be noticed under any key.
  EXPECT_EQ(list.body.find("any token"), std::string::npos) << "push tokens are never shown";

  // Without diagnostics the stored value is JSON null.
  expect(200, report(token, R"({"mode":"websocket"})"));
  EXPECT_EQ(sql("SELECT diagnostics FROM devices").json(0, 0), json::value(nullptr));
  EXPECT_EQ(sql("SELECT push_token FROM devices").text(0, 0), "");
}

// The same routes in a process that holds APNs and FCM credentials.
class PushProviderTest : public test::DatabaseTest, protected DeviceCalls {
 protected:
  void SetUp() override {
    test::DatabaseTest::SetUp();
    // A skip raised inside the base SetUp returns only from that function, so without this check
    // the rest would run with no database to use.
    if (IsSkipped()) return;
    config_ = test::testConfig();
    config_.publicURL = kPublicURL;
    // These objects are members because the running server works through them. They are declared
    // in the order they are built on one another, so destruction runs in reverse and the server
    // goes first.
    identity_ = std::make_unique<Identity>(pool(), config_, SystemClock::instance());
    routes_ = std::make_unique<ApiRoutes>(api_->router(), *identity_);
    audit_ = std::make_unique<AuditLog>(pool());
    // The two flags are what makes the routes accept the apns and fcm modes; this setup loads no
    // provider credentials.
    devices_ = std::make_unique<DeviceRoutes>(pool(), config_, *audit_,
                                              PushProviders{.apns = true, .fcm = true});
    // Routes are registered before the server starts to listen, so no request can meet a router
    // that is still being filled.
    devices_->registerRoutes(*routes_);
    http::ServerOptions options;
    // Port 0 lets the system pick a free port, and client() asks the server which one it got.
    options.listen = "127.0.0.1:0";
    options.ioThreads = 1;
    options.databaseThreads = 2;
    server_ = std::make_unique<http::Server>(options, api_);
    server_->listen();
    server_->start();

    // The user and workspace are inserted directly instead of going through the installation and
    // sign-in steps of the other fixture. A responder is the lesser of the two roles shown to be
    // allowed to pair.
    sql("INSERT INTO workspaces (id, name) VALUES ('ws_1', 'Ops')");
    sql("INSERT INTO users (id, workspace_id, email, name, role) "
        "VALUES ('usr_1', 'ws_1', 'r@example.com', 'R', 'responder')");
    user_ = newID("ses_");
    db::Autocommit db(pool(), Context());
    // The store receives the digest, while user_ keeps the plain token that goes into the
    // Authorization header.
    SessionStore::create(db, hash(user_), "ws_1", "usr_1");
  }

  void TearDown() override {
    // After a skipped SetUp there is no server to stop. Otherwise shutdown gets a deadline five
    // seconds from now.
    if (server_) server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  HttpClient client() override { return HttpClient(server_->port()); }
  db::Pool& database() override { return pool(); }

  Config config_;
  std::shared_ptr<ApiService> api_ = std::make_shared<ApiService>();
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<ApiRoutes> routes_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<DeviceRoutes> devices_;
  std::unique_ptr<http::Server> server_;
  std::string user_;  // a browser session of a responder
};

TEST_F(PushProviderTest, DevicesMayChooseALoadedProvider) {
  // device() itself expects 201, so these lines already prove that both modes are accepted here,
  // where a server without the providers answers 400.
  auto [apnsDevice, apnsToken] = device(user_, "iPhone", "apns");
  auto [fcmDevice, fcmToken] = device(user_, "Pixel", "fcm");
  EXPECT_EQ(sql("SELECT mode FROM devices WHERE id = $1", apnsDevice).text(0, 0), "apns");
  EXPECT_EQ(sql("SELECT mode FROM devices WHERE id = $1", fcmDevice).text(0, 0), "fcm");

  // An APNs token is 32 to 256 hex digits in either letter case. The lengths 31 and 257 miss by
  // one; 31 letters plus "g" has the right length but a wrong digit; a trailing space is refused,
  // not trimmed. Other modes skip this check, so they also take an empty token.
  struct Case {
    std::string mode;
    std::string pushToken;
    bool accepted;
  } cases[] = {
      {"apns", std::string(31, 'a'), false},
      {"apns", std::string(32, 'a'), true},
      {"apns", std::string(256, 'F'), true},
      {"apns", "00112233445566778899AABBCCDDeeff", true},
      {"apns", std::string(257, 'a'), false},
      {"apns", std::string(31, 'a') + "g", false},
      {"apns", std::string(32, 'a') + " ", false},
      {"apns", "", false},
      {"fcm", "any:token/with+symbols", true},
      {"fcm", "", true},
      {"websocket", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.pushToken);
    // The same device sends each report in turn, so the last cases also move it from apns to fcm
    // and then to websocket: the mode chosen at pairing is not final.
    auto r = report(apnsToken, body({{"mode", c.mode}, {"push_token", c.pushToken}}));
    if (c.accepted) {
      EXPECT_EQ(r.status, 200) << r.body;
      auto stored = sql("SELECT mode, push_token FROM devices WHERE id = $1", apnsDevice);
      EXPECT_EQ(stored.text(0, 0), c.mode);
      // The token is stored exactly as sent, keeping the mixed letter case of the hex digits.
      EXPECT_EQ(stored.text(0, 1), c.pushToken);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), kBadAPNsToken);
    }
  }
}

}  // namespace
}  // namespace ravenly
