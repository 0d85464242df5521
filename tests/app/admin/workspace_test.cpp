// Workspace settings and export end to end: the settings as stored, the
// bounds and their message with nothing changed on refusal, who may do
// what, and an export that holds only the workspace's own data, no secrets,
// and one consistent snapshot while writes go on beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "db/transaction.h"
#include "support/api.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using test::expect;
using test::HttpResponse;
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

// One message answers every refusal, whichever bound was broken, so the tests compare it whole.
const std::string kInvalid =
    "Проверьте название и сроки хранения: body 1–365, metadata ≥ body, audit 1–3650 дней";
// What a new workspace has before anyone changes it. Key order doesn't matter, since JSON objects
// compare by their keys and values.
const json::value kDefaultSettings = json::parse(
    R"({"audit_retention_days":365,"body_retention_days":30,"metadata_retention_days":180,)"
    R"("erase_description_on_resolve":false})");

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    // Several tests read `FROM workspaces` without a condition and take row 0. That holds while
    // setup has created just the one workspace; a test that adds another has to name the row it
    // wants.
    server_ = std::make_unique<TestApp>();
    auto client = server_->client();
    auto installation = test::setUpInstallation(client);
    admin_ = installation.token;
    workspaceId_ = installation.workspaceId;
  }

  // Goes past the API on the server's own pool, so neither roles nor bounds apply. Tests use it to
  // create states that a request could not, and to see what was really stored.
  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }

  // The Authorization header is sent even with an empty token. A request with no header at all has
  // to use the client directly.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& payload = {}) {
    return server_->client().request(method, target, payload,
                                     Headers{{"Authorization", "Bearer " + token}});
  }

  // A signed-in member with `role`; returns the session token.
  std::string member(const std::string& role) {
    auto client = server_->client();
    return test::addMember(client, admin_, {.role = role}).token;
  }

  // Counts over all workspaces, so callers compare with a count taken earlier or with a number
  // known from the start of the test.
  std::int64_t auditRows(const char* action) {
    return sql("SELECT count(*) FROM audit WHERE action = $1", action).int64(0, 0);
  }

  // Held by pointer so that the application is created in SetUp, after the check for a database,
  // and not together with the fixture.
  std::unique_ptr<TestApp> server_;
  std::string admin_;
  std::string workspaceId_;
};

TEST_F(WorkspaceTest, EveryMemberReadsTheSettingsAsStored) {
  std::string viewer = member("viewer");
  json::value got = expect(200, call("GET", "/v1/workspace", viewer)).json();
  EXPECT_EQ(got, (json::value(json::object{
                     {"id", workspaceId_}, {"name", "Ops"}, {"settings", kDefaultSettings}})));
  // Whatever is stored is shown as it is, keys the server does not know too.
  sql("UPDATE workspaces SET settings = settings || '{\"legacy\": 1}'");
  got = expect(200, call("GET", "/v1/workspace", viewer)).json();
  EXPECT_EQ(got.at("settings").at("legacy"), 1);
  EXPECT_EQ(expect(401, server_->client().get("/v1/workspace")).error(), test::kSignIn);
}

