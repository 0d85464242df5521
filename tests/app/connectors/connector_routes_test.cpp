// The connector endpoints end to end: the view, the configuration with its
// refusals and credential rules, the test call against a stand-in that
// records how it was authenticated, credentials that no longer open, and
// the places credentials must never appear in the clear. Also the start-up
// checks of the default URL and the integration key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "connectors_app.h"
#include "core/encoding.h"
#include "support/fake_server.h"

namespace ravenly::testing_connectors {
namespace {

using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;

const std::string kNotFound = test::kNotFound;
const std::string kForbidden = test::kForbidden;
const std::string kToken = "tok-Secret-4711";
const std::string kBasicPassword = "pw-Secret-0815";

class ConnectorRoutesTest : public ConnectorsAppTest {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    start([](Config& c) { c.alertmanagerURL = " http://default-am.example:9093/ "; });
    am_.setHandler([](const FakeRequest&) {
      return FakeReply::json(200, R"({"versionInfo":{"version":"0.25.0"},"cluster":{}})");
    });
  }

  json::object view(const Member& who, const std::string& sourceId = {}) {
    return expect(200,
                  call("GET",
                       "/v1/sources/" + (sourceId.empty() ? sourceId_ : sourceId) + "/alertmanager",
                       who.token))
        .json()
        .as_object();
  }
  std::string blob() {
    return sql("SELECT connector_secret FROM sources WHERE id = $1", sourceId_).bytes(0, 0);
  }
  json::value stored() {
    return sql("SELECT connector FROM sources WHERE id = $1", sourceId_).json(0, 0);
  }
  HttpResponse test() {
    return call("POST", "/v1/sources/" + sourceId_ + "/alertmanager/test", admin_.token);
  }

  FakeServer am_;
};

TEST_F(ConnectorRoutesTest, ConfigurationKeepsOrReplacesTheCredentials) {
  // Without a URL of its own the source uses the installation's default,
  // normalised at start-up, without authentication.
  EXPECT_EQ(view(viewer_), (json::object{{"api_url", "http://default-am.example:9093"},
                                         {"auth_mode", "none"},
                                         {"enabled", true},
                                         {"configured", true},
                                         {"using_default", true},
                                         {"has_credentials", false}}));

  auto bearer = configure({{"api_url", am_.url() + "/"},
                           {"auth_mode", " Bearer "},
                           {"username", "ignored"},
                           {"token", kToken}});
  ASSERT_EQ(bearer.status, 200) << bearer.body;
  EXPECT_EQ(bearer.body.find(kToken), std::string::npos);
  EXPECT_EQ(bearer.json(), json::value(json::object{{"api_url", am_.url()},
                                                    {"auth_mode", "bearer"},
                                                    {"enabled", true},
                                                    {"configured", true},
                                                    {"has_credentials", true}}));
  EXPECT_EQ(stored(), json::parse(R"({"api_url":")" + am_.url() + R"(","auth_mode":"bearer"})"));
  const std::string sealed = blob();
  EXPECT_EQ(sealed[0], '\x02');
  EXPECT_EQ(sealed.find(kToken), std::string::npos);
  auto audit =
      sql("SELECT user_id, target FROM audit WHERE action = $1", "source.alertmanager_configured");
  ASSERT_EQ(audit.rows(), 1);
  EXPECT_EQ(audit.text(0, 0), admin_.id);
  EXPECT_EQ(audit.text(0, 1), sourceId_);

  // The same mode again without a token keeps the sealed token as it is;
  // asking to clear it without giving a new one is refused.
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}}));
  EXPECT_EQ(blob(), sealed);
  auto cleared =
      configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"clear_credentials", true}});
  EXPECT_EQ(cleared.status, 400);
  EXPECT_EQ(cleared.error(), "Укажите Bearer token");
  // Another mode never inherits the other mode's secret.
  auto noPassword =
      configure({{"api_url", am_.url()}, {"auth_mode", "basic"}, {"username", "ops"}});
  EXPECT_EQ(noPassword.status, 400);
  EXPECT_EQ(noPassword.error(), "Укажите пароль Basic auth");
  EXPECT_EQ(blob(), sealed);

  auto basic = configure({{"api_url", am_.url()},
                          {"auth_mode", "basic"},
                          {"username", "  ops  "},
                          {"password", kBasicPassword}});
  ASSERT_EQ(basic.status, 200) << basic.body;
  EXPECT_EQ(str(basic.json().at("username")), "ops");
  EXPECT_EQ(str(basic.json().at("auth_mode")), "basic");
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "basic"}, {"username", "ops2"}}));
  EXPECT_EQ(str(view(admin_).at("username")), "ops2");

  auto none = configure({{"api_url", am_.url()}, {"auth_mode", ""}, {"username", "ops"}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json(), json::value(json::object{{"api_url", am_.url()},
                                                  {"auth_mode", "none"},
                                                  {"enabled", true},
                                                  {"configured", true},
                                                  {"has_credentials", false}}));
  EXPECT_EQ(blob(), "");
  EXPECT_EQ(
      sql("SELECT count(*) FROM audit WHERE action = 'source.alertmanager_configured'").int64(0, 0),
      5);
}

