// Sources end to end: intake tokens shown once and kept only as digests,
// rotation and revocation, who may do what, workspace isolation, and the
// Alertmanager connector view in the list.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/connectors/alertmanager_connector.h"
#include "core/ids.h"
#include "core/json.h"
#include "support/api.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::expect;
using test::HttpResponse;
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

// The public URL has a path and ends in a slash. Intake addresses are expected to join it with
// "v1/integrations/" with neither a lost path nor a doubled slash, which gives kIntakeBase.
constexpr const char* kPublicURL = "https://ravenly.example/oncall/";
constexpr const char* kIntakeBase = "https://ravenly.example/oncall/v1/integrations/";
constexpr const char* kDefaultAlertmanager = "http://alertmanager.internal:9093";

// These messages are compared word for word with the server's answers, so rewording one there
// needs the same change here. This one covers more than unparsable text: the tests also expect it
// for a field of the wrong type, an array and an empty body.
const std::string kBadJSON = "Некорректный JSON или превышен лимит 256 KiB";
const std::string kOneObject = "Ожидается один JSON объект";
const std::string kSignIn = "Войдите в Ravenly";
const std::string kForbidden = "Недостаточно прав";
const std::string kNotFound = "Не найдено";
const std::string kInternal = "Внутренняя ошибка сервера";
const std::string kUnknownKind = "Неизвестный тип интеграции";
const std::string kNameRequired = "Укажите название";

Headers as(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string body(const json::object& o) { return json::serialize(o); }

// Each test starts its own server, sets up the installation and keeps the administrator's token.
// Tests act through call() and its wrappers, as a client would, and use sql() to look at what was
// stored or to put in place what the API does not offer.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    // The default Alertmanager address set here is the one the list test expects for a source that
    // has no connector of its own.
    server_ = std::make_unique<TestApp>([](Config& c) {
      c.publicURL = kPublicURL;
      c.alertmanagerURL = kDefaultAlertmanager;
    });
    auto client = server_->client();
    admin_ = test::setUpInstallation(client).token;
  }

  // Runs on the app's own pool and binds `args` to $1, $2 and so on. It goes past the API, so no
  // permission or workspace check applies to what it reads or writes.
  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }

  // An empty token sends no Authorization header at all. The 401 checks depend on that.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& payload = {}) {
    return server_->client().request(method, target, payload,
                                     token.empty() ? Headers{} : as(token));
  }

  // The created source's answer: source, token, url.
  json::object create(const std::string& name, const std::string& kind,
                      const std::string& token = {}) {
    // Here an empty token stands for the administrator, unlike in call(), where it means nobody.
    // The 201 is checked before the body is read as an object.
    return expect(201, call("POST", "/v1/sources", token.empty() ? admin_ : token,
                            body({{"name", name}, {"kind", kind}})))
        .json()
        .as_object();
  }

  json::array list(const std::string& token) {
    return expect(200, call("GET", "/v1/sources", token)).json().as_array();
  }

  // A signed-in member of the workspace with `role`, made through the API.
  std::string member(const std::string& role) {
    auto client = server_->client();
    // The administrator's token does the adding; what comes back is the new member's own token,
    // ready for call().
    return test::addMember(client, admin_, {.role = role}).token;
  }

  // The source must exist, as row 0 is read without a check. Taken before and after a request, the
  // digest shows whether the token was replaced.
  std::string storedHash(const std::string& id) {
    return sql("SELECT token_hash FROM sources WHERE id=$1", id).text(0, 0);
  }

  // Built in SetUp() rather than with the fixture, so that the check for a database comes first.
  std::unique_ptr<TestApp> server_;
  std::string admin_;
};

