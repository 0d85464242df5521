// The rule endpoints end to end: validation answered in order with nothing
// stored on a refusal, saving and deleting with their audit rows and the
// marking of open alerts, who may do what, and the preview.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "core/clock.h"
#include "core/json.h"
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

// 23:30 in Berlin: inside quiet hours from 22:00 to 7:00 there.
const Time kNow = parseTime("2027-01-15T22:30:00Z").value();

// Runs the app on a manual clock held at kNow, with one workspace that has an admin, a responder
// and a viewer. Tests act through call() and look at the database through sql(), count(), flags()
// and audit().
class RuleRoutesTest : public ::testing::Test {
 protected:
  // The order matters: adding members needs the admin token from the installation, and the rows
  // seeded afterwards refer to the workspace and user ids gathered before them.
  void SetUp() override {
    RAVENLY_REQUIRE_DATABASE();
    server_ = std::make_unique<TestApp>(nullptr, nullptr, &clock_);
    auto client = server_->client();
    auto installation = test::setUpInstallation(client);
    admin_ = installation.token;
    adminId_ = installation.userId;
    workspace_ = installation.workspaceId;
    test::Member responder = member("responder");
    test::Member viewer = member("viewer");
    responder_ = responder.token;
    viewer_ = viewer.token;
    responderId_ = responder.id;
    viewerId_ = viewer.id;

    // A second workspace gives the tests a user and a rule that exist but don't belong to the
    // caller.
    sql("INSERT INTO workspaces (id, name) VALUES ('ws_other', 'Other')");
    // Neither user may be a recipient, each for one reason: the first has a fitting role but is
    // disabled, the second is an active admin but of another workspace.
    sql("INSERT INTO users (id, workspace_id, email, name, role, disabled) VALUES "
        "('usr_disabled', $1, 'off@example.com', 'Off', 'responder', true), "
        "('usr_elsewhere', 'ws_other', 'else@example.com', 'Else', 'admin', false)",
        workspace_);
    // Both sources belong to the caller's workspace, so the revoked flag alone explains why a rule
    // naming `src_revoked` is refused.
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint, revoked) "
        "VALUES ('src_ok', $1, 'Prom', 'generic', 'h1', 'x', false), "
        "('src_revoked', $1, 'Old', 'generic', 'h2', 'y', true)",
        workspace_);
    // The only step names the responder and the viewer, which lets the preview show that the
    // viewer is dropped. The ::text casts are needed because jsonb_build_array accepts values of
    // any type, so PostgreSQL can't infer the type of a bare parameter.
    sql("INSERT INTO operations_records (id, workspace_id, kind, data) VALUES ('ops_pol', $1, "
        "'policies', jsonb_build_object('name', 'Primary', 'repeats', 0, 'steps', "
        "jsonb_build_array(jsonb_build_object('delay_seconds', 300, 'user_ids', "
        "jsonb_build_array($2::text, $3::text), 'schedule_ids', '[]'::jsonb))))",
        workspace_, responderId_, viewerId_);
    // Two open states and a closed one: saving or deleting a rule has to reach the first two
    // alerts and leave the third alone.
    for (auto [id, state] :
         {std::pair{"alt_open", "firing"}, std::pair{"alt_acked", "acknowledged"},
          std::pair{"alt_closed", "resolved"}}) {
      // Both flags start as true, so a cleared flag shows up as false. The id doubles as the
      // fingerprint, which keeps the three alerts distinct.
      sql("INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, "
          "revision, data) VALUES ($1, $2, 'src_ok', $1, $3, 'critical', 2, "
          "jsonb_build_object('id', $1::text, 'state', $3::text, 'revision', 2, "
          "'reminder_configured', true, 'ack_repage_configured', true, 'title', 'T'))",
          id, workspace_, state);
    }
  }

  // Goes around the routes on the app's own connection pool, to plant rows the API would not
  // accept and to read what was really stored.
  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }

  // An empty token sends no Authorization header at all, which is how the 401 cases are made.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& payload = {}) {
    Headers headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return server_->client().request(method, target, payload, headers);
  }

  // Works only once admin_ is set, because the new member is added with that token.
  test::Member member(const std::string& role) {
    auto client = server_->client();
    return test::addMember(client, admin_, {.role = role});
  }

  // A rule every check accepts.
  json::object validRule() {
    // Leaves out the id, match, policy, quiet hours and reminder keys, so that each save of it
    // creates a new rule and also goes through the defaults. The user ids come from SetUp.
    return json::object{{"name", "Prod"},
                        {"enabled", true},
                        {"recipient_ids", json::array{json::value(responderId_)}},
                        {"backup_ids", json::array{json::value(adminId_)}},
                        {"ack_timeout_seconds", 300}};
  }

  // The text is pasted right after FROM, because a table name can't be a bound parameter; pass
  // constants only. The count covers the rows of all workspaces.
  std::int64_t count(std::string_view query) {
    return sql(std::string("SELECT count(*) FROM ") + std::string(query)).int64(0, 0);
  }

  // "reminder_configured/ack_repage_configured/revision" of a stored alert.
  std::string flags(const std::string& id) {
    // The revision is read from the column, not from its copy in the JSON. If either flag were
    // missing from the data, the whole concatenation would be NULL rather than show a gap.
    return sql("SELECT (data->>'reminder_configured') || '/' || (data->>'ack_repage_configured') "
               "|| '/' || revision FROM alerts WHERE id = $1",
               id)
        .text(0, 0);
  }

  // Returns one "user target" string per audit row of the action, in id order. Without coalesce a
  // row that has no user would turn into NULL as a whole and lose its target too.
  std::vector<std::string> audit(const std::string& action) {
    auto rows =
        sql("SELECT coalesce(user_id, '') || ' ' || target FROM audit WHERE action = $1 "
            "ORDER BY id",
            action);
    std::vector<std::string> out;
    for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.text(i, 0));
    return out;
  }

  ManualClock clock_{kNow};
  std::unique_ptr<TestApp> server_;
  std::string admin_, responder_, viewer_;
  std::string adminId_, responderId_, viewerId_, workspace_;
};