TEST_F(WorkspaceTest, UpdatesWithinTheBoundsAreStoredAndOthersChangeNothing) {
  // Each refused row breaks one rule and keeps the others. In the second, for example, metadata is
  // raised to 400 so that it stays above the body period of 366 and only the body limit is
  // exceeded. The two accepted rows sit exactly on the upper and the lower bounds.
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {R"({"name":"Ops","settings":{"body_retention_days":0,"metadata_retention_days":180,"audit_retention_days":365}})",
       400},
      {R"({"name":"Ops","settings":{"body_retention_days":366,"metadata_retention_days":400,"audit_retention_days":365}})",
       400},
      {R"({"name":"Ops","settings":{"body_retention_days":30,"metadata_retention_days":29,"audit_retention_days":365}})",
       400},
      {R"({"name":"Ops","settings":{"body_retention_days":30,"metadata_retention_days":3651,"audit_retention_days":365}})",
       400},
      {R"({"name":"Ops","settings":{"body_retention_days":30,"metadata_retention_days":180,"audit_retention_days":0}})",
       400},
      {R"({"name":"Ops","settings":{"body_retention_days":30,"metadata_retention_days":180,"audit_retention_days":3651}})",
       400},
      {R"({"name":"Ops"})", 400},  // every period counts as 0
      {R"({"name":"","settings":{"body_retention_days":30,"metadata_retention_days":180,"audit_retention_days":365}})",
       400},
      {R"({"name":"Ops","settings":{"body_retention_days":365,"metadata_retention_days":3650,"audit_retention_days":3650}})",
       200},
      {R"({"name":"Ops","settings":{"body_retention_days":1,"metadata_retention_days":1,"audit_retention_days":1,"erase_description_on_resolve":true}})",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The state is taken afresh for every case because the accepted ones change the workspace for
    // those after them. Casting the settings to text lets the refusal check compare them character
    // by character.
    auto before = sql("SELECT name, settings::text FROM workspaces");
    std::int64_t audits = auditRows("workspace.updated");
    HttpResponse r = call("PATCH", "/v1/workspace", admin_, c.body);
    // Stops the test on a wrong status, because the checks below depend on whether the update was
    // accepted.
    ASSERT_EQ(r.status, c.status) << r.body;
    auto after = sql("SELECT name, settings FROM workspaces");
    if (c.status == 400) {
      EXPECT_EQ(r.error(), kInvalid);
      EXPECT_EQ(after.text(0, 0), before.text(0, 0));
      EXPECT_EQ(sql("SELECT settings::text FROM workspaces").text(0, 0), before.text(0, 1));
      // A refused update must not leave a trace in the audit log either, while an accepted one
      // adds exactly one row.
      EXPECT_EQ(auditRows("workspace.updated"), audits);
      continue;
    }
    EXPECT_EQ(r.json(), json::parse(R"({"ok":true})"));
    // Exactly the four keys, whatever the request held besides.
    json::object sent = json::parse(c.body).at("settings").as_object();
    // The first accepted row leaves this key out and the server stores it as false, so it is added
    // to what is expected. The second sends true, which must be kept.
    if (!sent.contains("erase_description_on_resolve"))
      sent["erase_description_on_resolve"] = false;
    // Comparing whole objects proves both directions: no sent key was lost and no other key was
    // stored.
    EXPECT_EQ(after.json(0, 1), json::value(sent));
    EXPECT_EQ(auditRows("workspace.updated"), audits + 1);
  }
}

