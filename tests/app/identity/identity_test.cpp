// Identity and access end to end: set-up, sign-in, sessions, users,
// passwords and invitations against the real server and PostgreSQL,
// including the guarantees that only hold under concurrent requests.
#include "app/identity/identity.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/identity/passwords.h"
#include "core/ids.h"
#include "core/json.h"
#include "support/api.h"
#include "support/database.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::expect;
using test::HeldLock;
using test::HttpClient;
using test::HttpResponse;
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

// Kept in the lower-case form the server stores; tests send it in other spellings and compare the
// answer with this one.
constexpr const char* kAdminEmail = "admin@example.com";
constexpr const char* kAdminPassword = "admin-password-1";
constexpr const char* kPassword = "member-password-1";

const std::string kBadJSON = test::kBadJSON;
const std::string kOneObject = test::kOneObject;
const std::string kSignIn = test::kSignIn;
const std::string kForbidden = test::kForbidden;
const std::string kNotFound = test::kNotFound;
const std::string kRateLimited = test::kRateLimited;
const std::string kAlreadySetUp = "Система уже настроена";
const std::string kBadLogin = "Неверный email или пароль";
// The limit counts bytes and includes both ends. Set-up is tried with 11 and 73 bytes, which are
// refused, and with 72, which is accepted.
const std::string kPasswordLength = "Пароль должен содержать 12–72 байта";
const std::string kInviteGone =
    "Приглашение уже использовано, отозвано или срок его действия истёк. Попросите "
    "администратора создать новую ссылку";

// Presents a token in the Authorization header. Tests about the cookie build their own headers,
// because the two are checked differently for foreign origins.
Headers as(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string body(const json::object& o) { return json::serialize(o); }

// The session cookie of an answer: its value and its attributes.
struct Cookie {
  std::string value;
  std::set<std::string> attributes;
};

// Splits the header at "; ": the first part is name=value and the rest become attributes. For
// example "ravenly_session=abc; Path=/; HttpOnly" gives value abc and the set {Path=/, HttpOnly}.
// A set lets tests compare all attributes without fixing their order.
Cookie sessionCookie(const HttpResponse& r) {
  std::string header = r.header("Set-Cookie");
  Cookie c;
  std::size_t start = 0;
  bool first = true;
  // The <= lets an empty header enter the loop once, so a missing cookie is reported by the check
  // below instead of passing silently.
  while (start <= header.size()) {
    std::size_t end = header.find("; ", start);
    std::string part =
        header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (first) {
      EXPECT_TRUE(part.starts_with("ravenly_session=")) << header;
      // Without an '=' find returns npos, and npos + 1 wraps to 0, so the whole part becomes the
      // value and substr does not throw.
      c.value = part.substr(part.find('=') + 1);
      first = false;
    } else {
      c.attributes.insert(part);
    }
    if (end == std::string::npos) break;
    // Skips both characters of the separator; attributes would otherwise begin with a space.
    start = end + 2;
  }
  return c;
}

// Gives each test its own server and shortcuts over the HTTP API. Some helpers write or read the
// database directly, for states the API cannot easily produce or does not reveal.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    start();
  }

  // Replaces the running server. Tests that need another configuration call this before creating
  // any data, and it also gives them fresh rate-limit counts.
  void start(std::function<void(Config&)> adjust = {}) {
    // The old server must be gone before the new one is built; a plain assignment would construct
    // the second while the first still ran.
    server_.reset();
    server_ = std::make_unique<TestApp>(std::move(adjust));
  }

  // Calls hand out separate clients, so a cookie or header has to be passed explicitly to count in
  // a request.
  HttpClient client() { return server_->client(); }

  // Goes past the API straight to the server's pool. Arguments fill $1, $2 and so on in the order
  // given.
  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }

  // Sets the installation up; returns the first administrator's token.
  std::string setUpInstallation() {
    HttpClient http = client();
    return test::setUpInstallation(http, {.email = kAdminEmail, .password = kAdminPassword}).token;
  }

  // Doubles as an assertion: the login has to answer 200. Tests that expect a refusal post the
  // request themselves.
  std::string signIn(const std::string& email, const std::string& password) {
    auto r = expect(
        200, client().post("/v1/auth/login", body({{"email", email}, {"password", password}})));
    return std::string(r.json().at("token").as_string());
  }

  // Creates a member through the API; returns its id.
  std::string addUser(const std::string& adminToken, const std::string& email,
                      const std::string& role) {
    HttpClient http = client();
    return test::addMember(http, adminToken,
                           {.role = role,
                            .name = email.substr(0, email.find('@')),
                            .email = email,
                            .password = kPassword,
                            .signIn = false})
        .id;
  }

  // The usual probe for a session: 200 while it is alive, 401 once it has ended.
  int meStatus(const std::string& token) { return client().get("/v1/me", as(token)).status; }

  // Reads the stored row, so a test can tell a refused change from one that was refused but
  // written anyway.
  std::string roleOf(const std::string& userID) {
    return sql("SELECT role FROM users WHERE id=$1", userID).text(0, 0);
  }

  // A paired device of `userID` with its own session; returns the session token.
  std::string pairDevice(const std::string& userID) {
    // Stands in for the pairing exchange by writing the rows it needs. The table receives the
    // token's hash and the caller gets the plain token, as a client would.
    std::string device = newID("dev_");
    std::string token = newID("ses_");
    // The workspace comes from the user's own row. For an unknown userID the SELECT yields no row,
    // so nothing is inserted and the token will not work.
    sql("INSERT INTO devices (id, workspace_id, user_id, name) "
        "SELECT $1, workspace_id, id, 'phone' FROM users WHERE id=$2",
        device, userID);
    // Comes after the device insert because this row names the device, which is what makes the
    // session a device session.
    sql("INSERT INTO sessions (token_hash, workspace_id, user_id, device_id, expires_at) "
        "SELECT $1, workspace_id, id, $3, now() + interval '365 days' FROM users WHERE id=$2",
        hash(token), userID, device);
    return token;
  }

  // Reads the first column of the first row as an integer, so the query must return one. It also
  // serves for computed values, such as an invitation's lifetime in hours.
  std::int64_t count(std::string_view query, const std::string& arg) {
    return sql(query, arg).int64(0, 0);
  }

  // Locks and background requests in the tests use this server, so they must be finished before
  // start() replaces it.
  std::unique_ptr<TestApp> server_;
};

// One request running on its own connection in the background.
class Background {
 public:
  // The client is made on the calling thread. The worker starts in the body, after client_ and
  // response_ exist. It captures this, so the object must not move; tests hold several of them
  // through unique_ptr.
  Background(TestApp& server, std::function<HttpResponse(HttpClient&)> send)
      : client_(server.client()) {
    thread_ = std::jthread([this, send = std::move(send)] {
      try {
        response_ = send(client_);
      } catch (const std::exception& e) {
        // An exception leaving the thread function would end the whole test program. Its text is
        // kept in the body instead, and status 0 then fails the caller's status check.
        response_.body = e.what();  // status stays 0
      }
    });
  }
  // Call it once per object, since joining a finished jthread again throws. The join also orders
  // the worker's write to response_ before the read here.
  HttpResponse wait() {
    thread_.join();
    return response_;
  }

 private:
  HttpClient client_;
  HttpResponse response_;
  // Declared last so that it is destroyed first: its destructor joins the worker while client_ and
  // response_ are still alive, even when a test leaves early on a failed assertion.
  std::jthread thread_;
};