// All rows are posted as the admin, so a refusal is due to the document and not to the role. Rows
// with two faults pin the order of the checks by naming the message that must win.
TEST_F(RuleRoutesTest, RefusalsComeInOrderAndStoreNothing) {
  using Change = std::function<void(json::object&)>;
  struct Case {
    const char* what;
    Change change;
    const char* message;
  } cases[] = {
      {"bad reminder mode before an empty name",
       [](json::object& r) {
         // Both values are wrong, and the answer names the mode, so the reminder checks run before
         // the name check.
         r["reminder_mode"] = "often";
         r["name"] = "";
       },
       "Режим повторов: severity, repeat или off"},
      {"reminder interval 59", [](json::object& r) { r["reminder_interval_seconds"] = 59; },
       "Интервал повторов: от 60 до 86400 секунд"},
      {"blank name before no recipients",
       [](json::object& r) {
         // A space and a tab count as no name. The empty recipient list would be refused as well,
         // but only after the name.
         r["name"] = " \t ";
         r["recipient_ids"] = json::array{};
       },
       "Укажите название правила"},
      {"no recipients and no policy", [](json::object& r) { r["recipient_ids"] = json::array{}; },
       "Выберите от 1 до 100 получателей"},
      {"acknowledgement timeout 0", [](json::object& r) { r["ack_timeout_seconds"] = 0; },
       "ACK timeout: от 10 до 86400 секунд"},
      {"equal quiet hours",
       [](json::object& r) {
         r["quiet_start"] = "22:00";
         r["quiet_end"] = "22:00";
       },
       "Начало и конец quiet hours должны отличаться"},
      {"unknown zone",
       [](json::object& r) {
         // The quiet hours are needed here: without them the zone isn't looked at and the rule
         // would pass.
         r["quiet_start"] = "22:00";
         r["quiet_end"] = "7:00";
         r["timezone"] = "Mars/Olympus";
       },
       "Неизвестный часовой пояс"},
      {"a viewer as recipient",
       [this](json::object& r) { r["recipient_ids"] = json::array{json::value(viewerId_)}; },
       "Получатель не входит в команду responders"},
      {"a disabled backup", [](json::object& r) { r["backup_ids"] = json::array{"usr_disabled"}; },
       "Получатель не входит в команду responders"},
      {"a user of another workspace before a missing policy",
       [](json::object& r) {
         // The user exists and is an active admin, so only a lookup limited to the caller's
         // workspace can refuse them. That refusal comes before the one for the policy.
         r["recipient_ids"] = json::array{"usr_elsewhere"};
         r["policy_id"] = "ops_missing";
       },
       "Получатель не входит в команду responders"},
      {"a missing policy before a revoked source",
       [](json::object& r) {
         r["policy_id"] = "ops_missing";
         r["match"] = json::object{{"source_id", "src_revoked"}};
       },
       "Политика эскалации недоступна"},
      {"a revoked source",
       [](json::object& r) {
         r["match"] = json::object{{"source_id", "src_revoked"}};
       },
       "Источник недоступен"},
      {"a NUL in the name", [](json::object& r) { r["name"] = std::string("Pr\0d", 4); },
       test::kBadJSON},
      {"a value of the wrong type", [](json::object& r) { r["enabled"] = "yes"; }, test::kBadJSON},
  };
  // Every row starts from a valid rule, so the message can only come from that row's change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::object rule = validRule();
    c.change(rule);
    HttpResponse r = call("POST", "/v1/rules", admin_, json::serialize(rule));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), c.message);
  }
  // An update of an existing rule is refused the same way and keeps it.
  json::object stored = expect(200, call("POST", "/v1/rules", admin_, json::serialize(validRule())))
                            .json()
                            .as_object();
  // The accepted save above cleared both flags on the open alerts. Raising only the reminder flag
  // again sets a trap: if the refused update below marked alerts too, it would fall back to false.
  sql("UPDATE alerts SET data = data || '{\"reminder_configured\":true}'::jsonb");
  // The document still carries its id, which makes this an update; 5 is under the lower limit of
  // 10 seconds.
  stored["ack_timeout_seconds"] = 5;
  expect(400, call("POST", "/v1/rules", admin_, json::serialize(stored)));
  // One row in all: the accepted rule. The refused creations left none behind, and the refused
  // update neither added a row nor replaced the stored timeout of 300.
  EXPECT_EQ(count("rules"), 1);
  EXPECT_EQ(sql("SELECT (data->>'ack_timeout_seconds')::int FROM rules").int64(0, 0), 300);
  EXPECT_EQ(audit("rule.saved").size(), 1u);
  // The reminder flag is still the one set by hand, and the repage flag is false from the accepted
  // save, so the refusal touched neither.
  EXPECT_EQ(flags("alt_open"), "true/false/2");
}

