// Hosted workspaces end to end: self-service sign-up and its refusals, the
// capacity under concurrent sign-ups from many clients, closed sign-up, the
// account summary, the routes of each mode, and the start-up guards that keep
// hosted and self-hosted databases apart.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/json.h"
#include "db/open.h"
#include "support/database.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::HttpClient;
using test::HttpResponse;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

// The setting ends in a slash, but the Origin header of a browser has no path. The server
// therefore has to match kOrigin against this value without its slash, and RefusedSignUps shows
// that an Origin with the slash is turned away.
constexpr const char* kPublicURL = "https://oncall.example/";
constexpr const char* kOrigin = "https://oncall.example";
const Headers kJSON = {{"Content-Type", "application/json"}};

// These messages are compared byte for byte with the answers, so a change of wording in the
// application has to be repeated here.
const std::string kClosed =
    "Регистрация временно закрыта. Уже созданные кабинеты доступны для входа.";
const std::string kFull =
    "Все места облачного пилота заняты. Попробуйте позже или свяжитесь с Ravenly.";
const std::string kEmailTaken =
    "Не удалось зарегистрировать email. Если у вас уже есть аккаунт, войдите.";
const std::string kBadEmail = "Укажите корректный email";
const std::string kBadAccount = "Укажите имя и корректный email";
const std::string kBadPassword = "Пароль должен содержать 12–72 байта";
const std::string kBadWorkspace = "Название команды: от 1 до 100 байт";
const std::string kExpectJSON = "Ожидается application/json";

// The defaults make a valid request, so a test names just the field it is about. Building it
// through a JSON object takes care of escaping.
std::string signupBody(const std::string& email, const std::string& workspace = "Acme",
                       const std::string& name = "Ann",
                       const std::string& password = "correct-horse-1") {
  return json::serialize(json::object{
      {"workspace", workspace}, {"name", name}, {"email", email}, {"password", password}});
}

// The session token of a Set-Cookie answer.
std::string sessionCookie(const HttpResponse& r) {
  // Returns an empty string when the header is missing or starts with another cookie. For
  // ravenly_session=ses_1; HttpOnly the prefix is 16 characters and the semicolon is at 21, so 21
  // - 16 = 5 characters, ses_1, are returned. Without a semicolon the rest of the header is taken.
  std::string cookie = r.header("Set-Cookie");
  const std::string prefix = "ravenly_session=";
  if (!cookie.starts_with(prefix)) return "";
  return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

// SetUp only requires the database. A test calls start with the mode it needs before it uses
// clientFrom or count, since both go through server_.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { RAVENLY_REQUIRE_DATABASE(); }

  // The settings are changed in the callback, before the application is built, because they decide
  // how it starts.
  void start(bool signupOpen = true, int capacity = 100) {
    server_ = std::make_unique<TestApp>([&](Config& c) {
      c.cloud = true;
      c.cloudSignup = signupOpen;
      c.cloudMaxWorkspaces = capacity;
      c.publicURL = kPublicURL;
    });
  }

  // A client that connects from its own loopback address: sign-up is
  // limited per client address.
  std::unique_ptr<HttpClient> clientFrom(int host) {
    // The host number becomes the last part of the address, so clientFrom(20) connects from
    // 127.0.0.20. It has to stay within one byte; the tests here use numbers from 2 to 200.
    auto client = std::make_unique<HttpClient>(server_->port());
    client->setSourceAddress("127.0.0." + std::to_string(host));
    return client;
  }

  // The table name is joined into the statement because SQL parameters can stand for values but
  // not for table names. Callers pass fixed names from this file.
  std::int64_t count(const std::string& table) {
    return server_->pool().exec(Context(), "SELECT count(*) FROM " + table).int64(0, 0);
  }

  std::unique_ptr<TestApp> server_;
};