// Refused attempts come first, on an empty installation, and must leave set-up open. Then one
// attempt succeeds and closes it for good.
TEST_F(IdentityTest, SetupCreatesTheFirstAdministratorOnce) {
  // Each row spoils one field and keeps the others valid, so the expected message can only come
  // from that field.
  struct Case {
    std::string token, workspace, email, password;
    int status;
    std::string error;
  } refused[] = {
      {"wrong", "Ops", kAdminEmail, kAdminPassword, 403, "Неверный ключ первоначальной настройки"},
      {"", "Ops", kAdminEmail, kAdminPassword, 403, "Неверный ключ первоначальной настройки"},
      {TestApp::kBootstrapToken, "  ", kAdminEmail, kAdminPassword, 400,
       "Название workspace обязательно"},
      {TestApp::kBootstrapToken, "Ops", "Admin <admin@example.com>", kAdminPassword, 400,
       "Укажите имя и корректный email"},
      {TestApp::kBootstrapToken, "Ops", kAdminEmail, "elevenbytes", 400, kPasswordLength},
      {TestApp::kBootstrapToken, "Ops", kAdminEmail, std::string(73, 'x'), 400, kPasswordLength},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.token + " " + c.workspace + " " + c.email);
    auto r = client().post("/v1/setup", body({{"token", c.token},
                                              {"workspace", c.workspace},
                                              {"name", "Admin"},
                                              {"email", c.email},
                                              {"password", c.password}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the refusals may have created a user or workspace on the way, which would end set-up
  // without an administrator who can sign in.
  EXPECT_EQ(client().get("/v1/status").json().at("setup_required"), true);

  // Also covers normalizing: " Ops " is stored as "Ops", and the padded mixed-case address comes
  // back as kAdminEmail. The password sits on the upper limit of 72 bytes.
  auto r = expect(201, client().post("/v1/setup", body({{"token", TestApp::kBootstrapToken},
                                                        {"workspace", " Ops "},
                                                        {"name", "Admin"},
                                                        {"email", "  Admin@Example.COM "},
                                                        {"password", std::string(72, 'p')}})));
  auto user = r.json().at("user").as_object();
  EXPECT_EQ(user.at("email"), kAdminEmail);
  EXPECT_EQ(user.at("role"), "admin");
  // device_id marks sessions of paired devices, so a browser session must lack the field
  // altogether.
  EXPECT_FALSE(user.contains("device_id"));
  // Plain-http PUBLIC_URL: the cookie is not Secure.
  Cookie cookie = sessionCookie(r);
  // Browsers use the cookie and other clients the token in the body; both must name the same
  // session.
  EXPECT_EQ(cookie.value, r.json().at("token").as_string());
  // The whole set is compared, so an unexpected attribute fails too. 2592000 s is 30 days.
  EXPECT_EQ(cookie.attributes,
            (std::set<std::string>{"Path=/", "Max-Age=2592000", "HttpOnly", "SameSite=Strict"}));
  EXPECT_EQ(sql("SELECT name FROM workspaces").text(0, 0), "Ops");
  EXPECT_EQ(client().get("/v1/status").json().at("setup_required"), false);
  EXPECT_EQ(meStatus(cookie.value), 200);

  // The key is right and the fields are valid, so the refusal can only come from the installation
  // already having its administrator.
  auto again = client().post("/v1/setup", body({{"token", TestApp::kBootstrapToken},
                                                {"workspace", "Other"},
                                                {"name", "Other"},
                                                {"email", "other@example.com"},
                                                {"password", kAdminPassword}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), kAlreadySetUp);
}

// With no bootstrap token configured, set-up is closed: leaving the token out and sending the
// usual test token are both refused.
TEST_F(IdentityTest, SetupIsClosedWithoutBootstrapToken) {
  start([](Config& c) { c.bootstrapToken = ""; });
  for (std::string token : {"", TestApp::kBootstrapToken}) {
    auto r = client().post("/v1/setup", body({{"token", token},
                                              {"workspace", "Ops"},
                                              {"name", "Admin"},
                                              {"email", kAdminEmail},
                                              {"password", kAdminPassword}}));
    EXPECT_EQ(r.status, 403) << token;
  }
}

// Four set-ups race with valid data and different addresses, so no unique e-mail can decide the
// winner; the server has to serialize them itself.
TEST_F(IdentityTest, ConcurrentSetupsCreateOneAdministrator) {
  // Every set-up reads the user count; holding the table makes all of them
  // reach that point before any can go on.
  HeldLock users(server_->pool(), "LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
  // ACCESS EXCLUSIVE blocks plain reads too, which is why the requests already stop at counting
  // users.
  std::vector<std::unique_ptr<Background>> setups;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value, because the request may run after the loop has moved on.
    setups.push_back(std::make_unique<Background>(*server_, [i](HttpClient& c) {
      return c.post("/v1/setup", body({{"token", TestApp::kBootstrapToken},
                                       {"workspace", "Ops " + std::to_string(i)},
                                       {"name", "Admin"},
                                       {"email", "admin" + std::to_string(i) + "@example.com"},
                                       {"password", kAdminPassword}}));
    }));
  }
  // Releasing before all four are blocked could let one finish alone, and the test would pass
  // without any race.
  users.awaitWaiters(4);
  users.release();
  int created = 0;
  for (auto& setup : setups) {
    auto r = setup->wait();
    if (r.status == 201) {
      ++created;
    } else {
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(r.error(), kAlreadySetUp);
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM users").int64(0, 0), 1);
  // The losers must not leave a workspace behind either, as would happen if it were inserted
  // before the user count was settled.
  EXPECT_EQ(sql("SELECT count(*) FROM workspaces").int64(0, 0), 1);
}

// Holds two sessions of one user: admin from set-up and token from the login. Ending one later
// shows that the other is untouched.
TEST_F(IdentityTest, SignInAndPresentedSessions) {
  std::string admin = setUpInstallation();
  // The e-mail in capitals with spaces finds the stored lower-case address.
  auto r = expect(200, client().post("/v1/auth/login", body({{"email", "  ADMIN@example.com "},
                                                             {"password", kAdminPassword}})));
  std::string token(r.json().at("token").as_string());
  EXPECT_EQ(r.json().at("user").at("email"), kAdminEmail);
  EXPECT_EQ(sessionCookie(r).value, token);
  // The count is 1 although set-up also opened a session, so set-up is not recorded as a login.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='auth.login' AND target=$1",
                  std::string(r.json().at("user").at("id").as_string())),
            1);

  // A wrong password and an unknown address get the same status and text, so the answer does not
  // tell whether an account exists.
  for (auto [email, password] : {std::pair{kAdminEmail, "wrong-password-1"},
                                 std::pair{"nobody@example.com", kAdminPassword}}) {
    auto refused =
        client().post("/v1/auth/login", body({{"email", email}, {"password", password}}));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.error(), kBadLogin);
  }

  // The header is consulted first and a bad one is final, while an empty one counts as absent and
  // lets the cookie through. The scheme is matched with its capital B.
  struct Case {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"bearer", {{"Authorization", "Bearer " + token}}, 200},
      {"bare token", {{"Authorization", token}}, 200},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, 401},
      {"cookie", {{"Cookie", "other=1; ravenly_session=" + token}}, 200},
      {"header wins over cookie",
       {{"Authorization", "Bearer nope"}, {"Cookie", "ravenly_session=" + token}},
       401},
      {"empty header falls back",
       {{"Authorization", ""}, {"Cookie", "ravenly_session=" + token}},
       200},
      {"nothing", {}, 401},
      {"unknown", {{"Authorization", "Bearer ses_0000"}}, 401},
  };
  for (const auto& c : cases) {
    auto me = client().get("/v1/me", c.headers);
    EXPECT_EQ(me.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(me.error(), kSignIn) << c.name;
    }
  }

  // Sign-out ends exactly the presented session and clears the cookie.
  auto out = expect(200, client().post("/v1/auth/logout", "", as(token)));
  EXPECT_EQ(out.json(), (json::object{{"ok", true}}));
  Cookie cleared = sessionCookie(out);
  EXPECT_EQ(cleared.value, "");
  // Max-Age=0 makes the browser drop the cookie. Path has to equal the one used when setting it,
  // or the browser would treat this as a different cookie.
  EXPECT_EQ(cleared.attributes,
            (std::set<std::string>{"Path=/", "Max-Age=0", "HttpOnly", "SameSite=Strict"}));
  EXPECT_EQ(meStatus(token), 401);
  EXPECT_EQ(meStatus(admin), 200);
  // Signing out without a session is not an error, so a client can repeat it freely.
  EXPECT_EQ(client().post("/v1/auth/logout", "").status, 200);
}

// Changes the rows underneath live sessions to show that revocation and expiry are checked when a
// token is used, not just when it is issued.
TEST_F(IdentityTest, SessionValidity) {
  std::string admin = setUpInstallation();
  std::string adminID(client().get("/v1/me", as(admin)).json().at("id").as_string());
  std::string device = pairDevice(adminID);

  auto me = expect(200, client().get("/v1/me", as(device)));
  EXPECT_TRUE(me.json().at("device_id").as_string().starts_with("dev_"));
  EXPECT_FALSE(client().get("/v1/me", as(admin)).json().as_object().contains("device_id"));

  // The session row itself is not touched; the revoked device alone is enough to refuse it. No
  // WHERE is needed, as the test made a single device.
  sql("UPDATE devices SET revoked = true");
  EXPECT_EQ(meStatus(device), 401);
  // Rows are found through the token's hash, since the plain token is not stored.
  sql("UPDATE sessions SET expires_at = now() - interval '1 second' WHERE token_hash=$1",
      hash(admin));
  EXPECT_EQ(meStatus(admin), 401);
}

// Accounts carrying older hashes must keep working. Each variant is checked with its own password
// and with one extra character added.
TEST_F(IdentityTest, OlderBcryptVariantsSignIn) {
  setUpInstallation();
  // Published bcrypt vectors; the three variants agree on ASCII passwords.
  const std::string longPassword =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct Case {
    std::string hash, password;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2b$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", longPassword},
  };
  // Numbers the addresses, because e-mails must be unique.
  int n = 0;
  for (const auto& c : cases) {
    std::string email = "legacy" + std::to_string(n++) + "@example.com";
    // Written directly, as creating the user through the API would hash the password anew and lose
    // the variant under test.
    sql("INSERT INTO users (id, workspace_id, email, name, password_hash, role) "
        "SELECT $1, id, $2, 'Legacy', $3, 'viewer' FROM workspaces",
        newID("usr_"), email, c.hash);
    EXPECT_EQ(
        client().post("/v1/auth/login", body({{"email", email}, {"password", c.password}})).status,
        200)
        << c.hash;
    // longPassword is exactly 72 bytes, and bcrypt itself ignores input beyond that. For that row
    // "x" is byte 73, so the 401 requires the server to do more than compare hashes.
    EXPECT_EQ(client()
                  .post("/v1/auth/login", body({{"email", email}, {"password", c.password + "x"}}))
                  .status,
              401)
        << c.hash;
  }
  // A user without a password (the column default) matches nothing, not even "".
  sql("INSERT INTO users (id, workspace_id, email, name, role) "
      "SELECT $1, id, 'nopass@example.com', 'No', 'viewer' FROM workspaces",
      newID("usr_"));
  EXPECT_EQ(
      client().post("/v1/auth/login", R"({"email":"nopass@example.com","password":""})").status,
      401);
}

// Both endpoints take a password from a client that is not signed in, so they draw on one
// allowance of 20: 18 logins plus 2 acceptances use it up.
TEST_F(IdentityTest, SignInAndInvitationAcceptanceShareTheRateLimit) {
  std::string admin = setUpInstallation();
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(client()
                  .post("/v1/auth/login",
                        body({{"email", kAdminEmail}, {"password", "wrong-password-1"}}))
                  .status,
              401);
  }
  // Attempts 19 and 20 are acceptances; refused ones count too.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client()
                  .post("/v1/invites/accept", body({{"token", "inv_unknown"},
                                                    {"email", "new@example.com"},
                                                    {"name", "New"},
                                                    {"password", kPassword}}))
                  .status,
              410);
  }
  // The password is correct here, so the 429 shows that the limit is applied before the
  // credentials are looked at.
  auto login =
      client().post("/v1/auth/login", body({{"email", kAdminEmail}, {"password", kAdminPassword}}));
  EXPECT_EQ(login.status, 429);
  EXPECT_EQ(login.error(), kRateLimited);
  // An empty object would otherwise fail on its fields; getting 429 shows the limit comes before
  // the check of the contents.
  auto accept = client().post("/v1/invites/accept", "{}");
  EXPECT_EQ(accept.status, 429);
  EXPECT_EQ(accept.error(), kRateLimited);
  // Other limiters are separate buckets.
  EXPECT_EQ(client().get("/v1/me", as(admin)).status, 200);
}