// Follows one rule from creation through listing to an edit, and checks the answer, the stored
// order, the alert flags and the audit rows along the way.
TEST_F(RuleRoutesTest, SavingStoresTheRuleMarksOpenAlertsAndAudits) {
  json::object rule = validRule();
  // Unknown keys are sent at two levels, here and inside match, since each object has to carry its
  // own extras through decoding and encoding.
  rule["future_option"] = json::object{{"kept", true}};
  rule["match"] = json::object{{"service", "api"}, {"vendor_hint", 7}};
  json::object saved =
      expect(200, call("POST", "/v1/rules", admin_, json::serialize(rule))).json().as_object();
  std::string id = str(saved.at("id"));
  // regex_match has to cover the whole string, so an id with more or fewer than 36 lowercase hex
  // digits after the prefix fails.
  EXPECT_TRUE(std::regex_match(id, std::regex("rule_[0-9a-f]{36}"))) << id;
  // Defaults applied, unknown keys kept, known keys in their order.
  EXPECT_EQ(json::serialize(saved),
            R"({"policy_id":"","id":")" + id + R"(","name":"Prod","enabled":true,)" +
                R"("match":{"source_id":"","severity":"","service":"api","environment":"",)" +
                R"("labels":{},"vendor_hint":7},"recipient_ids":[")" + responderId_ +
                R"("],"backup_ids":[")" + adminId_ + R"("],"ack_timeout_seconds":300,)" +
                R"("quiet_start":"","quiet_end":"","timezone":"","remind":false,)" +
                R"("reminder_mode":"severity","reminder_interval_seconds":180,)" +
                R"("notification_severity":"","ack_repage_seconds":0,)" +
                R"("future_option":{"kept":true}})");
  // Read back by the viewer, the listing has to equal the answer to the save, unknown keys
  // included.
  json::array listed = expect(200, call("GET", "/v1/rules", viewer_)).json().as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], json::value(saved));

  // Saving resets both flags on the firing and the acknowledged alert without raising their
  // revision, which stays at 2. The resolved alert keeps the flags it was seeded with.
  EXPECT_EQ(flags("alt_open"), "false/false/2");
  EXPECT_EQ(flags("alt_acked"), "false/false/2");
  EXPECT_EQ(flags("alt_closed"), "true/true/2");
  EXPECT_EQ(audit("rule.saved"), std::vector<std::string>{adminId_ + " " + id});

  // An edit keeps the rule's place before rules created after it.
  json::object second = validRule();
  // Sent without an id, so it becomes a rule of its own, listed after the first.
  second["name"] = "Second";
  expect(200, call("POST", "/v1/rules", admin_, json::serialize(second)));
  // `saved` holds the id from the first answer, so posting it again edits that rule instead of
  // creating a third.
  saved["name"] = "Renamed";
  expect(200, call("POST", "/v1/rules", admin_, json::serialize(saved)));
  listed = expect(200, call("GET", "/v1/rules", admin_)).json().as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("name"), json::value("Renamed"));
  EXPECT_EQ(listed[1].at("name"), json::value("Second"));
  // Two creations and one edit: an edit is audited under the same action as a creation.
  EXPECT_EQ(audit("rule.saved").size(), 3u);
}

