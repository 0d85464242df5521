// The comment thread end to end: paging by `before`, idempotent posting by
// `client_id`, the limits of a body, the timeline entry and audit row of a
// new comment, and who may read and write.
#include "app/incidents/comment_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "incident_app.h"

namespace ravenly::testing_incidents {
namespace {

using namespace std::chrono_literals;

// Each 400 case in the limits test expects this one text, so a bad body and a bad client_id are
// told apart by the case name, not by the message.
const std::string kCommentInvalid = "Комментарий: 1–2000 символов; обязателен client_id";
const std::string kClientIdReused = "client_id уже использован для другого комментария";

// The helpers send real HTTP requests with the member's own token, so authentication and role
// checks run on each call. Only the timeline count reads the database directly.
class CommentRoutesTest : public IncidentAppTest {
 protected:
  // Returns the response unchecked, so callers can test refusals as well as successes. Both fields
  // are sent even when empty: the "no client id" case sends an empty string, not a missing key.
  HttpResponse post(const Member& who, const std::string& alertId, const std::string& text,
                    const std::string& clientId) {
    return call("POST", "/v1/alerts/" + alertId + "/comments", who.token,
                body(json::object{{"body", text}, {"client_id", clientId}}));
  }
  // `query` is appended to the path as it stands, so the caller supplies the leading "?" and any
  // percent-encoding.
  HttpResponse list(const Member& who, const std::string& alertId, const std::string& query = "") {
    return call("GET", "/v1/alerts/" + alertId + "/comments" + query, who.token);
  }
  std::int64_t timelineEntries(const std::string& alertId) {
    return count("SELECT count(*) FROM timeline WHERE alert_id = $1 AND kind = 'comment_added'",
                 alertId);
  }
};

TEST_F(CommentRoutesTest, ThreadsArePagedNewestFirstAHundredAtATime) {
  Alert alert = openAlert();
  // The clock moves after comments 0, 3, 6 and so on, so comment 0 stands alone and then 1–3, 4–6
  // and later groups of three share a millisecond. Page borders therefore have to be settled by id
  // as well as by time.
  for (int i = 0; i < 250; ++i) {
    expect(200, post(responder_, alert.id, "comment " + std::to_string(i),
                     "client-" + std::to_string(i)));
    // Every few comments share an instant, so the id decides between them.
    if (i % 3 == 0) clock_.advance(1ms);
  }

  std::vector<std::string> seen;
  std::string before;
  std::vector<std::size_t> sizes;
  // Follows `next` from page to page as a client would; an empty `next` marks the last page.
  for (;;) {
    auto page = expect(200, list(viewer_, alert.id, before.empty() ? "" : "?before=" + before))
                    .json()
                    .as_object();
    const auto& comments = page.at("comments").as_array();
    sizes.push_back(comments.size());
    for (const auto& c : comments) seen.push_back(str(c.at("id")));
    before = str(page.at("next"));
    if (before.empty()) break;
    // The cursor is the id of the last comment on the page and is itself excluded from the
    // following page; otherwise the uniqueness check below would find fewer than 250 ids.
    EXPECT_EQ(before, seen.back());
    // Ends the test if the cursor never runs out. Three pages are expected, and the third leaves
    // the loop before reaching this line.
    ASSERT_LT(sizes.size(), 4u);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 250u);

  // The same order as the database's (created_at, id) descending.
  auto rows = sql("SELECT id FROM alert_comments ORDER BY created_at DESC, id DESC");
  // The query above has no incident filter. That works only because the second incident gets its
  // comment further down; posting it earlier would add a foreign id here.
  std::vector<std::string> expected;
  for (int i = 0; i < rows.rows(); ++i) expected.push_back(rows.text(i, 0));
  EXPECT_EQ(seen, expected);

  // Newest first: the comments of the last instant lead the first page.
  auto first = expect(200, list(viewer_, alert.id)).json();
  // 83 clock steps precede comment 249 (after 0, 3, ..., 246), and 249 / 3 = 83. The step taken
  // after the last post dates no comment.
  EXPECT_EQ(str(first.at("comments").at(0).at("created_at")),
            formatTime(kNow + std::chrono::milliseconds(249 / 3)));
  EXPECT_EQ(str(first.at("comments").at(99).at("id")), str(first.at("next")));

  // A `before` that names no comment of this incident yields nothing.
  Alert other = openAlert({.title = "Other"});
  expect(200, post(responder_, other.id, "elsewhere", "client-elsewhere"));
  std::string foreignComment =
      sql("SELECT id FROM alert_comments WHERE alert_id = $1", other.id).text(0, 0);
  // A real id from another incident, an id that does not exist, and a byte that is not valid UTF-8
  // all give the same 200 with an empty page, not an error.
  for (const std::string& query :
       {"?before=" + foreignComment, std::string("?before=comment_unknown"),
        std::string("?before=%FF")}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(expect(200, list(viewer_, alert.id, query)).json(),
              json::parse(R"({"comments":[],"next":""})"));
  }
}

TEST_F(CommentRoutesTest, ARepeatedClientIdReturnsTheStoredComment) {
  // `phone` is the responder with the device's token: same user id and name, different session.
  // That lets the test check the device id on the timeline entry.
  auto [phone, device] = pairDevice(responder_, "Pixel");
  Alert alert = openAlert();
  json::object stored = expect(200, post(phone, alert.id, "  Перезапускаю сервис  ", "retry-key-1"))
                            .json()
                            .as_object();
  std::vector<std::string> keys;
  for (const auto& kv : stored) keys.emplace_back(kv.key());
  // Comparing vectors fixes the order of the fields as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "author_id", "author_name", "body", "created_at"}));
  // The id is a hash of workspace, author and client_id, which is how a repeat finds its stored
  // comment. The NUL separators keep "ab" + "c" distinct from "a" + "bc". The incident is not part
  // of it, so reusing the key on another incident meets the same id.
  EXPECT_EQ(str(stored.at("id")),
            "comment_" + hash(workspace_ + std::string(1, '\0') + responder_.id +
                              std::string(1, '\0') + "retry-key-1"));
  EXPECT_EQ(str(stored.at("author_id")), responder_.id);
  EXPECT_EQ(str(stored.at("author_name")), "Rita Responder");
  EXPECT_EQ(str(stored.at("body")), "Перезапускаю сервис");
  EXPECT_EQ(str(stored.at("created_at")), formatTime(kNow));

  // The answer was lost; the phone sends the same request again later.
  clock_.advance(5min);
  // The text now comes without the outer spaces of the first request and still matches, since
  // trimming precedes the comparison. With the clock five minutes on, a newly made comment would
  // show a different `created_at`.
  auto repeat = expect(200, post(phone, alert.id, "Перезапускаю сервис", "retry-key-1"));
  EXPECT_EQ(repeat.json(), json::value(stored));
  EXPECT_EQ(count("SELECT count(*) FROM alert_comments WHERE alert_id = $1", alert.id), 1);

  // One timeline entry at the unchanged revision, one audit row.
  auto entry =
      sql("SELECT actor, device_id, revision, detail FROM timeline "
          "WHERE alert_id = $1 AND kind = 'comment_added'",
          alert.id);
  ASSERT_EQ(entry.rows(), 1);
  EXPECT_EQ(entry.text(0, 0), "Rita Responder");
  EXPECT_EQ(entry.text(0, 1), device);
  // openAlert stores the alert at revision 1, and a comment does not raise it.
  EXPECT_EQ(entry.int64(0, 2), 1);
  EXPECT_EQ(entry.text(0, 3), "Комментарий добавлен");
  auto audit = sql("SELECT user_id, target FROM audit WHERE action = 'comment.added'");
  ASSERT_EQ(audit.rows(), 1);
  EXPECT_EQ(audit.text(0, 0), responder_.id);
  EXPECT_EQ(audit.text(0, 1), str(stored.at("id")));
  // The incident itself does not change.
  EXPECT_EQ(storedAlert(alert.id), alert);

  // The key belongs to that comment: another body, or another incident, is
  // a conflict and stores nothing.
  Alert other = openAlert({.title = "Other"});
  for (const auto& [target, text] : std::vector<std::pair<std::string, std::string>>{
           {alert.id, "Другой текст"}, {other.id, "Перезапускаю сервис"}}) {
    SCOPED_TRACE(target);
    // Sent from the browser session, while the original came from the phone: the key belongs to
    // the user, not to the session or device.
    auto conflict = post(responder_, target, text, "retry-key-1");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.error(), kClientIdReused);
  }
  EXPECT_EQ(count("SELECT count(*) FROM alert_comments WHERE author_id = $1", responder_.id), 1);
  EXPECT_EQ(timelineEntries(other.id), 0);