TEST_F(SourceTest, CreateShowsTheTokenOnceAndStoresOnlyItsDigest) {
  json::object created = create("Prometheus prod", "generic");
  std::string token = str(created.at("token"));
  // Four characters of prefix and 36 hex digits make 40 in all; the hint below is cut by that
  // length.
  EXPECT_TRUE(std::regex_match(token, std::regex("src_[0-9a-f]{36}"))) << token;
  EXPECT_EQ(str(created.at("url")), std::string(kIntakeBase) + "generic/" + token);

  const json::object& source = created.at("source").as_object();
  std::string id = str(source.at("id"));
  EXPECT_TRUE(std::regex_match(id, std::regex("srcid_[0-9a-f]{36}"))) << id;
  std::string workspace = sql("SELECT id FROM workspaces").text(0, 0);
  // The whole record is compared, so a field added to or dropped from the answer fails here. The
  // hint is substr(32) of a 40-character token, that is its last eight characters.
  EXPECT_EQ(json::value(source),
            json::parse(R"({"id":")" + id + R"(","workspace_id":")" + workspace +
                        R"(","name":"Prometheus prod","kind":"generic",)"
                        R"("token_hint":")" +
                        token.substr(32) + R"(","revoked":false,"last_seen":null})"));

  EXPECT_EQ(storedHash(id), hash(token));
  // row_to_json turns the entire row into text, so the token would be found whichever column held
  // it. strpos gives 0 when there is no match.
  EXPECT_EQ(sql("SELECT strpos(row_to_json(s)::text, $1) FROM sources s", token).int64(0, 0), 0)
      << "the plain token was stored";
  // The filter on the action leaves out entries that setting up the installation may have written.
  auto audit = sql("SELECT action, target, user_id FROM audit WHERE action LIKE 'source.%'");
  ASSERT_EQ(audit.rows(), 1);
  EXPECT_EQ(audit.text(0, 0), "source.created");
  EXPECT_EQ(audit.text(0, 1), id);
  // The installation has a single user at this point, the administrator, so the unfiltered query
  // names the one who created the source.
  EXPECT_EQ(audit.text(0, 2), sql("SELECT id FROM users").text(0, 0));

  // The list shows the same record and never the token again.
  auto r = expect(200, call("GET", "/v1/sources", admin_));
  EXPECT_EQ(r.json(), json::value(json::array{json::value(source)}));
  // Searching the raw body covers every field, including any that the comparison above would not
  // name.
  EXPECT_EQ(r.body.find(token), std::string::npos);
}

