// Incident reports: the period and grouping parameters with their refusals,
// the 1- and 365-day boundaries, each grouping, the measured durations and
// their edge cases, the CSV download with its formula guard, and workspace
// isolation. Also the CSV writer's quoting rules.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "app/admin/report_routes.h"
#include "core/csv.h"
#include "support/messages.h"

namespace ravenly {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using test::IncidentSpec;

const std::string kBadDays = "Период: от 1 до 365 дней";
const std::string kBadGroup = "Группировка: service, responder или team";
// Includes the line end, so it is both the start of a filled CSV and the entire body of an empty
// one.
const std::string kHeader =
    "name,incidents,acknowledged,resolved,median_ack_seconds,p95_ack_seconds,"
    "median_resolve_seconds,p95_resolve_seconds\n";

// A field is quoted when it holds a comma, a quote, a line feed or a carriage return, or when it
// begins with white space, the no-break space included. Inner quotes are doubled. A trailing space
// or Cyrillic letters need no quotes.
TEST(CsvWriterTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string field;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\u00a0nbsp", "\"\u00a0nbsp\""},
      {"trail ", "trail "},
      {"Сервис", "Сервис"},
  };
  for (const auto& c : cases) {
    CsvWriter csv;
    csv.field(c.field);
    csv.field("x");
    csv.endLine();
    EXPECT_EQ(csv.text(), c.written + ",x\n") << c.field;
  }
}

// guardFormula puts an apostrophe before each piece that would start a formula, ahead of the
// piece's leading white space, and leaves the rest alone. So "a, -1" becomes "a,' -1", while
// "a=b;c-d" stays as it is because neither sign opens a piece. Blank text and empty pieces come
// back unchanged.
TEST(CsvWriterTest, FormulaGuard) {
  struct Case {
    std::string label;
    std::string guarded;
  };
  const Case cases[] = {
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+7", "'+7"},
      {"-1", "'-1"},
      {"@cmd", "'@cmd"},
      {" -x", "' -x"},
      {"\u2003=x", "'\u2003=x"},
      {"a=b", "a=b"},
      {"payments", "payments"},
      {"", ""},
      {"   ", "   "},
      // A spreadsheet that splits on ";" or "," runs every piece that
      // starts like a formula, not only the first.
      {"x;=cmd|' /C calc'!A0", "x;'=cmd|' /C calc'!A0"},
      {"a,+1", "a,'+1"},
      {"a, -1", "a,' -1"},
      {"a;b;@c", "a;b;'@c"},
      {"=a;=b", "'=a;'=b"},
      {"a;;b;", "a;;b;"},
      {"a=b;c-d", "a=b;c-d"},
      // A tab or a carriage return starts a formula too.
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"a;\t=1", "a;'\t=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(guardFormula(c.label), c.guarded) << c.label;
}

// Absent and empty text both mean 30 days, while text that is present but not a whole number from
// 1 to 365 gives nullopt, not the default. One leading plus and leading zeros are accepted; spaces
// are not, and a number too big for an int is refused just like 366.
TEST(ReportDaysTest, AcceptsOneToThreeHundredSixtyFive) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<int> days;
  };
  const Case cases[] = {
      {std::nullopt, 30},
      {"", 30},
      {"1", 1},
      {"365", 365},
      {"+7", 7},
      {"030", 30},
      {"0", std::nullopt},
      {"366", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"++5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseReportDays(c.text), c.days) << (c.text ? *c.text : "(absent)");
  }
}

class ReportTest : public test::AdminTest {
 protected:
  // A skip or fatal failure inside the base SetUp returns only from that function, so this one
  // must look for it: addSource runs SQL through server_, which is still null if the base stopped
  // before creating it.
  void SetUp() override {
    AdminTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    source_ = addSource(workspace_, "Prometheus");
  }

  // An empty token stands for the first workspace's administrator, so a request without
  // credentials has to go through get instead. The status check is an EXPECT because the ASSERT
  // macros work only in void functions.
  json::object report(const std::string& query, const std::string& token = {}) {
    auto r = get("/v1/reports" + query, token.empty() ? admin_ : token);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return r.json().as_object();
  }

