#include "app/operations/operations_routes.h"

#include <optional>
#include <string>

#include "app/audit/audit_log.h"
#include "app/operations/directory_store.h"
#include "app/operations/ops_record.h"
#include "app/operations/ops_store.h"
#include "app/operations/validate_ops.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr const char* kMsgClash = "Объект с таким сервисом/инцидентом уже существует";
constexpr const char* kMsgStale = "Объект изменён или недоступен. Обновите страницу";

// The kind named by the path; any other text names nothing.
std::string pathKind(const http::Request& req) {
  std::string kind(req.param("kind"));
  if (!knownOpsKind(kind)) throw ApiError(404, kMsgNotFound);
  return kind;
}

// Administrators keep all records; responders may also write the reviews of
// the incidents they worked on; viewers write nothing.
void requireWriter(const Caller& caller, std::string_view kind) {
  if (caller.isViewer() || (!caller.isAdmin() && kind != ops_kind::kPostmortems)) {
    throw ApiError(403, kMsgForbidden);
  }
}

}  // namespace

void OperationsRoutes::registerRoutes(ApiRoutes& routes) {
  // Both routes admit every signed-in caller: an unknown kind is answered
  // 404 before the role decides whether the caller may write.
  routes.add("GET /v1/operations/{kind}", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               list(req, res, caller);
             });
  routes.add("POST /v1/operations/{kind}", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               save(req, res, caller);
             });
}

void OperationsRoutes::list(http::Request& req, http::Response& res, const Caller& caller) {
  std::string kind = pathKind(req);
  std::optional<std::string> alertId = req.query("alert_id");
  if (alertId && alertId->empty()) alertId.reset();
  db::Autocommit db(pool_, req.ctx);
  respond(res, 200, listOpsRecords(db, caller.workspaceId, kind, alertId));
}

void OperationsRoutes::save(http::Request& req, http::Response& res, const Caller& caller) {
  std::string kind = pathKind(req);
  requireWriter(caller, kind);
  OpsRecord in;
  decode(req, in);

  db::Tx tx(pool_, req.ctx);
  // Validation reads other records and the uniqueness checks read this
  // kind's records: with every write of the workspace serialised, neither
  // can be overtaken by a concurrent save before this one commits.
  lockOperations(tx, caller.workspaceId);
  StoreOpsDirectory directory(tx, caller.workspaceId);
  json::value document = validateOps(kind, in.id, in.data, directory);
  if (opsRecordClashes(tx, caller.workspaceId, kind, in.id, document)) {
    throw ApiError(409, kMsgClash);
  }

  Time now = clock_.now();
  OpsRecord saved;
  if (in.id.empty()) {
    saved = insertOpsRecord(tx, caller.workspaceId, kind, std::move(document), now);
  } else {
    auto revision =
        updateOpsRecord(tx, caller.workspaceId, kind, in.id, in.revision, document, now);
    if (!revision) throw ApiError(409, kMsgStale);
    saved = {.id = in.id,
             .kind = kind,
             .revision = *revision,
             .data = std::move(document),
             .updated_at = now};
  }
  AuditLog::record(tx, caller.workspaceId, caller.userId, kind + ".saved", saved.id);
  tx.commit();
  respond(res, 200, saved);
}

}  // namespace ravenly