// Stored credentials belong to the address they were entered for: a new
// path on the same origin keeps them, another scheme, host or port does
// not, and a blob moved to another address by other means does not open.
TEST_F(ConnectorRoutesTest, CredentialsStayWithTheirOrigin) {
  FakeServer attacker;
  const std::string port = std::to_string(am_.port());
  for (const std::string mode : {"bearer", "basic"}) {
    SCOPED_TRACE(mode);
    json::object first{{"api_url", am_.url()}, {"auth_mode", mode}};
    if (mode == "bearer") first["token"] = kToken;
    if (mode == "basic") first["username"] = "ops";
    if (mode == "basic") first["password"] = kBasicPassword;
    expect(200, configure(first));
    const std::string sealed = blob();
    const std::string missing =
        mode == "bearer" ? "Укажите Bearer token" : "Укажите пароль Basic auth";

    for (const std::string& elsewhere :
         {attacker.url(), "http://localhost:" + port, "https://127.0.0.1:" + port}) {
      SCOPED_TRACE(elsewhere);
      json::object moved{{"api_url", elsewhere}, {"auth_mode", mode}};
      if (mode == "basic") moved["username"] = "ops";
      auto r = configure(moved);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.error(), missing);
      EXPECT_EQ(blob(), sealed);
      EXPECT_EQ(str(stored().at("api_url")), am_.url());
    }

    json::object samePlace{{"api_url", "HTTP://127.0.0.1:" + port + "/prefix/"},
                           {"auth_mode", mode}};
    if (mode == "basic") samePlace["username"] = "ops";
    auto kept = configure(samePlace);
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(kept.json().at("has_credentials"), json::value(true));
    EXPECT_EQ(blob(), sealed);
    am_.clear();
    expect(200, test());
    ASSERT_EQ(am_.requestCount(), 1u);
    EXPECT_EQ(am_.requests()[0].target, "/prefix/api/v2/status");
    EXPECT_FALSE(am_.requests()[0].header("Authorization").empty());
  }

  // A row whose address was changed underneath (by hand, or by a site that
  // replicates it) keeps a blob that opens for the old address only.
  sql("UPDATE sources SET connector = jsonb_set(connector, '{api_url}', to_jsonb($2::text)) "
      "WHERE id = $1",
      sourceId_, attacker.url());
  auto tested = test();
  EXPECT_EQ(tested.status, 409);
  EXPECT_EQ(tested.error(), "не удалось расшифровать секрет интеграции");
  EXPECT_EQ(attacker.requestCount(), 0u);
}

// Credentials sealed before they were bound to their address are sealed
// again when the server starts, and keep working.
TEST_F(ConnectorRoutesTest, SourceBoundCredentialsAreSealedAgainAtStart) {
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"token", kToken}}));
  std::string old = sealSourceBound(decodeIntegrationKey(kIntegrationKey).value(), sourceId_,
                                    json::serialize(json::object{{"token", kToken}}));
  sql("UPDATE sources SET connector_secret = decode($2, 'hex') WHERE id = $1", sourceId_,
      hexEncode(old));
  // Another source keeps its unusable blob as it was: it never opened.
  sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint, connector, "
      "connector_secret) VALUES ('srcid_lost', $1, 'Lost', 'alertmanager', 'h-lost', 'hint', "
      "'{\"api_url\":\"http://127.0.0.1:9\",\"auth_mode\":\"bearer\"}', '\\x01deadbeef')",
      workspace_);
  EXPECT_EQ(test().status, 409) << "a source-bound blob is never used as it is";

  Config config = test::testConfig();
  config.databaseURL = server_->database().url();
  config.integrationSecretKey = kIntegrationKey;
  App::New(&server_->pool(), config);

  std::string resealed = blob();
  EXPECT_EQ(resealed[0], '\x02');
  EXPECT_EQ(
      sql("SELECT encode(connector_secret, 'hex') FROM sources WHERE id = 'srcid_lost'").text(0, 0),
      "01deadbeef");
  am_.clear();
  expect(200, test());
  ASSERT_EQ(am_.requestCount(), 1u);
  EXPECT_EQ(am_.requests()[0].header("Authorization"), "Bearer " + kToken);
  // A second start finds nothing left to do.
  App::New(&server_->pool(), config);
  EXPECT_EQ(blob(), resealed);
}