// The row is inserted directly because saving would refuse it: it has no recipients and no
// acknowledgement timeout. Loading fills the gaps without validating; `remind` set to true with no
// mode reads as `repeat`, and a missing interval as 180.
TEST_F(RuleRoutesTest, AStoredRuleWithMissingOrUnknownKeysLoadsWithoutLoss) {
  sql("INSERT INTO rules (id, workspace_id, data) VALUES ('rule_min', $1, "
      "'{\"id\":\"rule_min\",\"name\":\"Minimal\",\"remind\":true,\"from_peer\":[1,2],"
      "\"match\":{\"severity\":\"critical\",\"newer\":\"x\"}}')",
      workspace_);
  json::array listed = expect(200, call("GET", "/v1/rules", viewer_)).json().as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(json::serialize(listed[0]),
            R"({"policy_id":"","id":"rule_min","name":"Minimal","enabled":false,)"
            R"("match":{"source_id":"","severity":"critical","service":"","environment":"",)"
            R"("labels":{},"newer":"x"},"recipient_ids":[],"backup_ids":[],)"
            R"("ack_timeout_seconds":0,"quiet_start":"","quiet_end":"","timezone":"",)"
            R"("remind":true,"reminder_mode":"repeat","reminder_interval_seconds":180,)"
            R"("notification_severity":"","ack_repage_seconds":0,"from_peer":[1,2]})");
}