TEST_F(WorkspaceTest, TheNameIsCleanedAndCut) {
  const char* settings =
      R"("settings":{"body_retention_days":30,"metadata_retention_days":180,"audit_retention_days":365})";
  // An empty name is refused in the test above, but that check looks at the name as sent: three
  // spaces pass it and are stored as an empty name. The 200-character name is accepted too and cut
  // to 120, not refused.
  struct Case {
    std::string name;
    std::string stored;
  } cases[] = {
      {std::string(200, 'x'), std::string(120, 'x')},
      {"   ", ""},  // not empty as sent; empty once cleaned
      {" Night shift ", "Night shift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serializing the name as a JSON value adds its quotes and any escapes, so a case may hold
    // characters that would break a body joined by hand.
    std::string body = "{\"name\":" + json::serialize(json::value(c.name)) + "," + settings + "}";
    expect(200, call("PATCH", "/v1/workspace", admin_, body));
    EXPECT_EQ(sql("SELECT name FROM workspaces").text(0, 0), c.stored);
  }
}

TEST_F(WorkspaceTest, OnlyAdministratorsChangeOrExport) {
  std::string responder = member("responder");
  // The body is valid in itself, so the 403 can come only from the role and not from a bound.
  const char* body =
      R"({"name":"Mine","settings":{"body_retention_days":30,"metadata_retention_days":180,"audit_retention_days":365}})";
  EXPECT_EQ(expect(403, call("PATCH", "/v1/workspace", responder, body)).error(), test::kForbidden);
  EXPECT_EQ(expect(403, call("GET", "/v1/workspace/export", responder)).error(), test::kForbidden);
  EXPECT_EQ(sql("SELECT name FROM workspaces").text(0, 0), "Ops");
  // A refused export is not recorded as one.
  EXPECT_EQ(auditRows("workspace.exported"), 0);
}

TEST_F(WorkspaceTest, TheExportHoldsTheWorkspaceOwnDataWithoutSecrets) {
  // Another workspace with data of every kind that must not leak.
  sql("INSERT INTO workspaces (id, name) VALUES ('ws_other', 'Other')");
  sql("INSERT INTO users (id, workspace_id, email, name, role, password_hash) VALUES "
      "('usr_other', 'ws_other', 'o@example.com', 'Other', 'admin', 'other-hash')");
  // Both workspaces get the same rows. "mine" is only a label for the row ids, giving alt_mine and
  // src_mine, while w carries the real workspace id. The other workspace's ids contain "ws_other",
  // so a search for that text finds any of them.
  for (const char* ws : {"ws_other", "mine"}) {
    std::string w = std::string(ws) == "mine" ? workspaceId_ : ws;
    std::string id = "alt_" + std::string(ws);
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ($1, $2, 'P', 'generic', $1 || '-token-digest', 'hint')",
        "src_" + std::string(ws), w);
    sql("INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, "
        "data) VALUES ($1, $2, $3, 'fp', 'firing', 'warning', 1, jsonb_build_object('id', "
        "$1::text))",
        id, w, "src_" + std::string(ws));
    sql("INSERT INTO timeline (workspace_id, alert_id, kind) VALUES ($1, $2, 'accepted')", w, id);
    sql("INSERT INTO alert_comments (id, workspace_id, alert_id, author_id, author_name, "
        "client_id, body) VALUES ($1 || '_c', $2, $1, 'u', 'U', $1, 'note')",
        id, w);
    sql("INSERT INTO operations_records (id, workspace_id, kind, data) VALUES "
        "($1 || '_team', $2, 'teams', '{\"name\":\"core\"}')",
        id, w);
    sql("INSERT INTO rules (id, workspace_id, data) VALUES ($1 || '_rule', $2, "
        "jsonb_build_object('id', $1 || '_rule'))",
        id, w);
  }

  HttpResponse r = expect(200, call("GET", "/v1/workspace/export", admin_));
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=ravenly-export.json");
  // no-store keeps browsers and proxies from holding a copy of the workspace's data.
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  json::object doc = r.json().as_object();
  // Collected in the order received, because comparing objects would ignore it: the sections are
  // in alphabetical order. A new section has to be added to this list on purpose.
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alerts", "audit", "comments", "exported_at",
                                            "notification_contacts", "operations",
                                            "phone_notifications", "rules", "sources", "timeline",
                                            "users", "version", "workspace"}));

  EXPECT_EQ(doc.at("workspace"),
            json::value(json::array{json::object{
                {"id", workspaceId_}, {"name", "Ops"}, {"settings", kDefaultSettings}}}));
  const json::object& user = doc.at("users").as_array().at(0).as_object();
  // An exact list of keys, so a newly exported column of users, such as the password hash, fails
  // here at once.
  std::vector<std::string> userKeys;
  for (const auto& kv : user) userKeys.emplace_back(kv.key());
  EXPECT_EQ(userKeys, (std::vector<std::string>{"id", "name", "email", "role", "disabled"}));
  EXPECT_EQ(doc.at("users").as_array().size(), 1u);
  EXPECT_EQ(doc.at("sources").as_array().at(0),
            json::value(json::object{
                {"id", "src_mine"}, {"name", "P"}, {"kind", "generic"}, {"revoked", false}}));
  // Each of these tables holds one row for either workspace, so a size of 1 means the section was
  // filtered, and 0 that it was lost.
  for (const char* section : {"alerts", "timeline", "comments", "operations", "rules"}) {
    EXPECT_EQ(doc.at(section).as_array().size(), 1u) << section;
  }
  EXPECT_EQ(doc.at("alerts").as_array().at(0).at("id"), "alt_mine");
  // Not a word of the other workspace, nor any secret.
  for (const char* secret :
       {"ws_other", "alt_ws_other", "other-hash", "token-digest", "hint", "$2b$"}) {
    // The raw body is searched, so a leak is found at any depth and in key names too.
    // "token-digest" ends the token hash of both sources, which means the workspace's own secrets
    // are looked for as well as the other's.
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
  // The audit row is written with the export, and the next export shows it.
  EXPECT_EQ(auditRows("workspace.exported"), 1);
  EXPECT_EQ(sql("SELECT user_id IS NOT NULL AND target = $1 FROM audit "
                "WHERE action = 'workspace.exported'",
                workspaceId_)
                .boolean(0, 0),
            true);
  json::value again = expect(200, call("GET", "/v1/workspace/export", admin_)).json();
  // The first export's audit row was stored by the time the second one read the log, so it has to
  // be among the entries.
  bool seen = false;
  for (const auto& row : again.at("audit").as_array()) {
    seen = seen || row.at("action") == "workspace.exported";
  }
  EXPECT_TRUE(seen);
}