// Pins the exact text for bodies that cannot be used. Login and acceptance rows count towards the
// shared limit of 20, so adding many of them would turn the expected answers into 429.
TEST_F(IdentityTest, MalformedBodiesGetExactAnswers) {
  std::string admin = setUpInstallation();
  std::string member = addUser(admin, "member@example.com", "responder");
  // status defaults to 400, and the one row that differs is the address already in use, with 409.
  // A null field counts as absent, role names are case-sensitive, and a second JSON object after
  // the first has its own message.
  struct Case {
    std::string method, path, body;
    std::string error;
    int status = 400;
  } cases[] = {
      {"POST", "/v1/setup", "{", kBadJSON},
      {"POST", "/v1/auth/login", "", kBadJSON},
      {"POST", "/v1/auth/login", R"({"email":"a@b.c"}{"password":"x"})", kOneObject},
      {"POST", "/v1/auth/login", R"({"email":5})", kBadJSON},
      {"PATCH", "/v1/users/" + member, "{}", "Укажите роль или состояние доступа"},
      {"PATCH", "/v1/users/" + member, R"({"role":null,"disabled":null})",
       "Укажите роль или состояние доступа"},
      {"PATCH", "/v1/users/" + member, R"({"role":"owner"})", test::kUnknownRole},
      {"PATCH", "/v1/users/" + member, R"({"disabled":"yes"})", kBadJSON},
      {"POST", "/v1/users",
       R"({"email":"x@example.com","name":"X","password":"member-password-1","role":""})",
       test::kUnknownRole},
      {"POST", "/v1/users",
       R"({"email":"x@example.com","name":"  ","password":"member-password-1","role":"viewer"})",
       "Укажите имя и корректный email"},
      {"POST", "/v1/users",
       R"({"email":"x@example.com","name":"X","password":"member\u0000password","role":"viewer"})",
       "Пароль не может содержать нулевой символ"},
      {"POST", "/v1/invites", R"({"expires_in_hours":169})",
       "Срок приглашения: от 1 часа до 7 дней"},
      {"POST", "/v1/invites", R"({"expires_in_hours":-1})",
       "Срок приглашения: от 1 часа до 7 дней"},
      {"POST", "/v1/invites", R"({"expires_in_hours":1.5})", kBadJSON},
      {"POST", "/v1/invites", R"({"email":"Anna <anna@example.com>"})",
       "Укажите корректный email или оставьте поле пустым"},
      {"POST", "/v1/invites", R"({"role":"Admin"})", test::kUnknownRole},
      {"POST", "/v1/invites", R"({"email":"MEMBER@example.com"})",
       "Этот email уже используется. Управляйте существующим участником в разделе «Команда»", 409},
      {"POST", "/v1/invites/inspect", "[]", kBadJSON},
      {"POST", "/v1/invites/accept", R"({"token":"inv_x","email":"not-an-address"})",
       "Укажите корректный email"},
      {"POST", "/v1/invites/accept",
       R"({"token":"inv_x","email":"new@example.com","name":"New","password":"short"})",
       kPasswordLength},
      {"POST", "/v1/auth/password", R"({"current_password":"x","new_password":"short"})",
       kPasswordLength},
  };
  for (const auto& c : cases) {
    // All rows carry the administrator's token, so none of the refusals can be a matter of access.
    // The set-up row fails on its JSON although set-up is already done, so parsing comes first
    // there.
    auto r = client().request(c.method, c.path, c.body, as(admin));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.error(), c.error) << c.method << " " << c.path << " " << c.body;
  }
}

