#pragma once
// The base URL of an Alertmanager's API, as an administrator or the
// installation's environment gives it: checked and brought into one form,
// so that "/api/v2/..." paths can simply be appended to it.
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravenly {

// A refused URL; the text is the message shown to the administrator.
struct ConnectorURLError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kMsgURLIncomplete = "укажите полный URL Alertmanager";
inline constexpr const char* kMsgURLScheme = "поддерживаются только http и https";
inline constexpr const char* kMsgURLHostedHTTPS = "в Cloud разрешён только HTTPS";
inline constexpr const char* kMsgURLExtras =
    "URL не должен содержать credentials, query или fragment";
inline constexpr const char* kMsgURLAPIPath = "укажите базовый URL без /api/v2";

// Trims the text and checks it, in this order: an absolute URL with a host;
// scheme http or https; https only in hosted mode (`hosted`); no user
// information, query or fragment; no "/api/v2" anywhere in the path. The
// result is the URL with its scheme in lower case and every trailing "/"
// of the path removed. Throws ConnectorURLError with the first failed
// check's message.
std::string normalizeAlertmanagerURL(std::string_view text, bool hosted);

// The origin of a base URL as credentials are bound to it: the scheme and
// host in lower case and the port, the scheme's default one when the URL
// names none ("https://am.internal:443"). "" for a URL without a host.
std::string connectorOrigin(std::string_view url);

}  // namespace ravenly