TEST_F(SourceTest, CreateRefusesBadKindsAndBodies) {
  // The kind is checked before the name: a blank name with the kind "nagios" is reported as an
  // unknown kind. Kinds must match exactly, so "Generic" and "generic " both fail, and a missing
  // kind counts as unknown. A name of spaces is blank also when they are Unicode ones, such as the
  // no-break space.
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({"name":"Prod","kind":"Generic"})", kUnknownKind},
      {R"({"name":"Prod","kind":"generic "})", kUnknownKind},
      {R"({"name":"Prod"})", kUnknownKind},
      {R"({"name":"  ","kind":"nagios"})", kUnknownKind},
      {R"({"name":" \t\n ","kind":"generic"})", kNameRequired},
      {R"({"name":"\u00a0\u2003","kind":"sentry"})", kNameRequired},
      {R"({"kind":"zabbix"})", kNameRequired},
      {R"({"name":"Prod","kind":5})", kBadJSON},
      {R"(["Prod","generic"])", kBadJSON},
      {"", kBadJSON},
      {R"({"name":"Prod","kind":"generic"} {"name":"Again","kind":"generic"})", kOneObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = call("POST", "/v1/sources", admin_, c.payload);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  // Nothing may be stored by a refused request, not even the valid first object of the body that
  // holds two.
  EXPECT_EQ(sql("SELECT count(*) FROM sources").int64(0, 0), 0);
}

TEST_F(SourceTest, NamesAreRedactedTrimmedAndCutToCharacters) {
  std::string longName, cut;
  // The letter takes two bytes in UTF-8, so this name is 300 characters but 600 bytes. The
  // expected 120 letters are 240 bytes; a cut at 120 bytes would leave 60 letters.
  for (int i = 0; i < 300; ++i) longName += "я";
  for (int i = 0; i < 120; ++i) cut += "я";
  // Redaction takes the key together with its value: "password=hunter2" becomes one "[REDACTED]"
  // and the words around it stay. The five rows also use five different kinds, so each of them is
  // shown to be accepted.
  struct Case {
    std::string name, kind, stored;
  } cases[] = {
      {longName, "generic", cut},
      {"db password=hunter2 main", "alertmanager", "db [REDACTED] main"},
      {"  Grafana  ", "grafana", "Grafana"},
      {"Sentry (web)", "sentry", "Sentry (web)"},
      {"Zabbix token: abc123", "zabbix", "Zabbix [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    json::object created = create(c.name, c.kind);
    std::string id = str(created.at("source").at("id"));
    EXPECT_EQ(str(created.at("source").at("name")), c.stored);
    EXPECT_EQ(str(created.at("source").at("kind")), c.kind);
    // The kind is part of the intake path, so two sources of different kinds differ in more than
    // their tokens.
    EXPECT_EQ(str(created.at("url")),
              std::string(kIntakeBase) + c.kind + "/" + str(created.at("token")));
    // The name must be cleaned before it is stored, not just in the answer; otherwise the secret
    // would remain in the database.
    EXPECT_EQ(sql("SELECT name FROM sources WHERE id=$1", id).text(0, 0), c.stored);
  }
}

TEST_F(SourceTest, ViewersAndRespondersMayOnlyList) {
  std::string id = str(create("Prod", "generic").at("source").at("id"));
  std::string hashBefore = storedHash(id);
  // One attempt for each way of changing a source. Rotation and deletion aim at the
  // administrator's existing source, so a refusal cannot be mistaken for "not found".
  struct Attempt {
    std::string method, target, payload;
  } writes[] = {
      {"POST", "/v1/sources", R"({"name":"Mine","kind":"generic"})"},
      {"POST", "/v1/sources/" + id + "/rotate", ""},
      {"DELETE", "/v1/sources/" + id, ""},
  };
  for (const std::string role : {"viewer", "responder"}) {
    SCOPED_TRACE(role);
    std::string token = member(role);
    json::array seen = list(token);
    // Must stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(str(seen[0].at("id")), id);
    for (const auto& w : writes) {
      SCOPED_TRACE(w.method + " " + w.target);
      auto r = call(w.method, w.target, token, w.payload);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.error(), kForbidden);
      // An intake token begins with "src_", while source ids begin with "srcid_" and do not match.
      // A hit would therefore mean that a refused request gave a token away.
      EXPECT_EQ(r.body.find("src_"), std::string::npos);
    }
  }
  // Without a token the same requests get 401 rather than 403: who is asking is settled before
  // what they may do.
  for (const auto& w : writes) {
    auto r = call(w.method, w.target, "", w.payload);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), kSignIn);
  }
  EXPECT_EQ(call("GET", "/v1/sources", "").error(), kSignIn);
  // Looked at after all the refused attempts: still one source, its digest unchanged, so no
  // rotation took effect, and not revoked.
  EXPECT_EQ(sql("SELECT count(*) FROM sources").int64(0, 0), 1);
  EXPECT_EQ(storedHash(id), hashBefore);
  EXPECT_FALSE(sql("SELECT revoked FROM sources WHERE id=$1", id).boolean(0, 0));
}

TEST_F(SourceTest, RevokedSourcesStayListedAndRotationReactivatesThem) {
  json::object created = create("Prod", "sentry");
  std::string id = str(created.at("source").at("id"));
  std::string oldToken = str(created.at("token"));
  // A second source shows the order of the list and that revoking touches just the one named.
  create("Later", "generic");

  for (int i = 0; i < 2; ++i) {  // revoking again succeeds again
    auto r = expect(200, call("DELETE", "/v1/sources/" + id, admin_));
    EXPECT_EQ(r.json(), json::parse(R"({"ok":true})"));
  }
  json::array revoked = list(admin_);
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(str(revoked[0].at("id")), id);  // oldest first
  EXPECT_EQ(revoked[0].at("revoked"), true);
  EXPECT_EQ(revoked[1].at("revoked"), false);

  auto r = expect(200, call("POST", "/v1/sources/" + id + "/rotate", admin_));
  json::object rotated = r.json().as_object();
  // Rotation answers with the token and its address alone; unlike creation it does not repeat the
  // source record.
  EXPECT_EQ(rotated.size(), 2u) << r.body;
  std::string newToken = str(rotated.at("token"));
  EXPECT_TRUE(std::regex_match(newToken, std::regex("src_[0-9a-f]{36}"))) << newToken;
  EXPECT_NE(newToken, oldToken);
  EXPECT_EQ(str(rotated.at("url")), std::string(kIntakeBase) + "sentry/" + newToken);

  EXPECT_EQ(storedHash(id), hash(newToken));
  // The new digest takes the old one's place in the same row, so the old token no longer matches
  // any source.
  EXPECT_EQ(sql("SELECT count(*) FROM sources WHERE token_hash=$1", hash(oldToken)).int64(0, 0), 0);
  // The source is still first in the list, so rotation lifts the revocation without moving it
  // behind "Later".
  json::value after = list(admin_)[0];
  EXPECT_EQ(after.at("revoked"), false);
  EXPECT_EQ(str(after.at("token_hint")), newToken.substr(newToken.size() - 8));

  // The target filter leaves out the entry for "Later", and ordering by id gives the order in
  // which the entries were written.
  auto audit =
      sql("SELECT action FROM audit WHERE action LIKE 'source.%' AND target=$1 ORDER BY id", id);
  std::vector<std::string> actions;
  for (int i = 0; i < audit.rows(); ++i) actions.push_back(audit.text(i, 0));
  // Both revocations are recorded, the second one too, although it changed nothing in the source's
  // state.
  EXPECT_EQ(actions, (std::vector<std::string>{"source.created", "source.revoked", "source.revoked",
                                               "source.rotated"}));
}