TEST_F(IdentityTest, UsersAreListedAndCreatedByAdministrators) {
  std::string admin = setUpInstallation();
  // Created with the b address before the a address, so creation order and alphabetical order
  // differ and the list check can tell them apart.
  addUser(admin, "b-member@example.com", "responder");
  std::string viewerID = addUser(admin, "a-viewer@example.com", "viewer");
  std::string viewer = signIn("a-viewer@example.com", kPassword);

  // Creation order, not e-mail order; any signed-in role may read it.
  auto list = expect(200, client().get("/v1/users", as(viewer))).json().as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("email"), kAdminEmail);
  EXPECT_EQ(list[1].at("email"), "b-member@example.com");
  EXPECT_EQ(list[2].at("email"), "a-viewer@example.com");
  EXPECT_FALSE(list[2].as_object().contains("device_id"));

  // The empty object is no valid user either, but the role is checked first, so a viewer learns
  // nothing about the expected fields.
  auto refused = client().post("/v1/users", "{}", as(viewer));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), kForbidden);
  // The viewer targets its own account: changing roles takes an administrator even for oneself.
  EXPECT_EQ(
      client().request("PATCH", "/v1/users/" + viewerID, R"({"role":"admin"})", as(viewer)).status,
      403);

  auto taken = client().post("/v1/users",
                             body({{"email", "A-Viewer@example.com"},
                                   {"name", "Again"},
                                   {"password", kPassword},
                                   {"role", "viewer"}}),
                             as(admin));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error(), "Не удалось создать пользователя: email уже используется");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='user.created' AND target=$1", viewerID),
            1);
}

// The other administrator first gets one of everything that grants access: a browser session, a
// device session, a pairing code and an invitation. One PATCH must end them all.
TEST_F(IdentityTest, DisablingEndsEverythingAtOnce) {
  std::string admin = setUpInstallation();
  std::string otherID = addUser(admin, "other-admin@example.com", "admin");
  std::string browser = signIn("other-admin@example.com", kPassword);
  std::string device = pairDevice(otherID);
  sql("INSERT INTO pairing_codes (token_hash, workspace_id, user_id, expires_at) "
      "SELECT 'code', workspace_id, id, now() + interval '5 minutes' FROM users WHERE id=$1",
      otherID);
  // Made with the other administrator's token, because it is the creator's loss of access that
  // must revoke it.
  auto invite = expect(201, client().post("/v1/invites", "{}", as(browser))).json();
  std::string inviteToken(invite.at("link").as_string());
  // The token travels in the link's fragment; 7 is the length of "#token=".
  inviteToken = inviteToken.substr(inviteToken.find("#token=") + 7);

  // The body is not JSON, yet the answer is about one's own access, so that check comes before the
  // body is parsed.
  auto own = client().request(
      "PATCH",
      "/v1/users/" + std::string(client().get("/v1/me", as(admin)).json().at("id").as_string()),
      "not even json", as(admin));
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(own.error(), "Нельзя отозвать собственный доступ");

  expect(200, client().request("PATCH", "/v1/users/" + otherID, R"({"disabled":true})", as(admin)));
  EXPECT_EQ(meStatus(browser), 401);
  EXPECT_EQ(meStatus(device), 401);
  EXPECT_EQ(count("SELECT count(*) FROM pairing_codes WHERE user_id=$1", otherID), 0);
  // Inspecting needs no session, so this shows that the invitation itself is dead and not merely
  // its creator's session.
  EXPECT_EQ(client().post("/v1/invites/inspect", body({{"token", inviteToken}})).status, 410);
  auto invites = expect(200, client().get("/v1/invites", as(admin))).json().as_array();
  // A revoked invitation stays in the list with its status instead of disappearing.
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].at("status"), "revoked");
  EXPECT_EQ(
      count("SELECT count(*) FROM audit WHERE action='user.access_changed' AND target=$1", otherID),
      1);
  // The password is right, but the answer equals that for a wrong one, so a disabled account is
  // not given away.
  auto disabledLogin = client().post(
      "/v1/auth/login", body({{"email", "other-admin@example.com"}, {"password", kPassword}}));
  EXPECT_EQ(disabledLogin.status, 401);
  EXPECT_EQ(disabledLogin.error(), kBadLogin);

  // Enabling restores nothing but the ability to sign in again.
  expect(200,
         client().request("PATCH", "/v1/users/" + otherID, R"({"disabled":false})", as(admin)));
  // The old session was ended, not just hidden while the account was disabled.
  EXPECT_EQ(meStatus(browser), 401);
  signIn("other-admin@example.com", kPassword);
  EXPECT_EQ(client().get("/v1/invites", as(admin)).json().at(0).at("status"), "revoked");
}

// Takes one user from responder to admin and down to viewer, with the same session throughout, to
// separate what a role change ends from what it leaves alone.
TEST_F(IdentityTest, RoleChangesRevokeInvitationsOnlyWhenAdminIsLost) {
  std::string admin = setUpInstallation();
  std::string responderID = addUser(admin, "responder@example.com", "responder");
  std::string responder = signIn("responder@example.com", kPassword);

  // Promotion ends nothing.
  expect(200,
         client().request("PATCH", "/v1/users/" + responderID, R"({"role":"admin"})", as(admin)));
  EXPECT_EQ(meStatus(responder), 200);
  // The token predates the promotion but may now create invitations, so the role is read from the
  // user at request time and not frozen in the session.
  auto invite =
      expect(201, client().post("/v1/invites", R"({"role":"viewer"})", as(responder))).json();
  EXPECT_EQ(invite.at("invite").at("status"), "pending");

  // Demotion keeps the sessions but kills the invitations the admin made.
  expect(200,
         client().request("PATCH", "/v1/users/" + responderID, R"({"role":"viewer"})", as(admin)));
  // The session goes on with fewer rights, since demotion, unlike disabling, is not a loss of
  // access.
  EXPECT_EQ(meStatus(responder), 200);
  EXPECT_EQ(roleOf(responderID), "viewer");
  EXPECT_EQ(client().get("/v1/invites", as(admin)).json().at(0).at("status"), "revoked");
  // The database is asked as well, to tie the revoked row to the demoted creator rather than rely
  // on its place in the list.
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE created_by=$1 AND revoked_at IS NOT NULL",
                  responderID),
            1);
}

// Two administrators demote each other at the same moment. If both succeeded the workspace would
// have no administrator, so the second one has to be checked again after it gets the lock.
TEST_F(IdentityTest, AdministratorsDemotingEachOtherLeaveOneDemoted) {
  std::string first = setUpInstallation();
  std::string firstID(client().get("/v1/me", as(first)).json().at("id").as_string());
  std::string secondID = addUser(first, "second@example.com", "admin");
  std::string second = signIn("second@example.com", kPassword);
  const std::string ids[2] = {firstID, secondID};
  const std::string tokens[2] = {first, second};

  // Both requests pass their admin check before either may change anything.
  HeldLock workspace(server_->pool(), "SELECT id FROM workspaces FOR UPDATE");
  std::vector<std::unique_ptr<Background>> demotions;
  for (int i = 0; i < 2; ++i) {
    // i is copied because the loop variable changes while the request runs; the arrays are taken
    // by reference and outlive the requests. ids[1 - i] makes each administrator aim at the other.
    demotions.push_back(std::make_unique<Background>(*server_, [&, i](HttpClient& c) {
      return c.request("PATCH", "/v1/users/" + ids[1 - i], R"({"role":"viewer"})", as(tokens[i]));
    }));
    // Waiting after each start ensures that the first request is already queued on the lock before
    // the second begins.
    workspace.awaitWaiters(i + 1);
  }
  workspace.release();
  HttpResponse answers[2] = {demotions[0]->wait(), demotions[1]->wait()};
  // The winner is read from the answers and not assumed. Should both answer 200, winner is 0 and
  // the check for 403 fails.
  int winner = answers[0].status == 200 ? 0 : 1;
  EXPECT_EQ(answers[winner].status, 200);
  // The loser was an administrator when its request arrived; 403 shows that the role is judged
  // again under the lock.
  EXPECT_EQ(answers[1 - winner].status, 403);
  EXPECT_EQ(answers[1 - winner].error(), kForbidden);
  EXPECT_EQ(roleOf(ids[winner]), "admin");
  EXPECT_EQ(roleOf(ids[1 - winner]), "viewer");
}