  // Keys are per author: someone else may use the same one.
  auto admins = expect(200, post(admin_, alert.id, "Смотрю", "retry-key-1")).json();
  EXPECT_NE(str(admins.at("id")), str(stored.at("id")));
  EXPECT_EQ(timelineEntries(alert.id), 2);
}

TEST_F(CommentRoutesTest, BodiesAndClientIdsHaveLimits) {
  Alert alert = openAlert();
  std::string cyrillic2000;
  for (int i = 0; i < 2000; ++i) cyrillic2000 += "ж";
  // Each letter takes two bytes in UTF-8, so accepting this text shows that the body limit counts
  // characters, not bytes.
  ASSERT_EQ(cyrillic2000.size(), 4000u);

  struct Case {
    const char* name;
    std::string text;
    std::string clientId;
    int status;
  };
  // Client ids are limited in bytes, 8 to 128 inclusive. The NUL case passes its length, 9,
  // explicitly: without it the string would end at "client", 6 bytes, and be refused for being
  // short instead of for the NUL.
  const Case cases[] = {
      {"2000 Cyrillic letters", cyrillic2000, "client-2000", 200},
      {"2001 characters", cyrillic2000 + "ж", "client-2001", 400},
      {"empty body", "", "client-empty", 400},
      {"blank body", " \t\n ", "client-blank", 400},
      {"only Unicode spaces", "\u00a0\u3000", "client-spaces", 400},
      {"client id of 7 bytes", "text", "1234567", 400},
      {"client id of 8 bytes", "text", "12345678", 200},
      {"client id of 128 bytes", "text", std::string(128, 'k'), 200},
      {"client id of 129 bytes", "text", std::string(129, 'k'), 400},
      {"no client id", "text", "", 400},
      {"client id with a NUL", "text", std::string("client\0id", 9), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(responder_, alert.id, c.text, c.clientId);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.error(), kCommentInvalid);
    }
  }
  // The three accepted cases are the 2000 letters and the client ids of 8 and 128 bytes.
  EXPECT_EQ(count("SELECT count(*) FROM alert_comments WHERE alert_id = $1", alert.id), 3);
  EXPECT_EQ(sql("SELECT body FROM alert_comments WHERE client_id = 'client-2000'").text(0, 0),
            cyrillic2000);

