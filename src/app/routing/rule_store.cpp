/*
 * Reads and writes rules as JSON documents in PostgreSQL and answers the lookups that validation
 * needs. Documents go out through encodeRule and come back through decodeRule plus defaults, so
 * callers of list get rules ready for matching. Each statement carries a workspace id, so lookups,
 * updates and deletes treat an id from another workspace as unknown. The functions run on the
 * executor they are given, which leaves committing to the caller.
 */
#include "app/routing/rule_store.h"

#include <stdexcept>

#include "core/json.h"
#include "core/text.h"
#include "db/text_array.h"

namespace ravenly {
namespace {

constexpr std::string_view kListRules = R"sql(
SELECT data FROM rules WHERE workspace_id = $1 ORDER BY created_at, id)sql";

constexpr std::string_view kInsertRule = R"sql(
INSERT INTO rules (id, workspace_id, data) VALUES ($1, $2, $3::jsonb))sql";

// created_at stays, so an edited rule keeps its place in the order.
constexpr std::string_view kUpdateRule = R"sql(
UPDATE rules SET data = $3::jsonb WHERE id = $1 AND workspace_id = $2)sql";

// The rule id comes first here and in the update, whereas the two existence checks below take the
// workspace first; both are plain text, so swapped arguments would compile and just find nothing.
constexpr std::string_view kDeleteRule = "DELETE FROM rules WHERE id = $1 AND workspace_id = $2";

// The ids travel as one text array parameter.
constexpr std::string_view kPageableUsers = R"sql(
SELECT id FROM users
 WHERE workspace_id = $1 AND NOT disabled AND role <> 'viewer'
   AND id = ANY($2::text[]))sql";

constexpr std::string_view kPolicyExists = R"sql(
SELECT 1 FROM operations_records WHERE workspace_id = $1 AND kind = 'policies' AND id = $2)sql";

constexpr std::string_view kSourceAvailable = R"sql(
SELECT 1 FROM sources WHERE workspace_id = $1 AND id = $2 AND NOT revoked)sql";

std::string documentText(const Rule& rule) { return json::serialize(encodeRule(rule)); }

}  // namespace

std::vector<Rule> RuleStore::list(db::Executor& db, std::string_view workspaceId) {
  auto rows = db.exec(kListRules, workspaceId);
  std::vector<Rule> out;
  out.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) {
    std::optional<Rule> rule = decodeRule(rows.json(i, 0));
    // One unreadable document fails the whole listing; skipping it would make a rule stop paging
    // people without notice.
    if (!rule) throw std::runtime_error("stored rule document does not decode");
    applyRuleDefaults(*rule);
    out.push_back(std::move(*rule));
  }
  return out;
}

void RuleStore::insert(db::Executor& db, std::string_view workspaceId, const Rule& rule) {
  db.exec(kInsertRule, rule.id, workspaceId, documentText(rule));
}

bool RuleStore::update(db::Executor& db, std::string_view workspaceId, const Rule& rule) {
  // Text the database cannot hold cannot name a stored rule, so it is answered as not found
  // instead of failing in the query.
  if (!isStorableText(rule.id)) return false;
  return db.exec(kUpdateRule, rule.id, workspaceId, documentText(rule)).affected() > 0;
}

bool RuleStore::remove(db::Executor& db, std::string_view workspaceId, std::string_view id) {
  if (!isStorableText(id)) return false;
  return db.exec(kDeleteRule, id, workspaceId).affected() > 0;
}

std::set<std::string> RuleStore::pageableUsers(db::Executor& db, std::string_view workspaceId,
                                               const std::vector<std::string>& ids) {
  const std::vector<std::string> wanted = db::storableItems(ids);
  std::set<std::string> out;
  // Nothing to ask about means no query; ids absent from the result are the ones validation
  // refuses.
  if (wanted.empty()) return out;
  auto rows = db.exec(kPageableUsers, workspaceId, db::textArray(wanted));
  for (int i = 0; i < rows.rows(); ++i) out.insert(rows.text(i, 0));
  return out;
}

bool RuleStore::policyExists(db::Executor& db, std::string_view workspaceId, std::string_view id) {
  if (!isStorableText(id)) return false;
  return !db.exec(kPolicyExists, workspaceId, id).empty();
}

bool RuleStore::sourceAvailable(db::Executor& db, std::string_view workspaceId,
                                std::string_view id) {
  if (!isStorableText(id)) return false;
  return !db.exec(kSourceAvailable, workspaceId, id).empty();
}

}  // namespace ravenly