// Covers both ways to replace a password, which differ in what they end. A change by the member
// keeps the session it was made with, while a reset by an administrator keeps no browser session.
// Device sessions survive both.
TEST_F(IdentityTest, PasswordChangeAndReset) {
  // The trailing slash is deliberate: a browser's Origin has none, and the same-origin request
  // below must still match.
  start([](Config& c) { c.publicURL = "https://console.example/"; });
  std::string admin = setUpInstallation();
  std::string memberID = addUser(admin, "member@example.com", "responder");
  // Two browser sessions of one member: used makes the change and must survive it, other must not.
  std::string used = signIn("member@example.com", kPassword);
  std::string other = signIn("member@example.com", kPassword);
  std::string device = pairDevice(memberID);
  sql("INSERT INTO pairing_codes (token_hash, workspace_id, user_id, expires_at) "
      "SELECT 'code', workspace_id, id, now() + interval '5 minutes' FROM users WHERE id=$1",
      memberID);

  const std::string changed = "changed-password-1";
  // All three refusals come before the successful change, which still presents kPassword, so none
  // of them may have altered it. The device and origin rows even carry the correct current
  // password.
  struct Refusal {
    std::string name;
    Headers headers;
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"device session", as(device),
       body({{"current_password", kPassword}, {"new_password", changed}}), 403, kForbidden},
      {"foreign origin",
       {{"Authorization", "Bearer " + used}, {"Origin", "https://evil.example"}},
       body({{"current_password", kPassword}, {"new_password", changed}}),
       403,
       kForbidden},
      {"wrong current password", as(used),
       body({{"current_password", "not-the-password"}, {"new_password", changed}}), 400,
       "Неверный текущий пароль. Для восстановления локального входа обратитесь к администратору"},
  };
  for (const auto& c : refusals) {
    auto r = client().post("/v1/auth/password", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  Headers sameOrigin = as(used);
  sameOrigin["Origin"] = "https://console.example";
  expect(200, client().post("/v1/auth/password",
                            body({{"current_password", kPassword}, {"new_password", changed}}),
                            sameOrigin));
  EXPECT_EQ(meStatus(used), 200);
  EXPECT_EQ(meStatus(other), 401);
  EXPECT_EQ(meStatus(device), 200);
  // A code issued before the change could still pair a new device, so it goes together with the
  // other browser sessions.
  EXPECT_EQ(count("SELECT count(*) FROM pairing_codes WHERE user_id=$1", memberID), 0);
  EXPECT_EQ(
      client()
          .post("/v1/auth/login", body({{"email", "member@example.com"}, {"password", kPassword}}))
          .status,
      401);
  // https PUBLIC_URL: the session cookie is Secure.
  auto login =
      expect(200, client().post("/v1/auth/login",
                                body({{"email", "member@example.com"}, {"password", changed}})));
  EXPECT_TRUE(sessionCookie(login).attributes.contains("Secure"));

  // A reset re-authenticates the administrator and ends every browser session of the member.
  std::string adminID(client().get("/v1/me", as(admin)).json().at("id").as_string());
  // The current password given is correct, so the refusal is about the target: one's own account
  // has to use the change endpoint.
  auto self = client().post("/v1/users/" + adminID + "/password",
                            body({{"current_password", kAdminPassword}, {"new_password", changed}}),
                            as(admin));
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.error(), "Свой пароль измените в настройках учётной записи");
  // The member's token is still valid here, which makes this 403 a matter of role and not of an
  // ended session.
  EXPECT_EQ(
      client()
          .post("/v1/users/" + memberID + "/password",
                body({{"current_password", kAdminPassword}, {"new_password", changed}}), as(used))
          .status,
      403);
  const std::string reset = "reset-password-01";
  expect(200, client().post("/v1/users/" + memberID + "/password",
                            body({{"current_password", kAdminPassword}, {"new_password", reset}}),
                            as(admin)));
  // This is the session that survived the member's own change; a reset ends it as well.
  EXPECT_EQ(meStatus(used), 401);
  EXPECT_EQ(meStatus(device), 200);
  EXPECT_EQ(meStatus(admin), 200);
  signIn("member@example.com", reset);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='user.password_reset' AND target=$1",
                  memberID),
            1);
  // One successful change, one row: the three refused attempts were not recorded as changes.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='auth.password_changed' AND target=$1",
                  memberID),
            1);
}

// A sign-in that checked the old password must not end up with a session that outlives the change.
// Holding the workspace row lets the test choose which request gets the lock first.
TEST_F(IdentityTest, PasswordChangeRacingSignInLeavesNoOldPasswordSession) {
  std::string admin = setUpInstallation();
  addUser(admin, "member@example.com", "responder");
  std::string changer = signIn("member@example.com", kPassword);
  // Tracks the password in force, since the first round really changes it and the second has to
  // start from the new one.
  std::string current = kPassword;
  // Both orders in which the two can meet at the workspace lock: the sign-in
  // has read the old password either way.
  for (bool changeFirst : {true, false}) {
    SCOPED_TRACE(changeFirst ? "change queued first" : "sign-in queued first");
    std::string next = changeFirst ? "rotated-password-1" : "rotated-password-2";
    // Lives inside the loop body, so each round takes and releases its own lock.
    HeldLock workspace(server_->pool(), "SELECT id FROM workspaces FOR UPDATE");
    // Both lambdas refer to current and next, which outlive the background requests because those
    // are declared later in the same scope.
    auto change = [&](HttpClient& c) {
      return c.post("/v1/auth/password",
                    body({{"current_password", current}, {"new_password", next}}), as(changer));
    };
    auto login = [&](HttpClient& c) {
      return c.post("/v1/auth/login",
                    body({{"email", "member@example.com"}, {"password", current}}));
    };
    // The two lambdas have different types, so they are wrapped in std::function to give the
    // conditional one common type.
    Background queuedFirst(*server_, changeFirst ? std::function(change) : std::function(login));
    // The second request starts only after the first is blocked, which fixes their order in the
    // lock queue.
    workspace.awaitWaiters(1);
    Background queuedSecond(*server_, changeFirst ? std::function(login) : std::function(change));
    workspace.awaitWaiters(2);
    workspace.release();
    // Maps the queue positions back to roles, so the checks below read the same for both rounds.
    HttpResponse changed = changeFirst ? queuedFirst.wait() : queuedSecond.wait();
    HttpResponse signedIn = changeFirst ? queuedSecond.wait() : queuedFirst.wait();

    EXPECT_EQ(changed.status, 200) << changed.body;
    if (changeFirst) {
      // The sign-in got the lock after the change and found that the password it had verified was
      // no longer the stored one, hence its own message instead of the usual refusal.
      EXPECT_EQ(signedIn.status, 401);
      EXPECT_EQ(signedIn.error(), "Учётные данные изменились. Повторите вход");
    } else {
      // Signed in just before the change: the change ended that session.
      ASSERT_EQ(signedIn.status, 200) << signedIn.body;
      EXPECT_EQ(meStatus(std::string(signedIn.json().at("token").as_string())), 401);
    }
    // Whichever order won, the session that made the change stays alive and is used again in the
    // next round.
    EXPECT_EQ(meStatus(changer), 200);
    current = next;
  }
}