TEST_F(CloudTest, SignUpCreatesAnAdministratorOfANewWorkspaceSignedInByTheCookie) {
  start();
  auto r = server_->client().post(
      "/v1/auth/signup", signupBody("  Ann@Example.COM "),
      {{"Content-Type", "application/json; charset=utf-8"}, {"Origin", kOrigin}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = r.json().as_object();
  // The token travels in the cookie alone. The cookie is HttpOnly, which keeps it from scripts,
  // and a copy in the body would undo that.
  EXPECT_FALSE(body.contains("token"));
  const auto& user = body.at("user").as_object();
  EXPECT_EQ(user.at("email"), "ann@example.com");
  EXPECT_EQ(user.at("role"), "admin");
  EXPECT_EQ(user.at("disabled"), false);
  std::string token = sessionCookie(r);
  // Fatal, as the token is used for the next request. It is empty when the answer set no session
  // cookie, and that fails here too.
  ASSERT_TRUE(token.starts_with("ses_")) << r.header("Set-Cookie");
  EXPECT_NE(r.header("Set-Cookie").find("HttpOnly"), std::string::npos);
  EXPECT_NE(r.header("Set-Cookie").find("Secure"), std::string::npos);

  // A fresh client sends the token by hand, so the answer depends on this header and not on state
  // kept from the sign-up.
  auto me = server_->client().get("/v1/me", {{"Cookie", "ravenly_session=" + token}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json().at("role"), "admin");
  EXPECT_EQ(me.json().at("workspace_id"), user.at("workspace_id"));
  // This row is what registers a workspace as hosted; the start-up guard tested at the end of the
  // file looks for it.
  EXPECT_EQ(count("cloud_accounts"), 1);
  std::string workspace(user.at("workspace_id").as_string());
  EXPECT_EQ(server_->pool()
                .exec(Context(), "SELECT name FROM workspaces WHERE id=$1", workspace)
                .text(0, 0),
            "Acme");
  // The sign-up is on the new workspace's audit trail, by its administrator.
  auto audit = server_->pool().exec(
      Context(), "SELECT workspace_id, coalesce(user_id, ''), target FROM audit WHERE action=$1",
      std::string("cloud.signup"));
  // Fatal, because the next lines read row 0. The coalesce in the query turns a missing user into
  // an empty string, which then fails the comparison with the administrator's id.
  ASSERT_EQ(audit.rows(), 1);
  EXPECT_EQ(audit.text(0, 0), workspace);
  EXPECT_EQ(audit.text(0, 1), std::string(user.at("id").as_string()));
  EXPECT_EQ(audit.text(0, 2), workspace);
}

TEST_F(CloudTest, RefusedSignUpsCreateNothing) {
  start();
  struct Case {
    const char* what;
    std::string body;
    Headers headers;
    int status;
    std::string message;
  };
  // One byte over the limit. It is used as the workspace name, while the last request of the test
  // sends exactly 100 bytes and is accepted.
  const std::string name101(101, 'n');
  // Each row spoils one part of an otherwise acceptable request, so the expected message points to
  // a single cause. The form row still sends a JSON body, which shows that the declared type is
  // what counts. The display name row holds a usable address, but in a form with a name around it.
  const Case cases[] = {
      {"foreign origin",
       signupBody("a@example.com"),
       {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}},
       403,
       test::kForbidden},
      {"origin with a trailing slash",
       signupBody("a@example.com"),
       {{"Content-Type", "application/json"}, {"Origin", "https://oncall.example/"}},
       403,
       test::kForbidden},
      {"no content type", signupBody("a@example.com"), {}, 400, kExpectJSON},
      {"form content type",
       signupBody("a@example.com"),
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       400,
       kExpectJSON},
      {"not JSON", "workspace=Acme", kJSON, 400, test::kBadJSON},
      {"bad e-mail", signupBody("not-an-address"), kJSON, 400, kBadEmail},
      {"display name", signupBody("Ann <a@example.com>"), kJSON, 400, kBadEmail},
      {"empty name", signupBody("a@example.com", "Acme", "  "), kJSON, 400, kBadAccount},
      {"short password", signupBody("a@example.com", "Acme", "Ann", "short"), kJSON, 400,
       kBadPassword},
      {"blank workspace", signupBody("a@example.com", " \t "), kJSON, 400, kBadWorkspace},
      {"workspace of 101 bytes", signupBody("a@example.com", name101), kJSON, 400, kBadWorkspace},
  };
  int host = 10;
  for (const auto& c : cases) {
    // Each from its own address, so the attempt limit stays out of the way.
    auto r = clientFrom(host++)->post("/v1/auth/signup", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.error(), c.message) << c.what;
    EXPECT_TRUE(r.header("Set-Cookie").empty()) << c.what;
  }
  for (auto table : {"workspaces", "users", "cloud_accounts", "sessions", "audit"}) {
    // Counted after the whole loop, so a row left behind by one of the refusals shows up, also one
    // written before a later check failed.
    EXPECT_EQ(count(table), 0) << table;
  }

  // The limits themselves are accepted: a 100-byte name, and a script that
  // sends no Origin at all.
  auto accepted = clientFrom(host++)->post(
      "/v1/auth/signup", signupBody("b@example.com", std::string(100, 'w')), kJSON);
  EXPECT_EQ(accepted.status, 201) << accepted.body;
}

TEST_F(CloudTest, AnEmailRegisteredInAnotherWorkspaceIsRefusedAndNothingIsLeft) {
  start();
  ASSERT_EQ(clientFrom(2)->post("/v1/auth/signup", signupBody("ann@example.com"), kJSON).status,
            201);
  // The address differs from the first only in case and the team name is new, so the e-mail is the
  // sole clash and must be compared without regard to case.
  auto again = clientFrom(3)->post("/v1/auth/signup",
                                   signupBody("ANN@example.com", "Other team", "Ann Two"), kJSON);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.error(), kEmailTaken);
  for (auto table : {"workspaces", "users", "cloud_accounts", "sessions"}) {
    // The one row in each table belongs to the first sign-up. A second workspace or session would
    // mean that the refused request had kept part of its work.
    EXPECT_EQ(count(table), 1) << table;
  }
}

TEST_F(CloudTest, TheSixthAttemptFromOneAddressWithinAMinuteIsRefused) {
  start();
  // The same client, and so the same address, makes the six attempts.
  auto client = clientFrom(20);
  for (int i = 0; i < 5; ++i) {
    // Refused attempts count as well.
    EXPECT_EQ(client->post("/v1/auth/signup", "{}", {}).status, 400);
  }
  // This request is valid, unlike the five before it, so only the count of attempts can be the
  // reason for its refusal.
  auto sixth = client->post("/v1/auth/signup", signupBody("ann@example.com"), kJSON);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.error(), test::kRateLimited);
  // Another client is not held back.
  EXPECT_EQ(clientFrom(21)->post("/v1/auth/signup", signupBody("ann@example.com"), kJSON).status,
            201);
}

