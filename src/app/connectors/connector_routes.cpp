// Credentials arrive here in the clear only in a PUT body; they are sealed
// before anything is stored, and no answer, log line or audit row carries
// them.
#include "app/connectors/connector_routes.h"

#include <boost/describe.hpp>

#include "app/connectors/connector_store.h"
#include "app/connectors/connector_url.h"
#include "core/text.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::size_t kMaxUsernameChars = 200;
constexpr std::size_t kMaxErrorChars = 500;

constexpr const char* kMsgAuthMode = "Режим авторизации: none, bearer или basic";
constexpr const char* kMsgUsernameRequired = "Для Basic auth укажите username";
constexpr const char* kMsgTokenRequired = "Укажите Bearer token";
constexpr const char* kMsgPasswordRequired = "Укажите пароль Basic auth";
constexpr const char* kMsgTokenCharacters = "Bearer token содержит недопустимые символы";

struct PutConnectorRequest {
  std::string api_url;
  std::string auth_mode;
  std::string username;
  std::string token;
  std::string password;
  bool clear_credentials = false;
};
BOOST_DESCRIBE_STRUCT(PutConnectorRequest, (),
                      (api_url, auth_mode, username, token, password, clear_credentials))

// The token goes into a request header as it is: a control character there
// could end the header and start another.
bool validHeaderText(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The stored document as the `connector` column holds it.
json::value storedDocument(const AlertmanagerStoredConnector& stored) {
  return json::encode(stored);
}

}  // namespace

void ConnectorRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/sources/{id}/alertmanager", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               getAlertmanagerConnector(req, res, caller);
             });
  routes.add("PUT /v1/sources/{id}/alertmanager", Access::Admin,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               putAlertmanagerConnector(req, res, caller);
             });
  // Waits on the Alertmanager: on the network pool, so that a slow one
  // cannot hold the threads that serve the database.
  routes.add(
      "POST /v1/sources/{id}/alertmanager/test", Access::Admin,
      [this](http::Request& req, http::Response& res, const Caller& caller) {
        testAlertmanagerConnector(req, res, caller);
      },
      http::RouteOptions{.run = http::Execution::Network});
}

void ConnectorRoutes::getAlertmanagerConnector(http::Request& req, http::Response& res,
                                               const Caller& caller) {
  db::Autocommit db(pool_, req.ctx);
  respond(res, 200, connectors_.load(db, req.param("id"), caller.workspaceId).info);
}

void ConnectorRoutes::putAlertmanagerConnector(http::Request& req, http::Response& res,
                                               const Caller& caller) {
  PutConnectorRequest in;
  decode(req, in);
  std::string sourceId(req.param("id"));

  std::string url;
  try {
    url = normalizeAlertmanagerURL(in.api_url, config_.cloud);
  } catch (const ConnectorURLError& e) {
    throw ApiError(400, e.what());
  }
  std::string mode = toLowerASCII(trimSpace(in.auth_mode));
  if (mode.empty()) mode = "none";
  if (mode != "none" && mode != "bearer" && mode != "basic") throw ApiError(400, kMsgAuthMode);
  std::string username = clean(in.username, kMaxUsernameChars);
  if (mode == "basic" && username.empty()) throw ApiError(400, kMsgUsernameRequired);
  if (mode == "bearer" && !validHeaderText(in.token)) throw ApiError(400, kMsgTokenCharacters);

  db::Tx tx(pool_, req.ctx);
  // The current blob is kept or replaced as it is, never opened: new
  // credentials can be entered even when the old ones no longer open
  // (after a change of the integration key).
  AlertmanagerRuntimeConnector current =
      connectors_.inspect(tx, sourceId, caller.workspaceId, true);

  AlertmanagerStoredConnector stored{
      .api_url = url, .auth_mode = mode, .username = mode == "basic" ? username : ""};
  // Credentials stay only where they were entered: a new path on the same
  // origin keeps them, another scheme, host or port needs them again (they
  // would not open there anyway).
  const std::string origin = connectorOrigin(url);
  bool keepable = !in.clear_credentials && current.info.auth_mode == mode &&
                  !current.secret.empty() && connectorOrigin(current.stored.api_url) == origin;
  std::string secret;
  try {
    if (mode == "bearer") {
      if (!in.token.empty()) {
        secret = connectors_.cipher().encrypt(sourceId, origin, {.token = in.token});
      } else if (keepable) {
        secret = current.secret;
      } else {
        throw ApiError(400, kMsgTokenRequired);
      }
    } else if (mode == "basic") {
      if (!in.password.empty()) {
        secret = connectors_.cipher().encrypt(sourceId, origin, {.password = in.password});
      } else if (keepable) {
        secret = current.secret;
      } else {
        throw ApiError(400, kMsgPasswordRequired);
      }
    }
  } catch (const CredentialError& e) {
    throw ApiError(400, e.what());
  }

  ConnectorStore::save(tx, sourceId, caller.workspaceId, storedDocument(stored), secret);
  AuditLog::record(tx, caller.workspaceId, caller.userId, "source.alertmanager_configured",
                   sourceId);
  tx.commit();

  db::Autocommit db(pool_, req.ctx);
  respond(res, 200, connectors_.inspect(db, sourceId, caller.workspaceId, false).info);
}

void ConnectorRoutes::testAlertmanagerConnector(http::Request& req, http::Response& res,
                                                const Caller& caller) {
  std::string sourceId(req.param("id"));
  db::Autocommit db(pool_, req.ctx);
  AlertmanagerRuntimeConnector connector = connectors_.load(db, sourceId, caller.workspaceId);

  std::string version;
  std::optional<std::string> failure;
  try {
    version = connectors_.api().version(req.ctx, connector);
  } catch (const AlertmanagerError& e) {
    failure = clean(e.what(), kMaxErrorChars);
  }

  // The outcome is kept on the connector, for the console to show later.
  AlertmanagerStoredConnector& stored = connector.stored;
  if (failure) {
    stored.verified_at.reset();
    stored.last_error = *failure;
  } else {
    stored.verified_at = clock_.now();
    stored.last_error.clear();
  }
  ConnectorStore::saveConnector(db, sourceId, caller.workspaceId, storedDocument(stored));

  if (failure) throw ApiError(502, *failure);
  audit_.recordCommitted(req.ctx, caller, "source.alertmanager_tested", sourceId);
  respondJSON(res, 200, json::object{{"ok", true}, {"version", version}});
}

}  // namespace ravenly