// Follows one invitation bound to an address from creation to acceptance, then uses further ones
// for expiry, listing and revocation.
TEST_F(IdentityTest, InvitationLifecycle) {
  // Two trailing slashes check that the link is joined cleanly: it must read "/join" after the
  // host, not "///join".
  start([](Config& c) { c.publicURL = "https://console.example//"; });
  std::string admin = setUpInstallation();

  auto created =
      expect(201, client().post("/v1/invites", R"({"email":" Bound@Example.com ","role":"viewer"})",
                                as(admin)))
          .json();
  auto invite = created.at("invite").as_object();
  std::string link(created.at("link").as_string());
  ASSERT_TRUE(link.starts_with("https://console.example/join#token=inv_")) << link;
  std::string token = link.substr(link.find("#token=") + 7);
  // 40 characters including the "inv_" prefix, which leaves 36 after it.
  EXPECT_EQ(token.size(), 40u);
  EXPECT_EQ(invite.at("email"), "bound@example.com");
  EXPECT_EQ(invite.at("created_by"), "Admin");
  EXPECT_TRUE(invite.at("accepted_at").is_null());
  // The two counts together show that the table can be searched by the token's hash and that the
  // plain token is not in that column.
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE token_hash=$1", hash(token)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE token_hash=$1", token), 0);

  auto inspect = expect(200, client().post("/v1/invites/inspect", body({{"token", token}}))).json();
  // Comparing the whole object also proves that nothing else is shown to a visitor who merely
  // holds the link.
  EXPECT_EQ(inspect, (json::object{{"workspace", "Ops"},
                                   {"email", "bound@example.com"},
                                   {"role", "viewer"},
                                   {"expires_at", invite.at("expires_at")}}));
  auto accept = [&](const std::string& email) {
    return client().post(
        "/v1/invites/accept",
        body({{"token", token}, {"email", email}, {"name", "Bound"}, {"password", kPassword}}));
  };
  // The refusal must not use up the invitation, because the next call accepts it with the right
  // address.
  auto other = accept("other@example.com");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.error(), "Приглашение создано для другого email");
  // The address is trimmed and lower-cased before it is compared with the bound one.
  auto joined = expect(201, accept("  BOUND@example.com "));
  std::string session(joined.json().at("token").as_string());
  EXPECT_EQ(sessionCookie(joined).value, session);
  EXPECT_EQ(joined.json().at("user").at("role"), "viewer");
  EXPECT_EQ(meStatus(session), 200);
  auto twice = accept("bound@example.com");
  EXPECT_EQ(twice.status, 410);
  EXPECT_EQ(twice.error(), kInviteGone);
  EXPECT_EQ(client().post("/v1/invites/inspect", body({{"token", token}})).status, 410);

  // Expiry defaults to 72 hours; 168 is the longest allowed.
  for (auto [hours, expected] : {std::pair{0, 72}, std::pair{168, 168}}) {
    // Zero hours means the default and is not an error, in contrast to -1, which
    // MalformedBodiesGetExactAnswers expects to be refused.
    auto r =
        expect(201, client().post("/v1/invites", body({{"expires_in_hours", hours}}), as(admin)));
    std::string id(r.json().at("invite").at("id").as_string());
    // The database computes the lifetime from its own two timestamps, so no clock of the test is
    // involved: 259200 s / 3600 = 72.
    EXPECT_EQ(count("SELECT extract(epoch FROM expires_at - created_at)::bigint / 3600 FROM "
                    "invites WHERE id=$1",
                    id),
              expected);
  }
  auto list = expect(200, client().get("/v1/invites", as(admin))).json().as_array();
  ASSERT_EQ(list.size(), 3u);
  // The list runs from newest to oldest, so the first invitation made, the accepted one, is at
  // index 2.
  EXPECT_EQ(list[2].at("status"), "accepted");
  EXPECT_EQ(list[0].at("status"), "pending");

  // Revocation: repeatable on a pending one, refused on an accepted or unknown one.
  std::string pending(list[0].at("id").as_string());
  // The second round finds it revoked already and still gets 200, so a client may safely retry.
  for (int i = 0; i < 2; ++i) {
    expect(200, client().request("DELETE", "/v1/invites/" + pending, "", as(admin)));
  }
  EXPECT_EQ(client().get("/v1/invites", as(admin)).json().at(0).at("status"), "revoked");
  for (std::string id :
       {std::string(list[2].at("id").as_string()), std::string("invite_unknown")}) {
    auto r = client().request("DELETE", "/v1/invites/" + id, "", as(admin));
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.error(), kNotFound) << id;
  }
  // An expired invitation can neither be inspected nor accepted.
  auto link2 = expect(201, client().post("/v1/invites", "{}", as(admin))).json();
  std::string token2(link2.at("link").as_string());
  token2 = token2.substr(token2.find("#token=") + 7);
  // Back-dates the row instead of waiting; the shortest lifetime the API grants is an hour.
  sql("UPDATE invites SET expires_at = now() - interval '1 second' WHERE token_hash=$1",
      hash(token2));
  EXPECT_EQ(client().post("/v1/invites/inspect", body({{"token", token2}})).status, 410);
  // Only the expiry time was changed, so the status in the list is derived from it. Index 0 is the
  // invitation just created.
  EXPECT_EQ(client().get("/v1/invites", as(admin)).json().at(0).at("status"), "expired");
}

// Four people use one unbound link at once with different addresses, so neither the binding nor
// unique e-mails can decide between them.
TEST_F(IdentityTest, ConcurrentAcceptancesCreateOneUser) {
  std::string admin = setUpInstallation();
  auto created = expect(201, client().post("/v1/invites", "{}", as(admin))).json();
  std::string link(created.at("link").as_string());
  std::string token = link.substr(link.find("#token=") + 7);

  // All four hold a pre-checked link and a password hash before any of
  // them may take the invitation.
  HeldLock invitation(server_->pool(), "SELECT id FROM invites FOR UPDATE");
  // The test made a single invitation, so locking all rows of the table locks exactly the
  // contested one.
  std::vector<std::unique_ptr<Background>> acceptances;
  for (int i = 0; i < 4; ++i) {
    acceptances.push_back(std::make_unique<Background>(*server_, [&, i](HttpClient& c) {
      return c.post("/v1/invites/accept",
                    body({{"token", token},
                          {"email", "joiner" + std::to_string(i) + "@example.com"},
                          {"name", "Joiner"},
                          {"password", kPassword}}));
    }));
  }
  // With all four blocked, each has passed the early checks, and just the check repeated under the
  // lock can turn three of them away.
  invitation.awaitWaiters(4);
  invitation.release();
  std::vector<HttpResponse> answers;
  // All answers are collected before any is judged, so no request is still running when the tables
  // are counted.
  for (auto& a : acceptances) answers.push_back(a->wait());
  int accepted = 0;
  for (const auto& r : answers) {
    if (r.status == 201) {
      ++accepted;
      // The invitation was created from an empty object, so this is also the default role.
      EXPECT_EQ(r.json().at("user").at("role"), "responder");
    } else {
      EXPECT_EQ(r.status, 410);
      EXPECT_EQ(r.error(), kInviteGone);
    }
  }
  EXPECT_EQ(accepted, 1);
  // A loser must not leave a user behind, nor a session or an audit row, as the following counts
  // show.
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE email LIKE 'joiner%'").int64(0, 0), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM sessions s JOIN users u ON u.id = s.user_id "
                "WHERE u.email LIKE 'joiner%'")
                .int64(0, 0),
            1);
  EXPECT_EQ(sql("SELECT count(*) FROM audit WHERE action='invite.accepted'").int64(0, 0), 1);
}

