/*
 * Serves listing, saving, deleting and previewing of routing rules over HTTP. A submitted document
 * is decoded, given its defaults and validated against workspace data before it is stored or tried
 * out. Saving and deleting change the rule and mark the workspace for recomputation in one
 * transaction, and write the audit record only after the commit. Preview stores nothing: it runs
 * the rule on a sample alert built from the request, using the same matching, reminder and
 * quiet-hours functions as real routing.
 */
#include "app/routing/rule_routes.h"

#include <boost/describe.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/alerts/alert_store.h"
#include "app/escalation/policy_targets.h"
#include "app/operations/directory_store.h"
#include "app/routing/quiet_hours.h"
#include "app/routing/rule_match.h"
#include "app/routing/rule_store.h"
#include "core/ids.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

// What the preview takes from the sample event: the fields a rule matches
// on, as sent.
struct PreviewEvent {
  std::string severity;
  std::string service;
  std::string environment;
  std::map<std::string, std::string> labels;
};
BOOST_DESCRIBE_STRUCT(PreviewEvent, (), (severity, service, environment, labels))

struct PreviewRequest {
  // Kept as raw JSON so that ruleFromRequest can decode it with the same checks as a saved rule;
  // left out, it stays null.
  json::value rule;
  PreviewEvent event;
  std::string source_id;
};
BOOST_DESCRIBE_STRUCT(PreviewRequest, (), (rule, event, source_id))

struct PreviewAnswer {
  bool matched = false;
  std::vector<std::string> recipient_ids;
  std::vector<std::string> backup_ids;
  Time deliver_after{};
  // Stays true in each answer, in step with notifyAt, which returns `now` for a critical alert.
  bool critical_bypasses_quiet_hours = true;
  std::int64_t reminder_interval_seconds = 0;
  std::string notification_severity;
  std::int64_t ack_repage_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(PreviewAnswer, (),
                      (matched, recipient_ids, backup_ids, deliver_after,
                       critical_bypasses_quiet_hours, reminder_interval_seconds,
                       notification_severity, ack_repage_seconds))

// jsonb cannot hold a NUL character, in a value or in a key.
bool holdsNul(const json::value& v) {
  if (v.is_string()) return std::string_view(v.get_string()).find('\0') != std::string_view::npos;
  if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (holdsNul(item)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (kv.key().find('\0') != std::string_view::npos || holdsNul(kv.value())) return true;
    }
  }
  return false;
}

// A rule from a request: malformed documents, and texts the database could
// not store, are refused like any malformed body.
Rule ruleFromRequest(const json::value& document) {
  // Only a preview gets here with null, as saveRule refuses it earlier. The bare rule has no
  // defaults, so its empty reminder mode makes validateRule refuse it.
  if (document.is_null()) return Rule{};
  std::optional<Rule> rule = decodeRule(document);
  if (!rule || holdsNul(document)) throw ApiError(400, kMsgBadJSON);
  applyRuleDefaults(*rule);
  return std::move(*rule);
}

// Validates against the workspace, read outside any saving transaction. The
// recipients and backups are looked up together, on the first question.
void validateAgainst(db::Executor& db, const std::string& workspaceId, const Rule& rule) {
  std::optional<std::set<std::string>> pageable;
  RuleReferences references{
      .pageableUser =
          [&](const std::string& id) {
            // validateRule asks once per person, so 3 recipients and 2 backups cost one query
            // instead of five. The unset optional, not an empty set, marks the lookup as pending,
            // since an empty set is a valid result.
            if (!pageable) {
              std::vector<std::string> ids = rule.recipient_ids;
              ids.insert(ids.end(), rule.backup_ids.begin(), rule.backup_ids.end());
              pageable = RuleStore::pageableUsers(db, workspaceId, ids);
            }
            return pageable->contains(id);
          },
      .policyExists =
          [&](const std::string& id) { return RuleStore::policyExists(db, workspaceId, id); },
      .sourceAvailable =
          [&](const std::string& id) { return RuleStore::sourceAvailable(db, workspaceId, id); },
  };
  validateRule(rule, references);
}

}  // namespace

void RuleRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/rules", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               db::Autocommit db(pool_, req.ctx);
               json::array out;
               for (const Rule& rule : RuleStore::list(db, caller.workspaceId)) {
                 out.push_back(encodeRule(rule));
               }
               respondJSON(res, 200, out);
             });
  routes.add("POST /v1/rules", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               saveRule(req, res, caller);
             });
  routes.add("POST /v1/rules/preview", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               previewRule(req, res, caller);
             });
  routes.add("DELETE /v1/rules/{id}", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               deleteRule(req, res, caller);
             });
}

void RuleRoutes::saveRule(http::Request& req, http::Response& res, const Caller& caller) {
  json::value body = decodeValue(req);
  // Needed before ruleFromRequest, which turns a null body into a blank rule instead of refusing
  // it as malformed.
  if (!body.is_object()) throw ApiError(400, kMsgBadJSON);
  Rule rule = ruleFromRequest(body);
  {
    db::Autocommit db(pool_, req.ctx);
    validateAgainst(db, caller.workspaceId, rule);
  }

  db::Tx tx(pool_, req.ctx);
  // A new rule gets its id from the server; a given id must already exist in the workspace, so a
  // client cannot create a rule under an id of its choosing.
  if (rule.id.empty()) {
    rule.id = newID("rule_");
    RuleStore::insert(tx, caller.workspaceId, rule);
  } else if (!RuleStore::update(tx, caller.workspaceId, rule)) {
    throw ApiError(404, kMsgNotFound);
  }
  // Shares the transaction with the rule change, so neither can be committed without the other.
  markForRecomputation(tx, caller.workspaceId);
  tx.commit();
  // Comes after the commit, so a change that was rolled back leaves no audit record.
  audit_.recordCommitted(req.ctx, caller, "rule.saved", rule.id);
  respondJSON(res, 200, encodeRule(rule));
}

void RuleRoutes::deleteRule(http::Request& req, http::Response& res, const Caller& caller) {
  std::string id(req.param("id"));
  db::Tx tx(pool_, req.ctx);
  // Throwing here skips the commit, so an unknown id neither marks the workspace nor gets audited.
  if (!RuleStore::remove(tx, caller.workspaceId, id)) throw ApiError(404, kMsgNotFound);
  markForRecomputation(tx, caller.workspaceId);
  tx.commit();
  audit_.recordCommitted(req.ctx, caller, "rule.deleted", id);
  respondJSON(res, 200, json::object{{"ok", true}});
}

void RuleRoutes::previewRule(http::Request& req, http::Response& res, const Caller& caller) {
  PreviewRequest in;
  decode(req, in);
  Rule rule = ruleFromRequest(in.rule);
  {
    db::Autocommit db(pool_, req.ctx);
    validateAgainst(db, caller.workspaceId, rule);
  }

  // Carries just the five fields that ruleMatches reads; the rule's source condition is tested
  // against the request's source_id.
  Alert sample;
  sample.source_id = in.source_id;
  sample.severity = in.event.severity;
  sample.service = in.event.service;
  sample.environment = in.event.environment;
  sample.labels = in.event.labels;

  const Time now = clock_.now();
  PreviewAnswer answer;
  answer.matched = ruleMatches(rule, sample);
  answer.backup_ids = rule.backup_ids;
  // Worked out even without a match. With quiet hours 22:00 to 07:00 UTC, a warning at 23:30 gives
  // 07:00 the next day, while a critical event gives 23:30.
  answer.deliver_after = notifyAt(now, rule, in.event.severity);
  answer.reminder_interval_seconds = reminderPeriod(rule, in.event.severity);
  answer.notification_severity =
      rule.notification_severity == "critical" ? std::string("critical") : in.event.severity;
  if (answer.matched) {
    answer.recipient_ids = rule.recipient_ids;
    answer.ack_repage_seconds = rule.ack_repage_seconds;
    if (!rule.policy_id.empty()) {
      // Read-only: rolled back when it goes out of scope.
      db::Tx tx(pool_, req.ctx);
      StorePolicyDirectory directory(tx, caller.workspaceId);
      EscalationPolicy policy = directory.policy(rule.policy_id);
      // Previews the policy's opening step as of `now`; later steps are not shown, and a policy
      // without steps adds nobody.
      if (!policy.steps.empty()) {
        for (auto& person : stepPeople(policy.steps.front(), now, directory)) {
          answer.recipient_ids.push_back(std::move(person));
        }
      }
    }
  }
  respond(res, 200, answer);
}

}  // namespace ravenly
