/*
 * Serves the incident report for a chosen period and grouping, as JSON or as a CSV download. Both
 * parameters are validated before the database is touched, and a bad one ends the request with a
 * 400. The store then returns the rows, and the format parameter only decides how those same rows
 * are written.
 */
#include "app/admin/report_routes.h"

#include <charconv>
#include <cstdio>

#include "app/admin/report_store.h"
#include "core/csv.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

// The limits are spelled out in the text, so it has to change together with kMaxDays.
constexpr const char* kMsgBadDays = "Период: от 1 до 365 дней";
constexpr const char* kMsgBadGroup = "Группировка: service, responder или team";

constexpr int kDefaultDays = 30;
constexpr int kMaxDays = 365;

constexpr std::string_view kBasis =
    "Incidents accepted during the period; ACK from acceptance, resolution from source "
    "starts_at. Unmeasured values are null.";

// The header order must match the order in which reportCsv writes the fields of a row.
constexpr std::string_view kCsvColumns[] = {"name",
                                            "incidents",
                                            "acknowledged",
                                            "resolved",
                                            "median_ack_seconds",
                                            "p95_ack_seconds",
                                            "median_resolve_seconds",
                                            "p95_resolve_seconds"};

struct Grouping {
  std::string_view name;
  ReportGroup group;
};
// The first entry is the default when the request names no group.
constexpr Grouping kGroupings[] = {{"service", ReportGroup::Service},
                                   {"responder", ReportGroup::Responder},
                                   {"team", ReportGroup::Team}};

// An unmeasured value becomes an empty cell, which keeps it apart from a measured zero, written as
// 0.00. A value of 90.5 is written as 90.50.
std::string seconds(const std::optional<double>& value) {
  if (!value) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", *value);
  return text;
}

std::string reportCsv(const std::vector<ReportRow>& rows) {
  CsvWriter csv;
  for (auto column : kCsvColumns) csv.field(column);
  csv.endLine();
  for (const auto& row : rows) {
    // Group names come from monitoring tools and people: a spreadsheet must
    // show them, never run them.
    csv.field(guardFormula(row.name));
    csv.field(std::to_string(row.incidents));
    csv.field(std::to_string(row.acknowledged));
    csv.field(std::to_string(row.resolved));
    csv.field(seconds(row.median_ack_seconds));
    csv.field(seconds(row.p95_ack_seconds));
    csv.field(seconds(row.median_resolve_seconds));
    csv.field(seconds(row.p95_resolve_seconds));
    csv.endLine();
  }
  return csv.take();
}

}  // namespace

// Missing or empty text means the default. Otherwise the whole text must be a number from 1 to
// 365: "7" and "+7" give 7, while "0", "366" and "7d" give nullopt.
std::optional<int> parseReportDays(std::optional<std::string_view> text) {
  if (!text || text->empty()) return kDefaultDays;
  std::string_view digits = *text;
  // from_chars does not accept a leading plus, so one is removed here; a lone "+" leaves no digits
  // and is refused.
  if (digits.front() == '+') digits.remove_prefix(1);
  int days = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
  // Catches overflow as well as trailing characters, since from_chars stops quietly at the first
  // non-digit.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (days < 1 || days > kMaxDays) return std::nullopt;
  return days;
}

void ReportRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/reports", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               reports(req, res, caller);
             });
}

void ReportRoutes::reports(http::Request& req, http::Response& res, const Caller& caller) {
  auto daysText = req.query("days");
  auto days = parseReportDays(daysText ? std::optional<std::string_view>(*daysText) : std::nullopt);
  if (!days) throw ApiError(400, kMsgBadDays);

  auto groupText = req.query("group").value_or("");
  std::optional<Grouping> grouping;
  if (groupText.empty()) grouping = kGroupings[0];
  for (const auto& candidate : kGroupings) {
    if (groupText == candidate.name) grouping = candidate;
  }
  // Still empty only when a non-empty name matched no entry; names are compared exactly, so "Team"
  // is refused.
  if (!grouping) throw ApiError(400, kMsgBadGroup);

  // One reading of the clock serves both the query and generated_at.
  Time now = clock_.now();
  db::Autocommit db(pool_, req.ctx);
  auto rows = ReportStore::report(db, caller.workspaceId, now, *days, grouping->group);

  // Any other format value, known or not, gets JSON.
  if (req.query("format").value_or("") == "csv") {
    res.headers.set("Content-Disposition", "attachment; filename=\"ravenly-report.csv\"");
    res.headers.set("Cache-Control", "no-store");
    res.write(200, "text/csv; charset=utf-8", reportCsv(rows));
    return;
  }
  respondJSON(res, 200,
              json::object{{"basis", kBasis},
                           {"days", *days},
                           {"generated_at", formatTime(now)},
                           {"group", grouping->name},
                           {"rows", json::encode(rows)}});
}

}  // namespace ravenly