// A second administrator, with full rights in a workspace of its own, tries to reach the first
// one's users and invitations by their ids.
TEST_F(IdentityTest, OtherWorkspacesAreInvisible) {
  std::string admin = setUpInstallation();
  std::string memberID = addUser(admin, "member@example.com", "responder");
  auto invite = expect(201, client().post("/v1/invites", "{}", as(admin))).json();
  std::string inviteID(invite.at("invite").at("id").as_string());

  // A second workspace with its own administrator (as hosted sign-up or a
  // peering join would leave it).
  sql("INSERT INTO workspaces (id, name) VALUES ('ws_other', 'Other')");
  sql("INSERT INTO users (id, workspace_id, email, name, password_hash, role) "
      "VALUES ('usr_other', 'ws_other', 'boss@other.example', 'Boss', $1, 'admin')",
      hashPassword(kAdminPassword));
  // Sign-in names no workspace; the address alone finds the account and through it the workspace.
  std::string boss = signIn("boss@other.example", kAdminPassword);

  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"PATCH", "/v1/users/" + memberID, R"({"disabled":true})"},
      {"POST", "/v1/users/" + memberID + "/password",
       body({{"current_password", kAdminPassword}, {"new_password", "taken-over-pass"}})},
      {"DELETE", "/v1/invites/" + inviteID, ""},
  };
  // The answer is 404 and not 403, the same as for an id that does not exist, so it does not
  // confirm that the id is in use elsewhere.
  for (const auto& c : cases) {
    auto r = client().request(c.method, c.path, c.body, as(boss));
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), kNotFound) << c.method << " " << c.path;
  }
  // Signing in with the original password shows that neither the disabling nor the reset took
  // effect.
  EXPECT_EQ(signIn("member@example.com", kPassword).size(), 40u);
  auto users = client().get("/v1/users", as(boss)).json().as_array();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].at("id"), "usr_other");
  EXPECT_TRUE(client().get("/v1/invites", as(boss)).json().as_array().empty());
  // E-mails are unique across workspaces.
  auto taken = client().post("/v1/users",
                             body({{"email", "member@example.com"},
                                   {"name", "Dup"},
                                   {"password", kPassword},
                                   {"role", "viewer"}}),
                             as(boss));
  // The price of finding accounts by address alone: a member of another workspace blocks the
  // address here.
  EXPECT_EQ(taken.status, 409);
}

// Set-up, a pairing code (the way to a year-long device credential), a
// failed sign-in and sign-out each leave one row in the workspace concerned.
// A failed sign-in is recorded only for an existing account, and answers
// exactly like one for an address that has none.
TEST_F(IdentityTest, SecurityEventsLeaveAuditRows) {
  std::string admin = setUpInstallation();
  // Read without a WHERE, which is unambiguous while set-up has created just one user and one
  // workspace.
  std::string adminID = sql("SELECT id FROM users").text(0, 0);
  std::string workspace = sql("SELECT id FROM workspaces").text(0, 0);
  // Each row of `action`: workspace, actor ('' for none) and target.
  auto rows = [&](const std::string& action) {
    // Returns the rows in id order so that tests can compare the full list; an additional row
    // fails the comparison just like a missing one.
    std::vector<std::vector<std::string>> out;
    auto r =
        sql("SELECT workspace_id, coalesce(user_id, ''), target FROM audit "
            "WHERE action=$1 ORDER BY id",
            action);
    for (int i = 0; i < r.rows(); ++i) out.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2)});
    return out;
  };
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(rows("auth.setup"), (Rows{{workspace, adminID, adminID}}));

  // Total rows before the two failed sign-ins. Comparing totals would also catch a row written
  // under some other action name.
  std::int64_t before = sql("SELECT count(*) FROM audit").int64(0, 0);
  auto wrong = client().post("/v1/auth/login",
                             body({{"email", kAdminEmail}, {"password", "wrong-password-1"}}));
  auto unknown = client().post(
      "/v1/auth/login", body({{"email", "nobody@example.com"}, {"password", "wrong-password-1"}}));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, wrong.status);
  // Whole bodies are compared, so the answers cannot differ even in a detail that the status and
  // the error text would hide.
  EXPECT_EQ(unknown.body, wrong.body);
  // Nobody is signed in to act; the account is the target.
  EXPECT_EQ(rows("auth.login_failed"), (Rows{{workspace, "", adminID}}));
  // Two failures, one row: the unknown address leaves no trace in the table.
  EXPECT_EQ(sql("SELECT count(*) FROM audit").int64(0, 0), before + 1);

  expect(201, client().post("/v1/pairing", "{}", as(admin)));
  EXPECT_EQ(rows("pairing.created"), (Rows{{workspace, adminID, adminID}}));

  expect(200, client().post("/v1/auth/logout", "", as(admin)));
  EXPECT_EQ(rows("auth.logout"), (Rows{{workspace, adminID, adminID}}));
  // The session is gone: signing out with it again ends nothing.
  expect(200, client().post("/v1/auth/logout", "", as(admin)));
  expect(200, client().post("/v1/auth/logout", ""));
  // Three sign-outs were answered with 200, but just the first ended a session and was recorded.
  EXPECT_EQ(rows("auth.logout").size(), 1u);
}

// Separates two kinds of audit row: one whose failure is tolerated, and one written in the same
// transaction as the change it describes.
TEST_F(IdentityTest, AuditFailuresFollowTheirKind) {
  std::string admin = setUpInstallation();
  std::string memberID = addUser(admin, "member@example.com", "responder");
  auto invite = expect(201, client().post("/v1/invites", "{}", as(admin))).json();
  std::string inviteID(invite.at("invite").at("id").as_string());
  // Makes the database refuse exactly these two actions while others are still recorded. It is
  // added after the preparation, when no row with either action exists yet.
  sql("ALTER TABLE audit ADD CONSTRAINT refuse_some CHECK "
      "(action NOT IN ('invite.revoked', 'user.access_changed'))");

  // A best-effort row that cannot be written leaves the act and its answer alone.
  expect(200, client().request("DELETE", "/v1/invites/" + inviteID, "", as(admin)));
  EXPECT_EQ(client().get("/v1/invites", as(admin)).json().at(0).at("status"), "revoked");

  // An in-transaction row that cannot be written takes the act with it.
  auto r = client().request("PATCH", "/v1/users/" + memberID, R"({"role":"viewer"})", as(admin));
  // The caller gets an error and the role stays responder, so an access change cannot happen
  // without its record.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), test::kInternal);
  EXPECT_EQ(roleOf(memberID), "responder");
}