TEST_F(SourceTest, OtherWorkspacesSourcesAreNotFound) {
  // A second workspace with its own administrator, as hosted mode would have.
  std::string workspace = newID("ws_"), user = newID("usr_"), other = newID("ses_");
  sql("INSERT INTO workspaces (id, name) VALUES ($1, 'Other')", workspace);
  sql("INSERT INTO users (id, workspace_id, email, name, role) "
      "VALUES ($1, $2, 'other@example.com', 'Other', 'admin')",
      user, workspace);
  // The session row holds the digest while the plain value in `other` is sent as the bearer token.
  // That signs the second administrator in without a login.
  sql("INSERT INTO sessions (token_hash, workspace_id, user_id, expires_at) "
      "VALUES ($1, $2, $3, now() + interval '1 day')",
      hash(other), workspace, user);
  json::object theirs = create("Theirs", "generic", other);
  std::string id = str(theirs.at("source").at("id"));
  EXPECT_EQ(str(theirs.at("source").at("workspace_id")), workspace);
  std::string mine = str(create("Mine", "generic").at("source").at("id"));

  // One id exists in the other workspace and one exists nowhere. Both must give the same 404, so
  // the answer does not tell whether an id is in use elsewhere.
  for (const std::string& target : {id, newID("srcid_")}) {
    for (const auto& [method, path] : {std::pair{"POST", "/v1/sources/" + target + "/rotate"},
                                       std::pair{"DELETE", "/v1/sources/" + target}}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto r = call(method, path, admin_);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.error(), kNotFound);
    }
  }
  // A 404 alone would not show that nothing happened, so the other workspace's row is checked as
  // well: same digest, not revoked.
  EXPECT_EQ(storedHash(id), hash(str(theirs.at("token"))));
  EXPECT_FALSE(sql("SELECT revoked FROM sources WHERE id=$1", id).boolean(0, 0));

  json::array ours = list(admin_), seenByThem = list(other);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(str(ours[0].at("id")), mine);
  ASSERT_EQ(seenByThem.size(), 1u);
  EXPECT_EQ(str(seenByThem[0].at("id")), id);
}