// A rule of another workspace has to look exactly like one that doesn't exist, with the same
// status and message, so that the answer doesn't reveal that the id is taken.
TEST_F(RuleRoutesTest, OnlyTheWorkspacesOwnRulesCanBeChanged) {
  sql("INSERT INTO rules (id, workspace_id, data) VALUES ('rule_other', 'ws_other', "
      "'{\"id\":\"rule_other\",\"name\":\"Theirs\"}')");
  for (std::string id : {std::string("rule_other"), std::string("rule_unknown")}) {
    SCOPED_TRACE(id);
    json::object rule = validRule();
    // Giving an id asks for an update; an unknown id is answered with 404 and doesn't create a
    // rule under that name.
    rule["id"] = id;
    HttpResponse saved = call("POST", "/v1/rules", admin_, json::serialize(rule));
    EXPECT_EQ(saved.status, 404);
    EXPECT_EQ(saved.error(), test::kNotFound);
    HttpResponse deleted = call("DELETE", "/v1/rules/" + id, admin_);
    EXPECT_EQ(deleted.status, 404);
    EXPECT_EQ(deleted.error(), test::kNotFound);
  }
  // Invalid UTF-8 names no rule (a NUL never gets past the server).
  EXPECT_EQ(call("DELETE", "/v1/rules/rule%FFx", admin_).status, 404);
  // Beyond the status codes, the other workspace's rule is still there under its old name, the
  // alerts are unmarked and nothing was audited.
  EXPECT_EQ(sql("SELECT data->>'name' FROM rules WHERE id = 'rule_other'").text(0, 0), "Theirs");
  EXPECT_EQ(flags("alt_open"), "true/true/2");
  EXPECT_TRUE(audit("rule.saved").empty());
  EXPECT_TRUE(audit("rule.deleted").empty());
  // rule_other is in the table, yet the admin's list is empty, because listing is limited to the
  // workspace too.
  EXPECT_TRUE(expect(200, call("GET", "/v1/rules", admin_)).json().as_array().empty());
}

TEST_F(RuleRoutesTest, DeletingRemovesTheRuleMarksOpenAlertsAndAudits) {
  std::string id = str(
      expect(200, call("POST", "/v1/rules", admin_, json::serialize(validRule()))).json().at("id"));
  // Creating the rule has already cleared the flags on the open alerts. They are raised again so
  // that the false values checked below can only come from the deletion.
  sql("UPDATE alerts SET data = data || '{\"reminder_configured\":true,"
      "\"ack_repage_configured\":true}'::jsonb");
  HttpResponse r = expect(200, call("DELETE", "/v1/rules/" + id, admin_));
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(count("rules"), 0);
  EXPECT_EQ(flags("alt_open"), "false/false/2");
  EXPECT_EQ(flags("alt_closed"), "true/true/2");
  EXPECT_EQ(audit("rule.deleted"), std::vector<std::string>{adminId_ + " " + id});
  // The second deletion finds nothing and answers 404, so deleting is not silently repeatable.
  EXPECT_EQ(call("DELETE", "/v1/rules/" + id, admin_).status, 404);
}