TEST_F(ConnectorRoutesTest, RefusedConfigurationsChangeNothing) {
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"token", kToken}}));
  const std::string sealed = blob();
  const json::value before = stored();
  struct Case {
    std::string name;
    const Member* who;
    std::string sourceId;  // empty: the Alertmanager source
    json::object request;
    int status;
    std::string error;
  };
  sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
      "VALUES ('srcid_generic', $1, 'Generic', 'generic', 'h-generic', 'hint')",
      workspace_);
  const Case cases[] = {
      {"empty URL", &admin_, "", {{"api_url", ""}}, 400, "укажите полный URL Alertmanager"},
      {"ftp",
       &admin_,
       "",
       {{"api_url", "ftp://am.example"}},
       400,
       "поддерживаются только http и https"},
      {"user information",
       &admin_,
       "",
       {{"api_url", "http://u:p@am.example"}},
       400,
       "URL не должен содержать credentials, query или fragment"},
      {"API path",
       &admin_,
       "",
       {{"api_url", "http://am.example/api/v2/"}},
       400,
       "укажите базовый URL без /api/v2"},
      {"unknown mode",
       &admin_,
       "",
       {{"api_url", am_.url()}, {"auth_mode", "digest"}},
       400,
       "Режим авторизации: none, bearer или basic"},
      {"basic without user",
       &admin_,
       "",
       {{"api_url", am_.url()}, {"auth_mode", "basic"}, {"username", "  "}, {"password", "x"}},
       400,
       "Для Basic auth укажите username"},
      {"token that would end its header",
       &admin_,
       "",
       {{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"token", "t\r\nX-Evil: 1"}},
       400,
       "Bearer token содержит недопустимые символы"},
      {"not JSON", &admin_, "", {}, 400, test::kBadJSON},
      {"responder", &responder_, "", {{"api_url", am_.url()}}, 403, kForbidden},
      {"viewer", &viewer_, "", {{"api_url", am_.url()}}, 403, kForbidden},
      {"generic source",
       &admin_,
       "srcid_generic",
       {{"api_url", am_.url()}},
       400,
       "Источник не является Alertmanager"},
      {"another workspace", &admin_, kOtherSource, {{"api_url", am_.url()}}, 404, kNotFound},
      {"unknown source", &admin_, "srcid_nope", {{"api_url", am_.url()}}, 404, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target =
        "/v1/sources/" + (c.sourceId.empty() ? sourceId_ : c.sourceId) + "/alertmanager";
    auto r = call("PUT", target, c.who->token, c.name == "not JSON" ? "[" : body(c.request));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(blob(), sealed);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(
      sql("SELECT count(*) FROM audit WHERE action = 'source.alertmanager_configured'").int64(0, 0),
      1);
  // The view and the test follow the same access rules.
  EXPECT_EQ(call("GET", "/v1/sources/" + std::string(kOtherSource) + "/alertmanager", admin_.token)
                .status,
            404);
  EXPECT_EQ(
      call("POST", "/v1/sources/" + sourceId_ + "/alertmanager/test", responder_.token).status,
      403);
  EXPECT_EQ(call("GET", "/v1/sources/" + sourceId_ + "/alertmanager", "").status, 401);
  EXPECT_EQ(am_.requestCount(), 0u);
}

TEST_F(ConnectorRoutesTest, TheTestCallAuthenticatesAndKeepsItsOutcome) {
  FakeServer elsewhere;
  struct Case {
    std::string name;
    json::object connector;
    FakeReply reply;
    std::string authorization;  // what the stand-in must have seen
    int status;
    std::string error;  // prefix of the refusal's message
  };
  const Case cases[] = {
      {"bearer",
       {{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"token", kToken}},
       FakeReply::json(200, R"({"versionInfo":{"version":"0.25.0"}})"),
       "Bearer " + kToken,
       200,
       ""},
      {"basic",
       {{"api_url", am_.url()},
        {"auth_mode", "basic"},
        {"username", "ops"},
        {"password", kBasicPassword}},
       FakeReply::json(200, R"({"versionInfo":{"version":"0.25.0"}})"),
       "Basic " + base64Encode("ops:" + kBasicPassword),
       200,
       ""},
      {"server error",
       {{"api_url", am_.url()}, {"auth_mode", "none"}},
       FakeReply::json(500, "boom"),
       "",
       502,
       "Alertmanager вернул HTTP 500: boom"},
      {"redirect elsewhere",
       {{"api_url", am_.url()}, {"auth_mode", "none"}},
       FakeReply{.status = 302, .headers = {{"Location", elsewhere.url() + "/api/v2/status"}}},
       "",
       502,
       "Alertmanager вернул HTTP 302"},
      {"wrong JSON",
       {{"api_url", am_.url()}, {"auth_mode", "none"}},
       FakeReply::json(200, "[1,2"),
       "",
       502,
       "некорректный ответ Alertmanager: "},
      {"nobody there",
       {{"api_url", "http://127.0.0.1:1"}, {"auth_mode", "none"}},
       FakeReply{},
       "",
       502,
       "Alertmanager недоступен: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect(200, configure(c.connector));
    am_.clear();
    am_.setHandler([&](const FakeRequest&) { return c.reply; });
    auto r = test();
    ASSERT_EQ(r.status, c.status) << r.body;
    json::value after = stored();
    if (c.status == 200) {
      EXPECT_EQ(r.json(), json::value(json::object{{"ok", true}, {"version", "0.25.0"}}));
      ASSERT_EQ(am_.requestCount(), 1u);
      FakeRequest sent = am_.requests()[0];
      EXPECT_EQ(sent.target, "/api/v2/status");
      EXPECT_EQ(sent.header("Authorization"), c.authorization);
      EXPECT_TRUE(after.as_object().contains("verified_at"));
      EXPECT_FALSE(after.as_object().contains("last_error"));
      EXPECT_TRUE(view(admin_).contains("verified_at"));
      continue;
    }
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_FALSE(after.as_object().contains("verified_at"));
    EXPECT_EQ(str(after.at("last_error")), r.error());
    EXPECT_EQ(str(view(admin_).at("last_error")), r.error());
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  EXPECT_EQ(
      sql("SELECT count(*) FROM audit WHERE action = 'source.alertmanager_tested'").int64(0, 0), 2);
}

// Credentials sealed under a key this installation no longer has cannot be
// used, and the connector says so, until new ones are entered.
TEST_F(ConnectorRoutesTest, CredentialsThatDoNotOpenAreAConflict) {
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"token", kToken}}));
  std::string damaged = blob();
  damaged[damaged.size() - 1] ^= 0x01;
  sql("UPDATE sources SET connector_secret = decode($2, 'hex') WHERE id = $1", sourceId_,
      hexEncode(damaged));
  const std::string undecryptable = "не удалось расшифровать секрет интеграции";

  auto shown = call("GET", "/v1/sources/" + sourceId_ + "/alertmanager", viewer_.token);
  EXPECT_EQ(shown.status, 409);
  EXPECT_EQ(shown.error(), undecryptable);
  auto tested = test();
  EXPECT_EQ(tested.status, 409);
  EXPECT_EQ(tested.error(), undecryptable);
  EXPECT_EQ(am_.requestCount(), 0u);
  // The source list never opens credentials.
  auto list = expect(200, call("GET", "/v1/sources", viewer_.token)).json();
  EXPECT_EQ(str(list.at(0).at("alertmanager").at("auth_mode")), "bearer");

  // Keeping the damaged blob is allowed (it stays unusable); new
  // credentials make the connector work again.
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}}));
  EXPECT_EQ(call("GET", "/v1/sources/" + sourceId_ + "/alertmanager", viewer_.token).status, 409);
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"token", "fresh"}}));
  EXPECT_EQ(view(viewer_).at("has_credentials"), json::value(true));
  expect(200, test());
  EXPECT_EQ(am_.requests().back().header("Authorization"), "Bearer fresh");

  // A switched-off connector never needs its credentials.
  sql("UPDATE sources SET connector_secret = decode($2, 'hex'), "
      "connector = connector || '{\"disabled\":true}' WHERE id = $1",
      sourceId_, hexEncode(damaged));
  json::object off = view(viewer_);
  EXPECT_EQ(off.at("enabled"), json::value(false));
  EXPECT_EQ(off.at("has_credentials"), json::value(true));
}

