#pragma once
// The connectors of the installation: the default Alertmanager URL, the
// integration key that seals credentials, the one shared Alertmanager
// client, and the loading of a source's connector for use.
#include <string>
#include <string_view>

#include "app/connectors/alertmanager_api.h"
#include "app/connectors/alertmanager_connector.h"
#include "app/connectors/connector_credentials.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "http/client.h"

namespace ravenly {

inline constexpr const char* kMsgNotAlertmanager = "Источник не является Alertmanager";

// Credentials that cannot be opened (no key, another key, damaged bytes)
// are a conflict between the stored connector and the installation's key:
// the request cannot be served until the key is restored or the
// credentials are entered again.
inline constexpr int kCredentialErrorStatus = 409;

class AlertmanagerConnectors {
 public:
  // `defaultURL`: the normalised RAVENLY_ALERTMANAGER_URL (may be empty);
  // `integrationKey`: its 32 decoded bytes, or empty; `hosted`: the
  // connectors belong to tenants (see AlertmanagerAPI).
  AlertmanagerConnectors(std::string defaultURL, std::string integrationKey, http::Client& client,
                         bool hosted = false)
      : defaultURL_(std::move(defaultURL)),
        cipher_(std::move(integrationKey)),
        api_(client, hosted) {}

  // The connector of the live source `sourceId` of the workspace, its
  // credentials opened when they will be used (the connector is enabled and
  // authenticates). Throws ApiError 404 "Не найдено" (no such live source),
  // 400 kMsgNotAlertmanager (another kind), kCredentialErrorStatus with the
  // cipher's message; std::runtime_error for a stored document of the
  // wrong shape.
  AlertmanagerRuntimeConnector load(db::Executor& db, std::string_view sourceId,
                                    std::string_view workspaceId) const;

  // The same without opening anything; with `forUpdate` the source row
  // stays locked in the caller's transaction.
  AlertmanagerRuntimeConnector inspect(db::Executor& db, std::string_view sourceId,
                                       std::string_view workspaceId, bool forUpdate) const;

  // Seals every blob of the first format (bound to its source alone) again
  // for the origin of its source's URL, in one transaction; run at start.
  // A blob that does not open (no key, another key, damaged bytes) is left
  // as it is and logged: it could not be used before either. Returns how
  // many were sealed again.
  int resealSourceBound(db::Pool& pool, const Context& ctx) const;

  const std::string& defaultURL() const { return defaultURL_; }
  const CredentialCipher& cipher() const { return cipher_; }
  const AlertmanagerAPI& api() const { return api_; }

 private:
  std::string defaultURL_;
  CredentialCipher cipher_;
  AlertmanagerAPI api_;
};

}  // namespace ravenly
