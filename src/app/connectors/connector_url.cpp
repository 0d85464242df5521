#include "app/connectors/connector_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.h"

namespace ravenly {

std::string normalizeAlertmanagerURL(std::string_view text, bool hosted) {
  auto parsed = boost::urls::parse_uri(trimSpace(text));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    throw ConnectorURLError(kMsgURLIncomplete);
  }
  boost::urls::url url(*parsed);
  // The scheme is compared (and written) in lower case, as HTTP treats it.
  std::string scheme = toLowerASCII(url.scheme());
  if (scheme != "http" && scheme != "https") throw ConnectorURLError(kMsgURLScheme);
  if (hosted && scheme != "https") throw ConnectorURLError(kMsgURLHostedHTTPS);
  url.set_scheme(scheme);
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) {
    throw ConnectorURLError(kMsgURLExtras);
  }

  std::string_view path = url.encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The API paths are appended to the base; a base that already holds one
  // would address the wrong thing.
  if (path.find("/api/v2") != std::string_view::npos) throw ConnectorURLError(kMsgURLAPIPath);
  url.set_encoded_path(std::string(path));
  return std::string(url.buffer());
}

std::string connectorOrigin(std::string_view text) {
  auto parsed = boost::urls::parse_uri(trimSpace(text));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "";
  std::string scheme = toLowerASCII(parsed->scheme());
  std::string port(parsed->port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // An IPv6 host keeps its brackets.
  return scheme + "://" + toLowerASCII(parsed->encoded_host()) + ":" + port;
}

}  // namespace ravenly