TEST_F(ConnectorRoutesTest, CredentialsNeverLeaveInTheClear) {
  // With peering on, every change of a source row is journalled for the
  // other sites.
  sql("INSERT INTO peer_self (site_id) VALUES ('site_a')");
  expect(200, configure({{"api_url", am_.url()}, {"auth_mode", "bearer"}, {"token", kToken}}));
  expect(200, configure({{"api_url", am_.url()},
                         {"auth_mode", "basic"},
                         {"username", "ops"},
                         {"password", kBasicPassword}}));
  expect(200, test());

  EXPECT_GE(sql("SELECT count(*) FROM peer_changes WHERE tbl = 'sources'").int64(0, 0), 2);
  for (const std::string& secret : {kToken, kBasicPassword}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(
        sql("SELECT count(*) FROM peer_changes WHERE \"row\"::text LIKE '%' || $1 || '%'", secret)
            .int64(0, 0),
        0);
    EXPECT_EQ(sql("SELECT count(*) FROM audit WHERE target LIKE '%' || $1 || '%' "
                  "OR action LIKE '%' || $1 || '%'",
                  secret)
                  .int64(0, 0),
              0);
    EXPECT_EQ(sql("SELECT count(*) FROM sources WHERE connector::text LIKE '%' || $1 || '%' "
                  "OR position(convert_to($1, 'UTF8') IN connector_secret) > 0",
                  secret)
                  .int64(0, 0),
              0);
    for (const char* path : {"/v1/sources", "/v1/workspace/export"}) {
      auto r = call("GET", path, admin_.token);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body.find(secret), std::string::npos) << path;
    }
    EXPECT_EQ(view(admin_).contains("password"), false);
  }
}