TEST_F(CloudTest, ClosedSignUpRefusesNewWorkspaces) {
  start(/*signupOpen=*/false);
  // A workspace from the time sign-up was open.
  server_->pool().exec(Context(), "INSERT INTO workspaces (id, name) VALUES ('ws_old', 'Old')");
  server_->pool().exec(Context(), "INSERT INTO cloud_accounts (workspace_id) VALUES ('ws_old')");
  auto r = server_->client().post("/v1/auth/signup", signupBody("ann@example.com"), kJSON);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), kClosed);
  // The one workspace is the row inserted above; the refused request added none.
  EXPECT_EQ(count("workspaces"), 1);
}

TEST_F(CloudTest, ConcurrentSignUpsNeverExceedTheCapacity) {
  // Ten clients compete for three places, so several requests are likely to check the capacity
  // while others are still being written.
  constexpr int kCapacity = 3;
  constexpr int kClients = 10;
  start(true, kCapacity);
  // Atomic because the client threads count their outcomes at the same time.
  std::atomic<int> created{0}, full{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value, since the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // out of scope.
    clients.emplace_back([&, i] {
      auto client = clientFrom(100 + i);
      auto r = client->post(
          "/v1/auth/signup",
          signupBody("user" + std::to_string(i) + "@example.com", "Team " + std::to_string(i)),
          kJSON);
      if (r.status == 201) {
        ++created;
      } else if (r.status == 503 && r.error() == kFull) {
        ++full;
      } else {
        ++other;
        ADD_FAILURE() << r.status << " " << r.body;
      }
    });
  }
  for (auto& t : clients) t.join();
  // The count is exact in both directions: more than 3 would break the capacity, and fewer would
  // mean that a free place was refused. The other 7 must have been told that the installation is
  // full.
  EXPECT_EQ(created.load(), kCapacity);
  EXPECT_EQ(full.load(), kClients - kCapacity);
  EXPECT_EQ(other.load(), 0);
  for (auto table : {"workspaces", "users", "cloud_accounts", "sessions"}) {
    // The refused clients must leave no rows behind, not even for a moment's work that was later
    // given up.
    EXPECT_EQ(count(table), kCapacity) << table;
  }

  // The members who got in still sign in once the installation is full.
  std::string email =
      server_->pool().exec(Context(), "SELECT email FROM users ORDER BY email LIMIT 1").text(0, 0);
  // Which clients got in differs from run to run, so the e-mail was read from the database. They
  // share the default password of signupBody.
  auto login = clientFrom(200)->post(
      "/v1/auth/login",
      json::serialize(json::object{{"email", email}, {"password", "correct-horse-1"}}), kJSON);
  EXPECT_EQ(login.status, 200) << login.body;
}

