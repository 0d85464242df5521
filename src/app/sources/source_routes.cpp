// The plain token leaves this file only in the answer to the administrator
// who created or rotated it.
#include "app/sources/source_routes.h"

#include <boost/describe.hpp>

#include "app/sources/source_store.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::size_t kMaxNameChars = 120;

constexpr const char* kMsgUnknownKind = "Неизвестный тип интеграции";
constexpr const char* kMsgNameRequired = "Укажите название";

struct CreateSourceRequest {
  std::string name;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(CreateSourceRequest, (), (name, kind))

}  // namespace

// Access is declared per route: the list is open to signed-in callers, the three changing routes
// ask for an administrator. Each query is bound to the caller's workspace, so an id from another
// workspace gives the same 404 as an unknown one.
void SourceRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/sources", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               db::Autocommit db(pool_, req.ctx);
               respond(res, 200,
                       SourceStore::list(db, caller.workspaceId, config_.alertmanagerURL));
             });
  routes.add("POST /v1/sources", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               createSource(req, res, caller);
             });
  routes.add(
      "POST /v1/sources/{id}/rotate", Access::Admin,
      [this](http::Request& req, http::Response& res, const Caller& caller) {
        std::string id(req.param("id"));
        // The store is handed only the digest and the hint of this token. Once the answer is lost
        // the token cannot be read back, only replaced by another rotation.
        std::string token = newID("src_");
        db::Autocommit db(pool_, req.ctx);
        // The intake URL contains the source's kind, which the request does not carry, so the
        // update hands it back from the row.
        auto kind = SourceStore::rotate(db, id, caller.workspaceId, hash(token), tokenHint(token));
        if (!kind) throw ApiError(404, kMsgNotFound);
        audit_.recordCommitted(req.ctx, caller, "source.rotated", id);
        respondJSON(res, 200,
                    json::object{{"token", token},
                                 {"url", intakeURL(ravenly::publicBase(config_), *kind, token)}});
      });
  routes.add("DELETE /v1/sources/{id}", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               std::string id(req.param("id"));
               db::Autocommit db(pool_, req.ctx);
               // Revoking a source that is already revoked still matches its row, so a repeated
               // DELETE answers ok and records another audit entry.
               if (!SourceStore::revoke(db, id, caller.workspaceId)) {
                 throw ApiError(404, kMsgNotFound);
               }
               audit_.recordCommitted(req.ctx, caller, "source.revoked", id);
               respondJSON(res, 200, json::object{{"ok", true}});
             });
}

void SourceRoutes::createSource(http::Request& req, http::Response& res, const Caller& caller) {
  CreateSourceRequest in;
  decode(req, in);
  // Case-sensitive, as the kind becomes a path segment of the intake URL: "grafana" passes,
  // "Grafana" is refused.
  if (!knownSourceKind(in.kind)) throw ApiError(400, kMsgUnknownKind);
  // clean trims Unicode white space, so a name of spaces alone is empty here.
  std::string name = clean(in.name, kMaxNameChars);
  if (name.empty()) throw ApiError(400, kMsgNameRequired);

  std::string token = newID("src_");
  // `alertmanager` stays unset here even for a source of that kind; only the list fills it in.
  Source source{.id = newID("srcid_"),
                .workspace_id = caller.workspaceId,
                .name = std::move(name),
                .kind = in.kind,
                .token_hint = tokenHint(token)};
  db::Autocommit db(pool_, req.ctx);
  SourceStore::insert(db, source, hash(token));
  audit_.recordCommitted(req.ctx, caller, "source.created", source.id);
  respondJSON(res, 201,
              json::object{{"source", json::encode(source)},
                           {"token", token},
                           {"url", intakeURL(ravenly::publicBase(config_), source.kind, token)}});
}

}  // namespace ravenly