  // The rows as {name: row}.
  std::map<std::string, json::object> rowsByName(const std::string& query) {
    // Keyed by name, so rows that share a name collapse into the last one and the response's order
    // is lost; tests that care about either read the array by index.
    std::map<std::string, json::object> out;
    json::object body = report(query);
    for (const auto& row : body.at("rows").as_array()) {
      out[std::string(row.at("name").as_string())] = row.as_object();
    }
    return out;
  }

  std::string source_;
};

TEST_F(ReportTest, RefusesParametersOutsideTheirRange) {
  struct Case {
    std::string query;
    std::string message;
  };
  // The values sit just outside a range or look almost right: Team differs in case, and team%00
  // must not pass as team through text cut at the NUL byte. When both parameters are bad, the days
  // message is the one returned.
  const Case cases[] = {
      {"?days=0", kBadDays},         {"?days=366", kBadDays},    {"?days=abc", kBadDays},
      {"?days=-5", kBadDays},        {"?days=1.5", kBadDays},    {"?days=%00", kBadDays},
      {"?group=Team", kBadGroup},    {"?group=user", kBadGroup}, {"?group=team%00", kBadGroup},
      {"?days=0&group=x", kBadDays},
  };
  for (const auto& c : cases) {
    auto r = get("/v1/reports" + c.query, admin_);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.error(), c.message) << c.query;
  }
  EXPECT_EQ(get("/v1/reports", "").status, 401);
}

TEST_F(ReportTest, AnEmptyPeriodHasNoRowsAndACsvOfOnlyTheHeader) {
  auto body = report("");
  EXPECT_EQ(body.at("days"), 30);
  EXPECT_EQ(body.at("group"), "service");
  EXPECT_TRUE(body.at("rows").as_array().empty());
  EXPECT_EQ(body.at("basis"),
            "Incidents accepted during the period; ACK from acceptance, resolution from source "
            "starts_at. Unmeasured values are null.");
  auto generated = parseTime(body.at("generated_at").as_string());
  ASSERT_TRUE(generated);
  // The server's manual clock began at the real time and is not moved here, so only the test's own
  // running time separates the two; a minute leaves room for it.
  EXPECT_LE(std::chrono::abs(*generated - ravenly::now()), std::chrono::minutes(1));

  auto csv = get("/v1/reports?format=csv&group=team", admin_);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body, kHeader);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"ravenly-report.csv\"");
  // Anything but exactly "csv" is JSON.
  EXPECT_EQ(get("/v1/reports?format=CSV", admin_).header("Content-Type"),
            "application/json; charset=utf-8");
}