TEST_F(CloudTest, AccountShowsTheOwnWorkspaceAndItsNewestTestIncident) {
  start();
  auto a = clientFrom(2)->post("/v1/auth/signup", signupBody("a@example.com", "Team A"), kJSON);
  auto b = clientFrom(3)->post("/v1/auth/signup", signupBody("b@example.com", "Team B"), kJSON);
  ASSERT_EQ(a.status, 201);
  ASSERT_EQ(b.status, 201);
  std::string wsA(a.json().at("user").at("workspace_id").as_string());
  Headers asA = {{"Cookie", "ravenly_session=" + sessionCookie(a)}};
  Headers asB = {{"Cookie", "ravenly_session=" + sessionCookie(b)}};

  auto before = server_->client().get("/v1/cloud/account", asA);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json().at("workspace_id"), wsA.c_str());
  EXPECT_EQ(before.json().at("name"), "Team A");
  // No alert exists yet, so the member is present but null.
  EXPECT_TRUE(before.json().at("latest_test").is_null());
  EXPECT_TRUE(parseTime(before.json().at("server_time").as_string()).has_value());

  // Two test incidents and an ordinary one; the newest test wins.
  auto& pool = server_->pool();
  // The alerts inserted below name this source, so it has to be there first.
  pool.exec(Context(),
            "INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
            "VALUES ('src_a', $1, 'S', 'generic', 'h', 'x')",
            wsA);
  // Writes the row directly, because an incident made through the API could not be given an age.
  // The id serves as the fingerprint too, which keeps the rows distinct. The age is interval text,
  // so "2 hours" sets created_at to two hours ago.
  auto insertAlert = [&](const std::string& id, const std::string& service, const char* test,
                         const std::string& age) {
    json::object labels;
    if (test) labels["test"] = test;
    json::object data{{"id", id}, {"service", service}, {"labels", labels}};
    pool.exec(Context(),
              "INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, "
              "revision, data, created_at) VALUES ($1, $2, 'src_a', $1, 'resolved', 'info', 1, "
              "$3, now() - $4::interval)",
              id, wsA, json::value(data), age);
  };
  // The two newest rows each miss one condition: alt_not_test has the label set to false, and
  // alt_other belongs to another service. A query that looked at the service alone would return
  // the first, and one that looked at the label alone the second. With both conditions the choice
  // is between one and two hours of age, and alt_new_test is the newer.
  insertAlert("alt_old_test", "ravenly-test", "true", "2 hours");
  insertAlert("alt_new_test", "ravenly-test", "true", "1 hour");
  insertAlert("alt_not_test", "ravenly-test", "false", "1 minute");
  insertAlert("alt_other", "payments", "true", "1 minute");

  auto after = server_->client().get("/v1/cloud/account", asA);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json().at("latest_test").at("id"), "alt_new_test");

  // The other workspace sees only its own.
  auto other = server_->client().get("/v1/cloud/account", asB);
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.json().at("name"), "Team B");
  // Team A has matching test incidents by now, so the null shows that the search stays within the
  // workspace of the session.
  EXPECT_TRUE(other.json().at("latest_test").is_null());

  EXPECT_EQ(server_->client().get("/v1/cloud/account").status, 401);
}

