/*
 * Loads a source's connector for use and moves older credential blobs to the current format. The
 * load path reads the row through inspect, without a lock, and adds opened credentials when they
 * are needed. Sealing again and loading both derive the origin from the stored URL; if the two
 * differed, a blob sealed here would not open there.
 */
#include "app/connectors/alertmanager_connectors.h"

#include "app/api/errors.h"
#include "app/connectors/connector_store.h"
#include "app/connectors/connector_url.h"
#include "core/log.h"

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
  // This leaves row->secret moved from, so the credentials flag below is taken from
  // connector.secret.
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
    // A mode other than "none" means the default URL is not in use, so stored.api_url is the
    // effective URL here. An empty secret gives empty credentials, not an error.
    try {
      connector.credentials =
          cipher_.decrypt(sourceId, connectorOrigin(connector.stored.api_url), connector.secret);
    } catch (const CredentialError& e) {
      throw ApiError(kCredentialErrorStatus, e.what());
    }
  }
  return connector;
}

int AlertmanagerConnectors::resealSourceBound(db::Pool& pool, const Context& ctx) const {
  if (!cipher_.hasKey()) return 0;  // nothing could be opened
  db::Tx tx(pool, ctx);
  int resealed = 0;
  for (const SourceBoundSecret& row : ConnectorStore::lockSourceBoundSecrets(tx)) {
    // The try sits inside the loop so that one unreadable row is logged and skipped: of three rows
    // with one damaged blob, two are sealed again and counted.
    try {
      AlertmanagerStoredConnector stored = decodeStoredConnector(row.connector);
      AlertmanagerCredentials credentials = cipher_.decryptSourceBound(row.sourceId, row.secret);
      ConnectorStore::saveSecret(
          tx, row.sourceId,
          cipher_.encrypt(row.sourceId, connectorOrigin(stored.api_url), credentials));
      ++resealed;
    } catch (const std::exception& e) {
      log::warn("connector credentials not sealed again",
                {{"source", row.sourceId}, {"error", e.what()}});
    }
  }
  tx.commit();
  if (resealed > 0) log::info("connector credentials sealed again", {{"sources", resealed}});
  return resealed;
}

}  // namespace ravenly
