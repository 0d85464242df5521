// The public view of a source's Alertmanager connector.
#include "app/connectors/alertmanager_connector.h"

#include <stdexcept>

#include "core/json.h"
#include "core/text.h"

namespace ravenly {

// Turns the connector column of a source row into the view the API shows. The JSON is first
// decoded into a struct, which refuses a document of the wrong shape; the effective URL, mode and
// flags are then worked out from that struct and the default URL.
AlertmanagerStoredConnector decodeStoredConnector(const boost::json::value& column) {
  AlertmanagerStoredConnector stored;
  if (!column.is_null() && !column.is_object()) {
    throw std::runtime_error("stored Alertmanager connector is not a JSON object");
  }
  if (!json::decodeInto(column, stored)) {
    throw std::runtime_error("stored Alertmanager connector has a value of the wrong type");
  }
  return stored;
}

AlertmanagerConnector alertmanagerConnectorInfo(const AlertmanagerStoredConnector& stored,
                                                bool hasCredentials, std::string_view defaultURL) {
  // A blank default is no default: it must never show up as a usable URL.
  defaultURL = trimSpace(defaultURL);
  AlertmanagerConnector info;
  // Set first because the next two fields depend on it. With no stored URL, a default present and
  // disabled true, it stays false, so api_url remains empty.
  info.using_default = stored.api_url.empty() && !defaultURL.empty() && !stored.disabled;
  info.api_url = info.using_default ? std::string(defaultURL) : stored.api_url;
  // A stored "basic" turns into "none" when the default URL is in use, and load then skips
  // decryption.
  info.auth_mode =
      stored.auth_mode.empty() || info.using_default ? std::string("none") : stored.auth_mode;
  info.username = stored.username;
  info.enabled = !info.api_url.empty() && !stored.disabled;
  info.configured = info.enabled;
  info.has_credentials = hasCredentials;
  info.verified_at = stored.verified_at;
  info.last_error = stored.last_error;
  return info;
}

AlertmanagerConnector publicAlertmanagerConnectorData(std::string_view defaultURL,
                                                      const boost::json::value& connector,
                                                      bool hasCredentials) {
  return alertmanagerConnectorInfo(decodeStoredConnector(connector), hasCredentials, defaultURL);
}

}  // namespace ravenly
