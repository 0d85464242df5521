// Sources and their intake tokens: the list, creation, rotation and
// revocation. The plain token leaves this file only in the answer to the
// administrator who created or rotated it.
#include "app/sources.h"

#include <algorithm>

#include "app/app.h"
#include "app/auth.h"
#include "app/frame.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/pool.h"

namespace ravenly {
namespace {

constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kTokenHintChars = 8;

constexpr const char* kMsgUnknownKind = "Неизвестный тип интеграции";
constexpr const char* kMsgNameRequired = "Укажите название";

// The credential blob itself stays in the database: the list only needs to
// know whether there is one.
constexpr std::string_view kListSources = R"sql(
SELECT id, workspace_id, name, kind, token_hint, revoked, last_seen,
       connector, octet_length(connector_secret) > 0
  FROM sources WHERE workspace_id = $1 ORDER BY created_at, id)sql";

constexpr std::string_view kInsertSource = R"sql(
INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint)
VALUES ($1, $2, $3, $4, $5, $6))sql";

// One statement, so the old token is dead the moment the new one exists.
constexpr std::string_view kRotateSource = R"sql(
UPDATE sources SET token_hash = $3, token_hint = $4, revoked = false
 WHERE id = $1 AND workspace_id = $2
RETURNING kind)sql";

constexpr std::string_view kRevokeSource =
    "UPDATE sources SET revoked = true WHERE id = $1 AND workspace_id = $2";

struct CreateSourceRequest {
  std::string name;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(CreateSourceRequest, (), (name, kind))

std::string tokenHint(std::string_view token) {
  return std::string(token.substr(token.size() - std::min(token.size(), kTokenHintChars)));
}

void sources(App& app, http::Request& req, http::Response& res) {
  User caller = auth(app, req);
  auto rows = app.DB->exec(req.ctx, kListSources, caller.workspace_id);
  json::array out;
  out.reserve(rows.rows());
  for (int i = 0; i < rows.rows(); ++i) {
    Source source{.id = rows.text(i, 0),
                  .workspace_id = rows.text(i, 1),
                  .name = rows.text(i, 2),
                  .kind = rows.text(i, 3),
                  .token_hint = rows.text(i, 4),
                  .revoked = rows.boolean(i, 5),
                  .last_seen = rows.optTime(i, 6)};
    if (source.kind == "alertmanager" && !source.revoked) {
      source.alertmanager = publicAlertmanagerConnectorData(app.config.AlertmanagerURL,
                                                            rows.json(i, 7), rows.boolean(i, 8));
    }
    out.push_back(json::encode(source));
  }
  respondJSON(res, 200, out);
}

void createSource(App& app, http::Request& req, http::Response& res) {
  User caller = admin(app, req);
  CreateSourceRequest in;
  decode(req, in);
  if (!knownSourceKind(in.kind)) throw apiError(400, kMsgUnknownKind);
  // clean trims Unicode white space, so a name of spaces alone is empty here.
  std::string name = clean(in.name, kMaxNameChars);
  if (name.empty()) throw apiError(400, kMsgNameRequired);

  std::string token = newID("src_");
  Source source{.id = newID("srcid_"),
                .workspace_id = caller.workspace_id,
                .name = std::move(name),
                .kind = in.kind,
                .token_hint = tokenHint(token)};
  app.DB->exec(req.ctx, kInsertSource, source.id, source.workspace_id, source.name, source.kind,
               hash(token), source.token_hint);
  recordAudit(app, req, "source.created", source.id, caller);
  respondJSON(res, 201,
              json::object{{"source", json::encode(source)},
                           {"token", token},
                           {"url", intakeURL(app, source.kind, token)}});
}

void rotateSource(App& app, http::Request& req, http::Response& res) {
  User caller = admin(app, req);
  std::string id(req.param("id"));
  std::string token = newID("src_");
  auto rows =
      app.DB->exec(req.ctx, kRotateSource, id, caller.workspace_id, hash(token), tokenHint(token));
  if (rows.empty()) throw apiError(404, kMsgNotFound);
  std::string kind = rows.text(0, 0);
  recordAudit(app, req, "source.rotated", id, caller);
  respondJSON(res, 200, json::object{{"token", token}, {"url", intakeURL(app, kind, token)}});
}

void revokeSource(App& app, http::Request& req, http::Response& res) {
  User caller = admin(app, req);
  std::string id(req.param("id"));
  if (app.DB->exec(req.ctx, kRevokeSource, id, caller.workspace_id).affected() == 0) {
    throw apiError(404, kMsgNotFound);
  }
  recordAudit(app, req, "source.revoked", id, caller);
  respondJSON(res, 200, json::object{{"ok", true}});
}

}  // namespace

bool knownSourceKind(std::string_view kind) {
  return std::find(kSourceKinds.begin(), kSourceKinds.end(), kind) != kSourceKinds.end();
}

std::string intakeURL(const App& app, std::string_view kind, std::string_view token) {
  // Without its trailing "/" the base cannot produce "//v1/...", a path the
  // router answers with a redirect that senders turn into a GET.
  std::string url(publicBase(app));
  url += "/v1/integrations/";
  url += kind;
  url += '/';
  url += token;
  return url;
}

void registerSourceRoutes(App& app) {
  app.mux.add("GET /v1/sources", handle(app, sources));
  app.mux.add("POST /v1/sources", handle(app, createSource));
  app.mux.add("POST /v1/sources/{id}/rotate", handle(app, rotateSource));
  app.mux.add("DELETE /v1/sources/{id}", handle(app, revokeSource));
}

}  // namespace ravenly
