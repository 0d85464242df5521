#pragma once
// The real App over a fresh database for the operations endpoints: an
// administrator from the first set-up, members of each role on demand, a
// second workspace, alerts inserted directly, and a clock the test moves.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/time.h"
#include "support/api.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly::testing_ops {

using test::expect;
using test::HttpResponse;
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

inline constexpr const char* kAdminEmail = "admin@example.com";
inline constexpr const char* kPassword = "admin-password-1";
inline const Time kNow = parseTime("2025-03-26T10:00:00Z").value();

inline std::string body(const json::value& v) { return json::serialize(v); }

class OpsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    server_ = std::make_unique<TestApp>(nullptr, nullptr, &clock_);
    auto client = server_->client();
    auto installation =
        test::setUpInstallation(client, {.email = kAdminEmail, .password = kPassword});
    admin_ = installation.token;
    workspace_ = installation.workspaceId;
    adminId_ = installation.userId;
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }

  std::int64_t count(std::string_view query) { return sql(query).int64(0, 0); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& payload = {}) {
    Headers headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return server_->client().request(method, target, payload, headers);
  }

  HttpResponse save(const std::string& kind, const json::object& envelope,
                    const std::string& token) {
    return call("POST", "/v1/operations/" + kind, token, body(envelope));
  }
  HttpResponse save(const std::string& kind, const json::object& envelope) {
    return save(kind, envelope, admin_);
  }
  // A new record of `kind` with `data`; the stored envelope.
  json::object create(const std::string& kind, const json::value& data) {
    return expect(200, save(kind, {{"data", data}})).json().as_object();
  }
  json::array list(const std::string& kind, const std::string& token,
                   const std::string& query = {}) {
    return expect(200, call("GET", "/v1/operations/" + kind + query, token)).json().as_array();
  }

  std::string idOf(const std::string& email) {
    return sql("SELECT id FROM users WHERE email = $1", email).text(0, 0);
  }

  std::string login(const std::string& email) {
    auto r = server_->client().post("/v1/auth/login",
                                    body(json::object{{"email", email}, {"password", kPassword}}));
    return str(expect(200, r).json().at("token"));
  }

  // A member of the workspace with `role`, made through the API; signed in
  // unless `signIn` is false. The e-mail is "<name>@example.com", and the
  // password the administrator's.
  test::Member newMember(const std::string& name, const std::string& role, bool signIn) {
    auto client = server_->client();
    return test::addMember(client, admin_,
                           {.role = role,
                            .name = name,
                            .email = name + "@example.com",
                            .password = kPassword,
                            .signIn = signIn});
  }
  // A signed-in member: their session token.
  std::string member(const std::string& name, const std::string& role) {
    return newMember(name, role, true).token;
  }
  // A member who does not sign in: only their id matters.
  std::string memberId(const std::string& name, const std::string& role) {
    return newMember(name, role, false).id;
  }

  void disable(const std::string& userId) {
    expect(200,
           call("PATCH", "/v1/users/" + userId, admin_, body(json::object{{"disabled", true}})));
  }

  // A second workspace with one administrator (same password), signed in.
  std::string otherWorkspaceAdmin() {
    sql("INSERT INTO workspaces (id, name) VALUES ('ws_other', 'Other')");
    sql("INSERT INTO users (id, workspace_id, email, name, password_hash, role) "
        "SELECT 'usr_other', 'ws_other', 'other@example.com', 'Other', password_hash, 'admin' "
        "FROM users WHERE email = $1",
        kAdminEmail);
    return login("other@example.com");
  }

  // An incident of `workspace`, written directly: only its existence matters
  // here.
  void insertAlert(const std::string& id, const std::string& workspace) {
    std::string source = "src_" + workspace;
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ($1, $2, 'Prometheus', 'generic', $1, 'hint') ON CONFLICT (id) DO NOTHING",
        source, workspace);
    sql("INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, "
        "data) VALUES ($1, $2, $3, $1, 'firing', 'critical', 1, '{}')",
        id, workspace, source);
  }

  ManualClock clock_{kNow};
  std::unique_ptr<TestApp> server_;
  std::string admin_;
  std::string adminId_;
  std::string workspace_;
};

}  // namespace ravenly::testing_ops
