/*
 * Turns the questions of validation and escalation into reads bound to one workspace. Users and
 * alerts are queried here, while stored records come through the ops store functions by kind and
 * id. Lists of ids are passed through storableIds first, and results with a single column are
 * unpacked by firstColumn.
 */
#include "app/operations/directory_store.h"

#include "app/operations/ops_store.h"
#include "core/text.h"
#include "db/text_array.h"

namespace ravenly {
namespace {

// The ids travel as one text array parameter.
constexpr std::string_view kSelectMembers = R"sql(
SELECT id, role, disabled FROM users
 WHERE workspace_id = $1 AND id = ANY($2::text[]))sql";

// ANY matches a row once however often its id is listed, and the order is by id: asking for b, a,
// a gives a, b when both can be paged.
constexpr std::string_view kSelectPageable = R"sql(
SELECT id FROM users
 WHERE workspace_id = $1 AND NOT disabled AND role <> 'viewer'
   AND id = ANY($2::text[])
 ORDER BY id)sql";

constexpr std::string_view kSelectAdministrators = R"sql(
SELECT id FROM users
 WHERE workspace_id = $1 AND role = 'admin' AND NOT disabled
 ORDER BY id)sql";

constexpr std::string_view kAlertExists =
    "SELECT 1 FROM alerts WHERE workspace_id = $1 AND id = $2";

std::string storableIds(const std::vector<std::string>& ids) {
  return db::textArray(db::storableItems(ids));
}

std::vector<std::string> firstColumn(const db::Result& rows) {
  std::vector<std::string> out;
  out.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.text(i, 0));
  return out;
}

}  // namespace

std::vector<Member> StoreOpsDirectory::members(const std::vector<std::string>& ids) {
  // Disabled members are returned too, with their flag, and unknown ids are simply absent. No
  // order is set, so rows must be matched by id.
  return tx_.exec(kSelectMembers, workspaceId_, storableIds(ids)).all<Member>();
}

std::optional<json::value> StoreOpsDirectory::record(std::string_view kind, std::string_view id) {
  return opsRecordData(tx_, workspaceId_, kind, id);
}

bool StoreOpsDirectory::alertExists(std::string_view alertId) {
  // Text that cannot be stored cannot be an alert's id, so the answer is known without a query.
  if (!isStorableText(alertId)) return false;
  return !tx_.exec(kAlertExists, workspaceId_, alertId).empty();
}

EscalationPolicy StorePolicyDirectory::policy(std::string_view id) {
  EscalationPolicy out;
  opsRecord(tx_, workspaceId_, ops_kind::kPolicies, id, out);
  return out;
}

OnCallSchedule StorePolicyDirectory::schedule(std::string_view id) {
  OnCallSchedule out;
  opsRecord(tx_, workspaceId_, ops_kind::kSchedules, id, out);
  return out;
}

std::vector<std::string> StorePolicyDirectory::pageable(const std::vector<std::string>& ids) {
  // An empty array would match no one, so this saves the query.
  if (ids.empty()) return {};
  return firstColumn(tx_.exec(kSelectPageable, workspaceId_, storableIds(ids)));
}

std::vector<std::string> StorePolicyDirectory::administrators() {
  return firstColumn(tx_.exec(kSelectAdministrators, workspaceId_));
}

}  // namespace ravenly