// Hosted mode adds requirements to sign-in that the default mode lacks: other tests in this
// fixture log in without any Content-Type.
TEST_F(IdentityTest, HostedModeSignInChecksOriginAndContentType) {
  start([](Config& c) {
    c.cloud = true;
    c.publicURL = "https://cloud.example/";
  });
  // The plain text answer is that of an unknown route, so set-up is not offered at all here,
  // rather than refused with a JSON error.
  EXPECT_EQ(client().post("/v1/setup", "{}").body, "404 page not found\n");

  // The account does not exist, so a request that passes the origin and content checks ends in
  // 401. That makes 401 the sign of having reached the credential check.
  const std::string credentials = R"({"email":"nobody@example.com","password":"whatever-pass"})";
  // The last row also shows that a charset parameter after the media type is accepted and that the
  // trailing slash of publicURL does not disturb the origin comparison.
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"foreign origin",
       {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}},
       403,
       kForbidden},
      {"no content type", {}, 400, "Ожидается application/json"},
      {"form",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       400,
       "Ожидается application/json"},
      {"same origin",
       {{"Origin", "https://cloud.example"}, {"Content-Type", "application/json; charset=utf-8"}},
       401,
       kBadLogin},
  };
  for (const auto& c : cases) {
    auto r = client().post("/v1/auth/login", credentials, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Sends bytes that PostgreSQL text cannot hold through paths and bodies. They must be turned away
// with a client error, not surface as a failed query.
TEST_F(IdentityTest, NulAndBadUTF8NeverReachTheDatabase) {
  std::string admin = setUpInstallation();
  std::string me(client().get("/v1/me", as(admin)).json().at("id").as_string());
  // A NUL after one's own id once slipped past "not your own access"; a
  // control byte in a path is now refused before any endpoint sees it.
  auto demote =
      client().request("PATCH", "/v1/users/" + me + "%00", R"({"role":"viewer"})", as(admin));
  EXPECT_EQ(demote.status, 400);
  // The stored role is checked as well, because a 400 alone would not prove that nothing was
  // changed.
  EXPECT_EQ(roleOf(me), "admin");
  auto reset = client().post(
      "/v1/users/" + me + "%00/password",
      body({{"current_password", kAdminPassword}, {"new_password", "another-password-1"}}),
      as(admin));
  EXPECT_EQ(reset.status, 400);
  // Invalid UTF-8 in a path names nothing.
  EXPECT_EQ(client()
                .request("PATCH", "/v1/users/" + me + "%ff", R"({"role":"viewer"})", as(admin))
                .status,
            404);
  EXPECT_EQ(roleOf(me), "admin");
  // The same holds for invitation ids: 404 as for any unknown id, not 500.
  EXPECT_EQ(client().request("DELETE", "/v1/invites/%ff", "", as(admin)).status, 404);
  // A NUL inside an e-mail never signs anyone in.
  auto nul = client().post(
      "/v1/auth/login", R"({"email":"admin@example.com\u0000zzz","password":"admin-password-1"})");
  // The exact refusal is left open; what matters is that the part before the NUL is not taken for
  // the administrator's address and that the server does not fail.
  EXPECT_NE(nul.status, 200);
  EXPECT_NE(nul.status, 500);
  EXPECT_EQ(signIn(kAdminEmail, kAdminPassword).size(), 40u);
}

// First uses up the set-up allowance, then compares the answers on a fresh server once set-up is
// done.
TEST_F(IdentityTest, SetupIsLimitedAndUniformOnceDone) {
  // Guessing the bootstrap token is limited per client, like passwords.
  int limited = 0;
  for (int i = 0; i < 25; ++i) {
    // The comparison adds 1 for each 429. With 20 attempts allowed, 25 guesses leave 5 limited.
    limited += client().post("/v1/setup", R"({"token":"guess"})").status == 429;
  }
  EXPECT_EQ(limited, 5);
  // Needed because the guesses spent this client's allowance; the real set-up on the old server
  // would be answered with 429.
  start();
  setUpInstallation();
  // After set-up a right and a wrong token get the same answer.
  auto right = client().post("/v1/setup", body({{"token", TestApp::kBootstrapToken}}));
  auto wrong = client().post("/v1/setup", body({{"token", "wrong"}}));
  // Both bodies lack the other fields, so the finished set-up is noticed before they are
  // validated. Equal bodies mean that the bootstrap token cannot be tested through this endpoint
  // any more.
  EXPECT_EQ(right.status, 409);
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(right.body, wrong.body);
}

// A browser attaches the cookie to requests that other sites start, so writes that rely on it must
// come from an accepted origin. The rows cover the headers by which the server tells.
TEST_F(IdentityTest, CrossSiteCookieWritesAreRefused) {
  start([](Config& c) { c.publicURL = "https://oncall.example"; });
  std::string admin = setUpInstallation();
  // text/plain is one of the types a page may send to another site without a preflight, so the
  // origin check has to do the work on its own.
  Headers cookie{{"Cookie", "ravenly_session=" + admin}, {"Content-Type", "text/plain"}};
  // Works on a copy of the base headers. map::insert does not replace existing keys, so a row can
  // add headers but not override the cookie or the content type.
  auto with = [&](Headers extra) {
    Headers h = cookie;
    h.insert(extra.begin(), extra.end());
    return h;
  };
  // A request without an Origin passes, as other clients send none. The bearer row passes despite
  // its foreign origin because a browser does not add that header by itself.
  struct Case {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"foreign origin", with({{"Origin", "https://evil.example"}}), 403},
      {"cross-site fetch", with({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"null origin", with({{"Origin", "null"}}), 403},
      {"public origin", with({{"Origin", "https://oncall.example"}}), 201},
      {"the request's own host", with({{"Origin", "http://127.0.0.1"}, {"Host", "127.0.0.1"}}),
       201},
      {"no origin (not a browser)", cookie, 201},
      {"bearer token from anywhere",
       {{"Authorization", "Bearer " + admin}, {"Origin", "https://evil.example"}},
       201},
  };
  for (const auto& c : cases) {
    // Creating an invitation is a write with a visible result: 201 when the request got through,
    // 403 when it was stopped before the endpoint acted.
    auto r = client().post("/v1/invites", R"({"role":"admin"})", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // Reading with the cookie stays possible from anywhere; signing in does not.
  EXPECT_EQ(client().get("/v1/me", with({{"Origin", "https://evil.example"}})).status, 200);
  // No cookie is presented and the credentials are right, yet it is refused: otherwise a foreign
  // page could sign the browser in to an account of its choosing.
  auto login =
      client().post("/v1/auth/login", body({{"email", kAdminEmail}, {"password", kAdminPassword}}),
                    {{"Origin", "https://evil.example"}});
  EXPECT_EQ(login.status, 403);
  EXPECT_TRUE(login.header("Set-Cookie").empty());
}

// A request that cannot get the workspace row must give up after the configured wait and tell the
// client to retry.
TEST_F(IdentityTest, AHeldLockGivesBusyNotAHang) {
  // Appended with "&", so the test database URL must already have a query part. The short wait
  // keeps the test quick.
  start([](Config& c) { c.databaseURL += "&pool_lock_timeout=500ms"; });
  std::string admin = setUpInstallation();
  std::string member = addUser(admin, "member@example.com", "responder");
  // Another session holds the workspace row, as a stuck transaction would.
  HeldLock workspace(server_->pool(), "SELECT id FROM workspaces FOR UPDATE");
  auto started = std::chrono::steady_clock::now();
  auto r = client().request("PATCH", "/v1/users/" + member, R"({"role":"viewer"})", as(admin));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "1");
  // A generous bound: the lock wait is half a second, and the rest is slack for slow machines. It
  // only has to tell giving up from hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Requests that need no lock are unaffected meanwhile.
  EXPECT_EQ(meStatus(admin), 200);
  workspace.release();
  // Read after the lock is released, so a request that was still waiting and then went through
  // would show up here.
  EXPECT_EQ(roleOf(member), "responder");  // nothing half-written
}

// The key is what rate limits are counted by. IPv4 addresses are used whole, while IPv6 ones are
// cut to their first 64 bits: aaaa::1 and bbbb::9 in network 1:2 share a key, and network 1:3 has
// its own. Port and zone are dropped.
TEST(ClientKey, GroupsIPv6ClientsByTheirNetwork) {
  struct Case {
    std::string remote, key;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[2001:db8:1:2:aaaa::1]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb::9]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:443", "2001:db8:1:3::/64"},
      {"[fe80::1%eth0]:1", "fe80::/64"},
  };
  for (const auto& c : cases) {
    // The remote address is the sole field filled in, so the key cannot depend on headers here.
    http::Request req;
    req.remoteAddr = c.remote;
    EXPECT_EQ(clientKey(req), c.key) << c.remote;
  }
}

// Unlike clientKey, this keeps the address unshortened and leaves the zone in. Anything that is
// not a well-formed host with a port gives an empty string: no port, an IPv6 address without
// brackets, or too many colons.
TEST(ClientHost, IsTheHostOfAnAddressWithAPort) {
  struct Case {
    std::string remote, host;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:80", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {":80", ""},  // an empty host is still the host part
      {"127.0.0.1", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"a:b:80", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.remoteAddr = c.remote;
    EXPECT_EQ(clientHost(req), c.host) << c.remote;
  }
}

}  // namespace
}  // namespace ravenly
