#pragma once
// Sources: a workspace's monitoring integrations, each a typed intake
// endpoint guarded by a secret token that is shown once and stored only as
// its digest and an 8-character hint.
#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/connectors/alertmanager_connector.h"
#include "core/time.h"

namespace ravenly {

// A source as the API shows it.
struct Source {
  std::string id;
  std::string workspace_id;
  std::string name;  // also the actor of the timeline entries its events write
  std::string kind;
  std::string token_hint;  // last 8 characters of the current token
  bool revoked = false;
  std::optional<Time> last_seen{};
  // Only in the list, only for live Alertmanager sources.
  std::optional<AlertmanagerConnector> alertmanager{};

  bool omitField(std::string_view field) const { return field == "alertmanager" && !alertmanager; }
};
BOOST_DESCRIBE_STRUCT(Source, (),
                      (id, workspace_id, name, kind, token_hint, revoked, last_seen, alertmanager))

// The kinds a source may have; the kind picks the intake format and never
// changes. Case-sensitive.
inline constexpr std::array<std::string_view, 5> kSourceKinds = {"generic", "alertmanager",
                                                                 "grafana", "sentry", "zabbix"};
constexpr bool knownSourceKind(std::string_view kind) {
  for (auto known : kSourceKinds) {
    if (kind == known) return true;
  }
  return false;
}

// The address a sender posts to: `publicBase` (PUBLIC_URL without trailing
// "/"), "/v1/integrations/", the kind, "/" and the token.
std::string intakeURL(std::string_view publicBase, std::string_view kind, std::string_view token);

}  // namespace ravenly
