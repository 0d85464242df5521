#pragma once
// The way back to an Alertmanager source: its connector as stored on the
// source row and the public view of it that any signed-in user may read.
// The view never holds credentials and building it decrypts nothing.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/connectors/connector_credentials.h"
#include "core/time.h"

namespace ravenly {

// What the API shows of a source's connector.
struct AlertmanagerConnector {
  std::string api_url;    // effective base URL: the default one when using_default
  std::string auth_mode;  // effective mode: "none", "bearer" or "basic"
  std::string username;
  bool enabled = false;
  bool configured = false;  // always equal to enabled; the console reads either
  bool using_default = false;
  bool has_credentials = false;
  std::optional<Time> verified_at;
  std::string last_error;

  bool omitField(std::string_view field) const {
    return (field == "username" && username.empty()) ||
           (field == "using_default" && !using_default) ||
           (field == "verified_at" && !verified_at) ||
           (field == "last_error" && last_error.empty());
  }
};
BOOST_DESCRIBE_STRUCT(AlertmanagerConnector, (),
                      (api_url, auth_mode, username, enabled, configured, using_default,
                       has_credentials, verified_at, last_error))

// The `connector` column of a source. Every key is left out when empty, so
// an untouched source keeps the column's default {}.
struct AlertmanagerStoredConnector {
  std::string api_url;  // "" falls back to the installation's default URL
  std::string auth_mode;
  std::string username;
  bool disabled = false;  // nothing here sets it, but a stored true is honoured
  std::optional<Time> verified_at;
  std::string last_error;

  bool omitField(std::string_view field) const {
    return (field == "api_url" && api_url.empty()) || (field == "auth_mode" && auth_mode.empty()) ||
           (field == "username" && username.empty()) || (field == "disabled" && !disabled) ||
           (field == "verified_at" && !verified_at) ||
           (field == "last_error" && last_error.empty());
  }
};
BOOST_DESCRIBE_STRUCT(AlertmanagerStoredConnector, (),
                      (api_url, auth_mode, username, disabled, verified_at, last_error))

// A connector ready for use, built per use from the source row: the public
// view (effective URL and mode), the stored document, the opened
// credentials (only when they are needed) and the sealed blob as stored.
struct AlertmanagerRuntimeConnector {
  std::string sourceId;
  AlertmanagerConnector info;
  AlertmanagerStoredConnector stored;
  AlertmanagerCredentials credentials;
  std::string secret;
};

// Reads the `connector` column. Throws std::runtime_error when the document
// is not an object of the stored shape.
AlertmanagerStoredConnector decodeStoredConnector(const boost::json::value& column);

// The effective connector: the source's own URL, or `defaultURL` when the
// source has none and is not disabled; a default URL is always used without
// authentication.
AlertmanagerConnector alertmanagerConnectorInfo(const AlertmanagerStoredConnector& stored,
                                                bool hasCredentials, std::string_view defaultURL);

// The public view from the raw columns of a source row: the stored connector
// document and whether its credential blob is non-empty. Throws as
// decodeStoredConnector.
AlertmanagerConnector publicAlertmanagerConnectorData(std::string_view defaultURL,
                                                      const boost::json::value& connector,
                                                      bool hasCredentials);

}  // namespace ravenly