TEST(ConnectorStartUpTest, TheDefaultURLAndTheKeyAreCheckedInNew) {
  struct Case {
    std::string url;
    std::string key;
    bool cloud;
    std::string result;  // the normalised default URL, or the error
  };
  const std::string key64 = kIntegrationKey;
  const Case cases[] = {
      {"", "", false, ""},
      {"   ", "  ", false, ""},
      {"http://am.example:9093/", key64, false, "http://am.example:9093"},
      {" https://am.example/base// ", base64Encode(std::string(32, 'k')), false,
       "https://am.example/base"},
      // Hosted tenants configure their own connectors; a default would be shared.
      {"https://am.example", base64Encode(std::string(32, 'k'), false), true,
       "RAVENLY_ALERTMANAGER_URL is not allowed in hosted mode"},
      {"  ", "", true, ""},
      {"ftp://am.example", "", false,
       "RAVENLY_ALERTMANAGER_URL: поддерживаются только http и https"},
      {"http://am.example", "", true, "RAVENLY_ALERTMANAGER_URL is not allowed in hosted mode"},
      {"http://am.example/api/v2", "", false,
       "RAVENLY_ALERTMANAGER_URL: укажите базовый URL без /api/v2"},
      {"am.example", "", false, "RAVENLY_ALERTMANAGER_URL: укажите полный URL Alertmanager"},
      // The key is checked first.
      {"ftp://am.example", base64Encode(std::string(31, 'k')), false,
       "RAVENLY_INTEGRATION_SECRET_KEY must encode exactly 32 bytes (base64 or hex)"},
      {"", key64 + "00", false,
       "RAVENLY_INTEGRATION_SECRET_KEY must encode exactly 32 bytes (base64 or hex)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.key);
    Config config = test::testConfig();
    config.alertmanagerURL = c.url;
    config.integrationSecretKey = c.key;
    config.cloud = c.cloud;
    std::string got;
    try {
      got = App::New(nullptr, config)->config().alertmanagerURL;
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

}  // namespace
}  // namespace ravenly::testing_connectors