TEST_F(WorkspaceTest, AFailedExportWritesNothing) {
  // One section cannot be read: the whole export fails with it.
  sql("ALTER TABLE phone_notifications RENAME TO phone_notifications_away");
  // The caller gets the general internal error and no half-filled document.
  EXPECT_EQ(expect(500, call("GET", "/v1/workspace/export", admin_)).error(), test::kInternal);
  // The audit row must not outlive a failed export, or the log would report data handed out that
  // never was.
  EXPECT_EQ(auditRows("workspace.exported"), 0);
}

TEST_F(WorkspaceTest, TheExportIsOneSnapshotWhileWritesGoOn) {
  sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
      "VALUES ('src_w', $1, 'P', 'generic', 'hw', 'hint')",
      workspaceId_);
  // Each write adds an incident and its history entry in one transaction.
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  // The thread is declared after the two atomics it uses, so on leaving the test it is joined
  // before they are destroyed. The limit of 5000 ends the loop even when the test is left before
  // done is set.
  std::jthread writer([&] {
    for (int i = 0; i < 5000 && !done; ++i) {
      std::string id = "alt_w" + std::to_string(i);
      db::Tx tx(server_->pool(), Context());
      tx.exec(
          "INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, "
          "revision, data) VALUES ($1, $2, 'src_w', $1, 'firing', 'warning', 1, '{}')",
          id, workspaceId_);
      tx.exec("INSERT INTO timeline (workspace_id, alert_id, kind) VALUES ($2, $1, 'accepted')", id,
              workspaceId_);
      tx.commit();
      // Counted after the commit, so the number covers only writes that an export could have seen.
      ++written;
    }
  });
  for (int i = 0; i < 5; ++i) {
    json::value doc = expect(200, call("GET", "/v1/workspace/export", admin_)).json();
    // Every incident with its history, every history entry with its incident.
    std::size_t timeline = 0;
    for (const auto& t : doc.at("timeline").as_array()) {
      if (t.at("kind") == "accepted") ++timeline;
    }
    // If the sections were read one after another without a common snapshot, a commit in between
    // would show, for instance, 10 incidents and 11 history entries.
    EXPECT_EQ(doc.at("alerts").as_array().size(), timeline) << "export " << i;
  }
  done = true;
  // Joined before the fixture is torn down, since the writer uses the server's pool.
  writer.join();
  // Without a single write the comparisons above would have held trivially, as 0 = 0.
  EXPECT_GT(written.load(), 0);
}

}  // namespace
}  // namespace ravenly