TEST_F(ReportTest, ThePeriodCountsWholeDaysBack) {
  // Each age lies an hour or a day to one side of a limit, so the short time the test takes does
  // not push an incident across. At 25 hours b is outside days=1 and inside days=2; at 366 days d
  // is outside even the longest period.
  for (auto [service, age] : {std::pair{"a", hours(23)}, std::pair{"b", hours(25)},
                              std::pair{"c", hours(24 * 364)}, std::pair{"d", hours(24 * 366)}}) {
    addIncident(workspace_, {.source = source_, .service = service, .age = age});
  }
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& [name, row] : rowsByName(query)) out.push_back(name);
    return out;
  };
  EXPECT_EQ(names("?days=1"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names("?days=2"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names("?days=365"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(""), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReportTest, GroupsByServiceWithMeasuredDurations) {
  // Acknowledged after 10, 20 and 30 seconds; one of them re-fired since
  // (acked_at cleared), one written before first_acked_at existed.
  addIncident(
      workspace_,
      {.source = source_, .service = "payments", .firstAck = seconds(10), .ack = seconds(10)});
  addIncident(workspace_, {.source = source_, .service = "payments", .firstAck = seconds(20)});
  addIncident(workspace_,
              {.source = source_, .service = "payments", .ack = seconds(30), .legacy = true});
  // Resolved 100 s after its problem started (which was 50 s before
  // acceptance), and one whose source reports an end before its start.
  addIncident(workspace_, {.source = source_,
                           .service = "payments",
                           .state = "resolved",
                           .startsAt = seconds(-50),
                           .resolvedAt = seconds(50)});
  // 40 - 100 = -60 seconds is reported as 0, and the incident still counts as measured.
  addIncident(workspace_, {.source = source_,
                           .service = "search",
                           .state = "resolved",
                           .startsAt = seconds(100),
                           .resolvedAt = seconds(40)});
  // An acknowledgement stamped before acceptance counts as 0.
  addIncident(workspace_, {.source = source_, .service = "search", .firstAck = seconds(-5)});
  addIncident(workspace_, {.source = source_, .service = ""});

  auto body = report("?group=service");
  const auto& rows = body.at("rows").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("name"), "payments");
  EXPECT_EQ(rows[1].at("name"), "search");
  EXPECT_EQ(rows[2].at("name"), "Без сервиса");

  const auto& payments = rows[0].as_object();
  EXPECT_EQ(payments.at("incidents"), 4);
  EXPECT_EQ(payments.at("acknowledged"), 3);
  EXPECT_EQ(payments.at("resolved"), 1);
  // Sorted, the times are 10, 20 and 30. The 95th percentile interpolates at position 0.95 * 2 =
  // 1.9, counting from 0: 20 + 0.9 * 10 = 29. The fourth incident was not acknowledged and takes
  // no part.
  EXPECT_DOUBLE_EQ(payments.at("median_ack_seconds").to_number<double>(), 20);
  EXPECT_DOUBLE_EQ(payments.at("p95_ack_seconds").to_number<double>(), 29);
  // 50 - (-50) = 100, counted from starts_at and not from acceptance.
  EXPECT_DOUBLE_EQ(payments.at("median_resolve_seconds").to_number<double>(), 100);

  const auto& search = rows[1].as_object();
  EXPECT_EQ(search.at("acknowledged"), 1);
  EXPECT_DOUBLE_EQ(search.at("median_ack_seconds").to_number<double>(), 0);
  EXPECT_DOUBLE_EQ(search.at("median_resolve_seconds").to_number<double>(), 0);

  const auto& none = rows[2].as_object();
  // Nothing was measured in this group, and null keeps that apart from a measured 0 such as the
  // one search has.
  for (auto key :
       {"median_ack_seconds", "p95_ack_seconds", "median_resolve_seconds", "p95_resolve_seconds"}) {
    EXPECT_TRUE(none.at(key).is_null()) << key;
  }
}

TEST_F(ReportTest, GroupsByResponderAndByTeam) {
  std::string anna = addUser(workspace_, "Anna");
  std::string boris = addUser(workspace_, "Boris");
  std::string otherBoris = addUser(workspace_, "Boris");
  std::string nameless = addUser(workspace_, "");
  std::string token;
  std::string foreignWorkspace = addWorkspace("Other", token);
  std::string foreigner = addUser(foreignWorkspace, "Foreigner");

  // The assignee wins over whoever acknowledged.
  addIncident(workspace_,
              {.source = source_, .service = "payments", .ackedBy = boris, .assignee = anna});
  addIncident(workspace_, {.source = source_, .service = "payments", .ackedBy = anna});
  addIncident(workspace_, {.source = source_, .service = "search", .ackedBy = boris});
  addIncident(workspace_, {.source = source_, .service = "search", .ackedBy = otherBoris});
  // This unknown id, the foreign user's id, the nameless user's and no id at all end in the same
  // unassigned row, which makes its count 4.
  addIncident(workspace_, {.source = source_, .service = "mail", .ackedBy = "usr_gone"});
  addIncident(workspace_, {.source = source_, .service = "mail", .ackedBy = foreigner});
  addIncident(workspace_, {.source = source_, .service = "mail", .assignee = nameless});
  addIncident(workspace_, {.source = source_, .service = "mail"});

  // The array is copied out with auto; a reference would dangle once the temporary report is gone.
  auto responders = report("?group=responder").at("rows").as_array();
  ASSERT_EQ(responders.size(), 4u) << json::serialize(responders);
  EXPECT_EQ(responders[0].at("name"), "Не назначен");
  EXPECT_EQ(responders[0].at("incidents"), 4);
  EXPECT_EQ(responders[1].at("name"), "Anna");
  EXPECT_EQ(responders[1].at("incidents"), 2);
  // Two people of the same name stay two rows.
  EXPECT_EQ(responders[2].at("name"), "Boris");
  EXPECT_EQ(responders[2].at("incidents"), 1);
  EXPECT_EQ(responders[3].at("name"), "Boris");

  // Teams come through the service records of this workspace only.
  auto record = [&](const std::string& ws, const std::string& kind, const json::object& data) {
    std::string id = newID("ops_");
    sql("INSERT INTO operations_records (id, workspace_id, kind, data) VALUES ($1, $2, $3, $4)", id,
        ws, kind, json::value(data));
    return id;
  };
  std::string core = record(workspace_, "teams", {{"name", "Core"}});
  std::string unnamed = record(workspace_, "teams", {{"name", ""}});
  std::string foreignTeam = record(foreignWorkspace, "teams", {{"name", "Foreign"}});
  record(workspace_, "services", {{"name", "payments"}, {"team_id", core}});
  record(workspace_, "services", {{"name", "search"}, {"team_id", unnamed}});
  // This record belongs to the other workspace, so it must not give a team to this workspace's
  // mail incidents, though the service name matches.
  record(foreignWorkspace, "services", {{"name", "mail"}, {"team_id", foreignTeam}});

  auto teams = rowsByName("?group=team");
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams.at("Core").at("incidents"), 2);
  // 2 search incidents whose team has an empty name plus 4 mail incidents without a team make 6.
  EXPECT_EQ(teams.at("Без команды").at("incidents"), 6);
}

// The guard is applied before the quoting: the apostrophe stands inside the quotes, and "' -x"
// needs none because it no longer begins with a space. "x;'=cmd" stays unquoted since a semicolon
// does not separate fields here.
TEST_F(ReportTest, CsvGuardsFormulasAndWritesTwoDecimals) {
  for (std::string service :
       {"=HYPERLINK(\"x\")", "+1", "-2", "@SUM(A1)", " -x", "a,b", "x;=cmd", "b,-1"}) {
    addIncident(workspace_, {.source = source_, .service = service});
  }
  addIncident(workspace_, {.source = source_, .service = "plain", .firstAck = seconds(12)});
  // With 12 and 13 the median is 12.50 and the 95th percentile 12 + 0.95 * 1 = 12.95. Nothing was
  // resolved, so the last two columns are empty, not 0.00.
  addIncident(workspace_, {.source = source_, .service = "plain", .firstAck = seconds(13)});

  auto r = get("/v1/reports?format=csv", admin_);
  ASSERT_EQ(r.status, 200);
  // Most incidents first, then by label in byte order.
  EXPECT_EQ(r.body, kHeader +
                        "plain,2,2,0,12.50,12.95,,\n"
                        "' -x,1,0,0,,,,\n"
                        "'+1,1,0,0,,,,\n"
                        "'-2,1,0,0,,,,\n"
                        "\"'=HYPERLINK(\"\"x\"\")\",1,0,0,,,,\n"
                        "'@SUM(A1),1,0,0,,,,\n"
                        "\"a,b\",1,0,0,,,,\n"
                        "\"b,'-1\",1,0,0,,,,\n"
                        "x;'=cmd,1,0,0,,,,\n");
}

TEST_F(ReportTest, EachWorkspaceSeesOnlyItsOwnIncidents) {
  std::string token;
  std::string other = addWorkspace("Other", token);
  std::string otherSource = addSource(other, "Theirs");
  addIncident(workspace_, {.source = source_, .service = "ours"});
  addIncident(other, {.source = otherSource, .service = "theirs"});
  addIncident(other, {.source = otherSource, .service = "theirs"});

  // These incidents have no responder and no team, so in those two groupings both workspaces fall
  // into the same kind of fallback row; a leak would show there as a count of 3, and as an extra
  // row when grouping by service.
  for (const auto& group : {"service", "responder", "team"}) {
    auto ours = report(std::string("?group=") + group).at("rows").as_array();
    auto theirs = report(std::string("?group=") + group, token).at("rows").as_array();
    ASSERT_EQ(ours.size(), 1u) << group;
    ASSERT_EQ(theirs.size(), 1u) << group;
    EXPECT_EQ(ours[0].at("incidents"), 1) << group;
    EXPECT_EQ(theirs[0].at("incidents"), 2) << group;
  }
}

}  // namespace
}  // namespace ravenly
