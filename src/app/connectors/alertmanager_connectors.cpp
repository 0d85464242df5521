#include "app/connectors/alertmanager_connectors.h"

#include "app/api/errors.h"
#include "app/connectors/connector_store.h"

namespace ravenly {

AlertmanagerRuntimeConnector AlertmanagerConnectors::inspect(db::Executor& db,
                                                             std::string_view sourceId,
                                                             std::string_view workspaceId,
                                                             bool forUpdate) const {
  auto row = ConnectorStore::find(db, sourceId, workspaceId, forUpdate);
  if (!row) throw ApiError(404, kMsgNotFound);
  if (row->kind != "alertmanager") throw ApiError(400, kMsgNotAlertmanager);
  AlertmanagerRuntimeConnector connector;
  connector.sourceId = std::string(sourceId);
  connector.stored = decodeStoredConnector(row->connector);
  connector.secret = std::move(row->secret);
  connector.info =
      alertmanagerConnectorInfo(connector.stored, !connector.secret.empty(), defaultURL_);
  return connector;
}

AlertmanagerRuntimeConnector AlertmanagerConnectors::load(db::Executor& db,
                                                          std::string_view sourceId,
                                                          std::string_view workspaceId) const {
  AlertmanagerRuntimeConnector connector = inspect(db, sourceId, workspaceId, false);
  // A connector that is off, or that does not authenticate, never needs its
  // credentials, and keeps working whatever became of the key.
  if (connector.info.enabled && connector.info.auth_mode != "none") {
    try {
      connector.credentials = cipher_.decrypt(sourceId, connector.secret);
    } catch (const CredentialError& e) {
      throw ApiError(kCredentialErrorStatus, e.what());
    }
  }
  return connector;
}

}  // namespace ravenly
