#pragma once
// The calls this server makes to an Alertmanager's API v2 through a source's
// connector: its status, the alerts that match a set of matchers, and the
// creation, lookup and expiry of silences. Every call is bounded by the
// client's limits and the caller's Context; every failure is an
// AlertmanagerError whose text may be shown (after clean) to the user.
#include <boost/describe.hpp>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts/alert.h"
#include "app/connectors/alertmanager_connector.h"
#include "core/context.h"
#include "core/json.h"
#include "http/client.h"

namespace ravenly {

inline constexpr const char* kMsgConnectorNotConfigured =
    "для источника не настроен Alertmanager API";
inline constexpr const char* kMsgBearerMissing = "Bearer token не настроен";
inline constexpr const char* kMsgBasicMissing = "Basic auth credentials не настроены";
inline constexpr const char* kMsgUnknownAuthMode = "неизвестный режим авторизации Alertmanager";
inline constexpr const char* kMsgUnreachable = "Alertmanager недоступен: ";
// What a hosted tenant is told after kMsgUnreachable for any failure to
// connect or to get an answer: the socket's or TLS's own words would tell a
// closed port from a filtered one, a port scan's answer.
inline constexpr const char* kMsgNoConnection = "нет соединения или ответа";
inline constexpr const char* kMsgBadAnswer = "некорректный ответ Alertmanager: ";
inline constexpr const char* kMsgNoSilenceID = "Alertmanager не вернул silenceID";
inline constexpr const char* kMsgNoSafeLabels =
    "У алерта нет безопасного набора Prometheus labels для silence";

// The most of an answer that is read; a longer one is cut there.
inline constexpr std::size_t kMaxAlertmanagerAnswer = 2 * 1024 * 1024;

// A call that failed: the connector cannot be used, there was no answer, or
// the answer was not what was asked for.
struct AlertmanagerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An answer outside 200-299 (a redirect included: they are never followed).
struct AlertmanagerHTTPError : AlertmanagerError {
  // `body` is cleaned to 300 characters here.
  AlertmanagerHTTPError(int status, std::string_view body);
  int status;
  std::string body;
};

struct AlertmanagerAlertStatus {
  std::string state;
  std::vector<std::string> silencedBy;
};
BOOST_DESCRIBE_STRUCT(AlertmanagerAlertStatus, (), (state, silencedBy))

// One alert as the Alertmanager lists it.
struct AlertmanagerAlert {
  std::map<std::string, std::string> labels;
  AlertmanagerAlertStatus status;
};
BOOST_DESCRIBE_STRUCT(AlertmanagerAlert, (), (labels, status))

// The body of a silence creation; times in RFC 3339.
struct AlertmanagerSilenceRequest {
  std::vector<AlertmanagerMatcher> matchers;
  std::string startsAt;
  std::string endsAt;
  std::string createdBy;
  std::string comment;
};
BOOST_DESCRIBE_STRUCT(AlertmanagerSilenceRequest, (),
                      (matchers, startsAt, endsAt, createdBy, comment))

// One equality matcher per label whose name is a valid Prometheus label
// name, sorted by name. Throws ApiError 400 (kMsgNoSafeLabels) when none
// remains or every remaining value is empty: such a silence would match
// far more than this alert.
std::vector<AlertmanagerMatcher> exactAlertmanagerMatchers(
    const std::map<std::string, std::string>& labels);

// The query of an alert listing: active, silenced, inhibited and
// unprocessed alerts, and one `filter` per matcher (name="value", the value
// quoted with backslash escapes), keys sorted, URL-encoded.
std::string alertmanagerFilters(const std::vector<AlertmanagerMatcher>& matchers);

class AlertmanagerAPI {
 public:
  // `hosted`: the connectors belong to tenants; a failure to connect is
  // logged and answered without its details.
  explicit AlertmanagerAPI(http::Client& client, bool hosted = false)
      : client_(client), hosted_(hosted) {}

  // Sends `method` to the connector's base URL followed by `path` (with its
  // own query), authenticated as the connector's mode says, with `body` as
  // JSON when given. Returns the answer's JSON (null for a blank answer).
  // Throws AlertmanagerError, or AlertmanagerHTTPError for a status outside
  // 200-299.
  json::value request(const Context& ctx, std::string_view method, std::string_view path,
                      const AlertmanagerRuntimeConnector& connector,
                      const json::value* body = nullptr) const;

  // GET /api/v2/status: the version the Alertmanager reports (cleaned).
  std::string version(const Context& ctx, const AlertmanagerRuntimeConnector& connector) const;

  std::vector<AlertmanagerAlert> listAlerts(const Context& ctx,
                                            const AlertmanagerRuntimeConnector& connector,
                                            const std::vector<AlertmanagerMatcher>& matchers) const;

  // POST /api/v2/silences: the new silence's id.
  std::string postSilence(const Context& ctx, const AlertmanagerRuntimeConnector& connector,
                          const AlertmanagerSilenceRequest& silence) const;

  // Ends the silence. A silence the Alertmanager no longer knows, or one
  // that has already expired there, counts as ended.
  void deleteSilence(const Context& ctx, const AlertmanagerRuntimeConnector& connector,
                     std::string_view silenceId) const;

  // The silence's state ("active", "pending", "expired"); "expired" when the
  // Alertmanager no longer knows it.
  std::string silenceState(const Context& ctx, const AlertmanagerRuntimeConnector& connector,
                           std::string_view silenceId) const;

 private:
  http::Client& client_;
  bool hosted_;
};

}  // namespace ravenly