  // Secrets pasted into a comment are not stored.
  auto redacted = expect(200, post(responder_, alert.id,
                                   "curl -H 'Authorization: Bearer abc.def-123' password=hunter2",
                                   "client-secret"))
                      .json();
  std::string stored = str(redacted.at("body"));
  EXPECT_EQ(stored.find("abc.def-123"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
  EXPECT_NE(stored.find("[REDACTED]"), std::string::npos) << stored;
  // The response carries the redacted text exactly as stored, so the author sees what other
  // readers will see.
  EXPECT_EQ(sql("SELECT body FROM alert_comments WHERE client_id = 'client-secret'").text(0, 0),
            stored);
  // Repeating the request is recognised although its raw body differs from
  // what was stored.
  expect(200,
         post(responder_, alert.id, "curl -H 'Authorization: Bearer abc.def-123' password=hunter2",
              "client-secret"));
  EXPECT_EQ(count("SELECT count(*) FROM alert_comments WHERE alert_id = $1", alert.id), 4);
}

TEST_F(CommentRoutesTest, ViewersReadButDoNotWrite) {
  Alert alert = openAlert();
  expect(200, post(admin_, alert.id, "first", "client-first"));
  auto page = expect(200, list(viewer_, alert.id)).json();
  EXPECT_EQ(page.at("comments").as_array().size(), 1u);

  auto refused = post(viewer_, alert.id, "me too", "client-viewer");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), test::kForbidden);
  // An incident that is not there is "not found" for everyone.
  EXPECT_EQ(post(viewer_, "alt_missing", "me too", "client-viewer").status, 404);
  // With an empty token `call` sends no Authorization header at all, hence 401 and not 403.
  EXPECT_EQ(call("GET", "/v1/alerts/" + alert.id + "/comments", "").status, 401);
  EXPECT_EQ(count("SELECT count(*) FROM alert_comments WHERE alert_id = $1", alert.id), 1);
}

TEST_F(CommentRoutesTest, AnotherWorkspacesIncidentIsNotFound) {
  Alert foreign = openAlert({.workspace = kOtherWorkspace, .source = kOtherSource});
  // The administrator may both read and write, so each 404 comes from the incident, not the role.
  // An incident of another workspace answers just like a missing or malformed id, which keeps its
  // existence hidden.
  for (const auto& r : {list(admin_, foreign.id), post(admin_, foreign.id, "x", "client-foreign"),
                        list(admin_, "alt%FF"), post(admin_, "alt_missing", "x", "client-none")}) {
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.error(), test::kNotFound);
  }
  EXPECT_EQ(count("SELECT count(*) FROM alert_comments WHERE workspace_id = $1", workspace_), 0);
}

}  // namespace
}  // namespace ravenly::testing_incidents