TEST_F(CloudTest, EachModeServesOnlyItsOwnRoutes) {
  start();
  auto setup = server_->client().post("/v1/setup", "{}", kJSON);
  EXPECT_EQ(setup.status, 404);
  // The answer is the plain text for an unknown path, which means that the route itself is absent
  // in this mode and did not refuse the request.
  EXPECT_EQ(setup.body, "404 page not found\n");

  // Destroys the hosted application before the next one is built. The assignment alone would
  // create the new one first, and the two would exist together for a while.
  server_.reset();
  server_ = std::make_unique<TestApp>();
  for (auto [method, path] :
       {std::pair{"POST", "/v1/auth/signup"}, std::pair{"GET", "/v1/cloud/account"}}) {
    // Both requests send a complete sign-up body, so the 404 cannot be due to bad input.
    auto r = server_->client().request(method, path, signupBody("a@example.com"), kJSON);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

// The start-up guard: a hosted installation keeps a database of its own.
class CloudGuardTest : public test::DatabaseTest {
 protected:
  // Tries to start an application with the adjusted settings and returns the refusal message, or
  // an empty string when the start was accepted. The application is dropped at once. The calls in
  // one test share a database, so rows added between two calls are seen by the second.
  std::string startError(const std::function<void(Config&)>& adjust) {
    Config config = test::testConfig();
    // Points the configuration at the same database as the pool, so the guard judges the rows that
    // the test inserted.
    config.databaseURL = database().url();
    adjust(config);
    try {
      App::New(&pool(), config);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  void sql(const std::string& statement) { pool().exec(Context(), statement); }
};

const std::string kNeedsCloud =
    "cloud database requires RAVENLY_CLOUD=true on every API and worker";
const std::string kSeparate =
    "cloud requires a separate database without self-hosted workspaces, peering or "
    "installation-wide OIDC";

TEST_F(CloudGuardTest, SelfHostedStartRefusesADatabaseWithHostedWorkspaces) {
  sql("INSERT INTO workspaces (id, name) VALUES ('ws_h', 'Hosted')");
  sql("INSERT INTO cloud_accounts (workspace_id) VALUES ('ws_h')");
  // The two starts differ only in the cloud setting and see the same rows, so the setting decides
  // which of them is refused.
  EXPECT_EQ(startError([](Config&) {}), kNeedsCloud);
  EXPECT_EQ(startError([](Config& c) { c.cloud = true; }), "");
}

TEST_F(CloudGuardTest, HostedStartRefusesSelfHostedWorkspacesPeeringAndOIDC) {
  auto hosted = [](Config& c) { c.cloud = true; };
  // The untouched database is accepted first. The refusals that follow are then due to what each
  // step changes.
  EXPECT_EQ(startError(hosted), "");
  EXPECT_EQ(startError([](Config& c) {
              c.cloud = true;
              c.oidcIssuer = "https://id.example";
            }),
            kSeparate);
  // Opening sign-up without hosted mode is a contradiction within the settings, and has its own
  // message.
  EXPECT_EQ(startError([](Config& c) { c.cloudSignup = true; }),
            "cloud signup requires RAVENLY_CLOUD=true");

  // Each hosted workspace configures its own connector; an installation-wide
  // default would be shared by every tenant.
  for (const char* url : {"https://am.example", "http://127.0.0.1:9093", "not a url"}) {
    SCOPED_TRACE(url);
    // The text that is not a URL gets the same message as the valid ones, so the setting is
    // refused for being present and not for its format.
    EXPECT_EQ(startError([&](Config& c) {
                c.cloud = true;
                c.alertmanagerURL = url;
              }),
              "RAVENLY_ALERTMANAGER_URL is not allowed in hosted mode");
  }
  // White space alone counts as not set, so hosted mode still starts.
  EXPECT_EQ(startError([](Config& c) {
              c.cloud = true;
              c.alertmanagerURL = "  ";
            }),
            "");

  sql("INSERT INTO peer_self (site_id, state) VALUES ('site-a', 'active')");
  EXPECT_EQ(startError(hosted), kSeparate);
  // Removed again, so that the next refusal can only come from the workspace inserted below.
  sql("DELETE FROM peer_self");

  // A workspace made by the self-hosted set-up has no hosted registration.
  sql("INSERT INTO workspaces (id, name) VALUES ('ws_self', 'Self')");
  EXPECT_EQ(startError(hosted), kSeparate);
  // The same rows are fine for a self-hosted start, so the refusal above concerns hosted mode and
  // not the database as such.
  EXPECT_EQ(startError([](Config&) {}), "");
}

}  // namespace
}  // namespace ravenly