TEST_F(SourceTest, ListShowsTheConnectorOfLiveAlertmanagerSourcesOnly) {
  std::string byDefault = str(create("AM default", "alertmanager").at("source").at("id"));
  std::string own = str(create("AM own", "alertmanager").at("source").at("id"));
  std::string revoked = str(create("AM revoked", "alertmanager").at("source").at("id"));
  std::string generic = str(create("Generic", "generic").at("source").at("id"));
  // Writes the connector straight into the row together with a stand-alone secret. In the expected
  // list the secret shows up as has_credentials and in no other way.
  constexpr std::string_view kSetConnector =
      "UPDATE sources SET connector = $2::jsonb, connector_secret = '\\x01aabbcc'::bytea "
      "WHERE id = $1";
  const std::string stored =
      R"({"api_url":"https://am.example","auth_mode":"basic","username":"ops",)"
      R"("verified_at":"2026-01-02T03:04:05Z"})";
  // `byDefault` is left out on purpose, so it falls back to the configured address. The generic
  // source gets the same connector data to show that the kind decides, not the stored column.
  for (const auto& id : {own, revoked, generic}) sql(kSetConnector, id, stored);
  expect(200, call("DELETE", "/v1/sources/" + revoked, admin_));

  // Keyed by source id and filled just where the field is present. One comparison with `expected`
  // then proves both the two views and their absence on the revoked and the generic source.
  std::map<std::string, json::value> connectors;
  for (const auto& s : list(admin_)) {
    if (const auto* c = s.as_object().if_contains("alertmanager")) connectors[str(s.at("id"))] = *c;
  }
  std::map<std::string, json::value> expected{
      {byDefault, json::parse(R"({"api_url":")" + std::string(kDefaultAlertmanager) +
                              R"(","auth_mode":"none","enabled":true,"configured":true,)"
                              R"("using_default":true,"has_credentials":false})")},
      {own, json::parse(R"({"api_url":"https://am.example","auth_mode":"basic","username":"ops",)"
                        R"("enabled":true,"configured":true,"has_credentials":true,)"
                        R"("verified_at":"2026-01-02T03:04:05Z"})")},
  };
  EXPECT_EQ(connectors, expected);

  // A stored connector that cannot be read fails the list rather than hiding it.
  sql("UPDATE sources SET connector = '{\"api_url\":5}'::jsonb WHERE id = $1", byDefault);
  auto r = call("GET", "/v1/sources", admin_);
  EXPECT_EQ(r.status, 500);
  // The answer carries the general message and no detail of the stored value that failed.
  EXPECT_EQ(r.error(), kInternal);
}

// Calls the function directly, without the fixture, so these cases need neither a server nor a
// database.
TEST(SourceConnectorView, FollowsTheStoredConnectorAndTheDefaultURL) {
  // `stored` is the connector document and `credentials` says whether a secret exists beside it. A
  // null document counts as empty and a blank default URL as none. "API_URL" is read like
  // "api_url", so key case does not matter. using_default appears in the view only when the
  // default address is in effect; a disabled connector still shows its own address.
  struct Case {
    std::string stored;
    bool credentials;
    std::string defaultURL;
    std::string view;
  } cases[] = {
      {"{}", false, "",
       R"({"api_url":"","auth_mode":"none","enabled":false,"configured":false,)"
       R"("has_credentials":false})"},
      {"null", false, " ",
       R"({"api_url":"","auth_mode":"none","enabled":false,"configured":false,)"
       R"("has_credentials":false})"},
      // The default URL is always used without authentication.
      {R"({"auth_mode":"bearer","username":"u"})", true, "http://am:9093",
       R"({"api_url":"http://am:9093","auth_mode":"none","username":"u","enabled":true,)"
       R"("configured":true,"using_default":true,"has_credentials":true})"},
      {R"({"api_url":"https://own","auth_mode":"bearer"})", true, "http://am:9093",
       R"({"api_url":"https://own","auth_mode":"bearer","enabled":true,"configured":true,)"
       R"("has_credentials":true})"},
      {R"({"API_URL":"https://own"})", false, "",
       R"({"api_url":"https://own","auth_mode":"none","enabled":true,"configured":true,)"
       R"("has_credentials":false})"},
      // Switched off: no fallback to the default, nothing enabled.
      {R"({"disabled":true})", false, "http://am:9093",
       R"({"api_url":"","auth_mode":"none","enabled":false,"configured":false,)"
       R"("has_credentials":false})"},
      {R"({"api_url":"https://own","auth_mode":"basic","disabled":true,"last_error":"HTTP 401"})",
       true, "http://am:9093",
       R"({"api_url":"https://own","auth_mode":"basic","enabled":false,"configured":false,)"
       R"("has_credentials":true,"last_error":"HTTP 401"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " default=" + c.defaultURL);
    // Both sides are JSON values rather than text, so the order of the keys does not matter.
    EXPECT_EQ(json::encode(publicAlertmanagerConnectorData(c.defaultURL, json::parse(c.stored),
                                                           c.credentials)),
              json::parse(c.view));
  }
  // A field of the wrong type, a document that is no object, and a time that cannot be parsed. The
  // first is the document that makes the list answer 500 in the test above.
  for (const char* malformed : {R"({"api_url":5})", R"("https://am")", R"({"verified_at":"x"})"}) {
    SCOPED_TRACE(malformed);
    EXPECT_THROW(publicAlertmanagerConnectorData("", json::parse(malformed), false),
                 std::runtime_error);
  }
}

}  // namespace
}  // namespace ravenly
