/*
 * Builds the export as one JSON object from a fixed table that pairs each key with a SQL
 * statement. The loop walks the table in order, takes two values from the arguments and runs the
 * other statements one by one on the caller's transaction, with the workspace id as $1. The
 * database assembles each section into a single JSON value, so no row is mapped to a C++ type on
 * the way.
 */
#include "app/admin/workspace_export.h"

#include <array>

namespace ravenly {
namespace {

// One statement per section; json_agg keeps each row's keys in the order
// the database gives them (column order, or the stored document's).
constexpr std::string_view kWorkspaceSection = R"sql(
SELECT coalesce(json_agg(json_build_object('id', id, 'name', name, 'settings', settings)), '[]')
  FROM workspaces WHERE id = $1)sql";

// Naming the columns keeps the rest of users out: a column added to the table is not exported
// until it is listed here.
constexpr std::string_view kUsersSection = R"sql(
SELECT coalesce(json_agg(json_build_object('id', id, 'name', name, 'email', email,
                                           'role', role, 'disabled', disabled)), '[]')
  FROM users WHERE workspace_id = $1)sql";

constexpr std::string_view kSourcesSection = R"sql(
SELECT coalesce(json_agg(json_build_object('id', id, 'name', name, 'kind', kind,
                                           'revoked', revoked)), '[]')
  FROM sources WHERE workspace_id = $1)sql";

constexpr std::string_view kRulesSection = R"sql(
SELECT coalesce(json_agg(data), '[]') FROM rules WHERE workspace_id = $1)sql";

constexpr std::string_view kAlertsSection = R"sql(
SELECT coalesce(json_agg(data), '[]') FROM alerts WHERE workspace_id = $1)sql";

// Aggregating the alias t turns the whole row into an object, so a column added to this table is
// exported without a change here. Over no rows json_agg gives NULL, which coalesce turns into an
// empty array.
constexpr std::string_view kTimelineSection = R"sql(
SELECT coalesce(json_agg(t), '[]') FROM timeline t WHERE workspace_id = $1)sql";

constexpr std::string_view kAuditSection = R"sql(
SELECT coalesce(json_agg(a), '[]') FROM audit a WHERE workspace_id = $1)sql";

constexpr std::string_view kOperationsSection = R"sql(
SELECT coalesce(json_agg(o), '[]') FROM operations_records o WHERE workspace_id = $1)sql";

constexpr std::string_view kCommentsSection = R"sql(
SELECT coalesce(json_agg(c), '[]') FROM alert_comments c WHERE workspace_id = $1)sql";

constexpr std::string_view kContactsSection = R"sql(
SELECT coalesce(json_agg(n), '[]') FROM notification_contacts n WHERE workspace_id = $1)sql";

constexpr std::string_view kPhoneSection = R"sql(
SELECT coalesce(json_agg(p), '[]') FROM phone_notifications p WHERE workspace_id = $1)sql";

struct Section {
  std::string_view key;
  std::string_view sql;  // empty for the two keys that are not read
};

// In ascending key order, the order the document is written in.
constexpr std::array<Section, 13> kSections = {{
    {"alerts", kAlertsSection},
    {"audit", kAuditSection},
    {"comments", kCommentsSection},
    {"exported_at", {}},
    {"notification_contacts", kContactsSection},
    {"operations", kOperationsSection},
    {"phone_notifications", kPhoneSection},
    {"rules", kRulesSection},
    {"sources", kSourcesSection},
    {"timeline", kTimelineSection},
    {"users", kUsersSection},
    {"version", {}},
    {"workspace", kWorkspaceSection},
}};

}  // namespace

json::object exportWorkspace(db::Tx& tx, std::string_view workspaceId, Time exportedAt,
                             std::string_view version) {
  json::object out;
  for (const auto& section : kSections) {
    // A table entry without SQL needs its own branch, or its empty statement would be executed.
    if (section.key == "exported_at") {
      out[section.key] = formatTime(exportedAt);
    } else if (section.key == "version") {
      out[section.key] = version;
    } else {
      // An aggregate without GROUP BY returns exactly one row even when nothing matches, so an
      // empty section still has a value to read.
      out[section.key] = tx.exec(section.sql, workspaceId).json(0, 0);
    }
  }
  return out;
}

}  // namespace ravenly