// Reading and previewing are open to a viewer, changing rules is refused even to a responder, and
// a missing token gives 401 rather than 403.
TEST_F(RuleRoutesTest, WhoMayDoWhat) {
  std::string rule = json::serialize(validRule());
  // Has neither an event nor a source, and the viewer's row still expects 200, so both are
  // optional in a preview.
  std::string preview = json::serialize(json::object{{"rule", validRule()}});
  // `rule_x` doesn't exist, yet the responder gets 403 and not 404: the role is checked before the
  // rule is looked up.
  struct Case {
    std::string method, target, token, body;
    int status;
  } cases[] = {
      {"GET", "/v1/rules", "", "", 401},
      {"GET", "/v1/rules", viewer_, "", 200},
      {"POST", "/v1/rules", viewer_, rule, 403},
      {"POST", "/v1/rules", responder_, rule, 403},
      {"DELETE", "/v1/rules/rule_x", responder_, "", 403},
      {"POST", "/v1/rules/preview", "", preview, 401},
      {"POST", "/v1/rules/preview", viewer_, preview, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(call(c.method, c.target, c.token, c.body).status, c.status);
  }
  // Neither the refused saves nor the accepted preview left a rule behind.
  EXPECT_EQ(count("rules"), 0);
}

// Time stands still at kNow, so the delivery times can be written out in full. Two rules are
// tried, one with quiet hours and one with a policy.
TEST_F(RuleRoutesTest, PreviewShowsWhatTheRuleWouldDo) {
  json::object quiet = validRule();
  // The window crosses midnight. At kNow it is 23:30 in Berlin, so quiet hours end at 07:00 the
  // next day, which in winter, at UTC+1, is 2027-01-16T06:00:00Z.
  quiet["quiet_start"] = "22:00";
  quiet["quiet_end"] = "7:00";
  quiet["timezone"] = "Europe/Berlin";
  quiet["ack_repage_seconds"] = 600;
  // The events below carry no labels, and a missing label counts as empty, so this condition holds
  // and the service alone decides the match.
  quiet["match"] = json::object{{"service", "api"}, {"labels", json::object{{"team", ""}}}};

  // With no recipients of its own, the rule can only get them from the policy's first step. That
  // step names the responder and the viewer, and only the responder appears in the answer.
  json::object withPolicy = validRule();
  withPolicy["recipient_ids"] = json::array{};
  withPolicy["policy_id"] = "ops_pol";
  // `repeat` reminds at any severity, so even the info event gets the default interval of 180.
  withPolicy["reminder_mode"] = "repeat";
  // Replaces the event's own severity in the answer: the event is info and the notification is
  // critical. With `quiet`, which leaves this empty, the event's severity is passed on.
  withPolicy["notification_severity"] = "critical";

  // `quiet` has the default mode `severity`, so a warning shows a reminder interval of 0 and a
  // critical event 180. Its repage of 600 seconds is shown only when the rule matches; otherwise
  // the answer has 0.
  struct Case {
    const char* what;
    json::object rule;
    json::object event;
    std::string answer;
  } cases[] = {
      {"a warning during quiet hours waits for their end", quiet,
       json::object{{"severity", "warning"}, {"service", "api"}},
       R"({"matched":true,"recipient_ids":[")" + responderId_ + R"("],"backup_ids":[")" + adminId_ +
           R"("],"deliver_after":"2027-01-16T06:00:00Z","critical_bypasses_quiet_hours":true,)"
           R"("reminder_interval_seconds":0,"notification_severity":"warning",)"
           R"("ack_repage_seconds":600})"},
      {"a critical event is delivered now", quiet,
       json::object{{"severity", "critical"}, {"service", "api"}},
       R"({"matched":true,"recipient_ids":[")" + responderId_ + R"("],"backup_ids":[")" + adminId_ +
           R"("],"deliver_after":"2027-01-15T22:30:00Z","critical_bypasses_quiet_hours":true,)"
           R"("reminder_interval_seconds":180,"notification_severity":"critical",)"
           R"("ack_repage_seconds":600})"},
      {"no match: no recipients, the backups and the delivery time all the same", quiet,
       json::object{{"severity", "warning"}, {"service", "web"}},
       R"({"matched":false,"recipient_ids":[],"backup_ids":[")" + adminId_ +
           R"("],"deliver_after":"2027-01-16T06:00:00Z","critical_bypasses_quiet_hours":true,)"
           R"("reminder_interval_seconds":0,"notification_severity":"warning",)"
           R"("ack_repage_seconds":0})"},
      {"the policy's first step is appended, active non-viewers only", withPolicy,
       json::object{{"severity", "info"}},
       R"({"matched":true,"recipient_ids":[")" + responderId_ + R"("],"backup_ids":[")" + adminId_ +
           R"("],"deliver_after":"2027-01-15T22:30:00Z","critical_bypasses_quiet_hours":true,)"
           R"("reminder_interval_seconds":180,"notification_severity":"critical",)"
           R"("ack_repage_seconds":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse r =
        expect(200, call("POST", "/v1/rules/preview", responder_,
                         json::serialize(json::object{
                             {"rule", c.rule}, {"event", c.event}, {"source_id", "src_ok"}})));
    // The body is compared as text, so the order of the keys and the closing newline are part of
    // what is checked.
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  // The preview validates like saving, and stores nothing either way.
  json::object invalid = validRule();
  // The same message as on saving shows that a preview looks up references too, not just the form
  // of the document.
  invalid["policy_id"] = "ops_missing";
  HttpResponse refused =
      call("POST", "/v1/rules/preview", responder_,
           json::serialize(json::object{{"rule", invalid}, {"event", json::object{}}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "Политика эскалации недоступна");
  EXPECT_EQ(count("rules"), 0);
  // Both flags are as seeded, so none of the previews marked an alert.
  EXPECT_EQ(flags("alt_open"), "true/true/2");
}

}  // namespace
}  // namespace ravenly
