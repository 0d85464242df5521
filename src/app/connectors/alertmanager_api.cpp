/*
 * Calls an Alertmanager over HTTP and turns its JSON answers into checked values. Each method of
 * the API class goes through request, which builds the URL and credentials, sends, and sorts
 * failures into transport, status and parse errors; decodeAnswer then gives the JSON its type.
 * Matchers are built from an alert's labels first, and serve both the alert listing and a new
 * silence. deleteSilence relies on silenceState to tell a refusal that means "already ended" from
 * a real failure. Nothing is cached between calls.
 */
#include "app/connectors/alertmanager_api.h"

#include <re2/re2.h>

#include <cstdio>

#include "app/api/errors.h"
#include "app/connectors/connector_address.h"
#include "core/log.h"
#include "core/text.h"

namespace ravenly {
namespace {

constexpr std::size_t kMaxHTTPErrorBody = 300;
constexpr std::size_t kMaxVersionChars = 100;
// Ends in a slash because the escaped silence id is appended directly.
constexpr std::string_view kSilencePath = "/api/v2/silence/";

std::string httpErrorText(int status, std::string_view body) {
  std::string text = "Alertmanager вернул HTTP " + std::to_string(status);
  if (!body.empty()) text += ": " + std::string(body);
  return text;
}

// A label value as a double-quoted string with backslash escapes, as the
// Alertmanager's matcher syntax reads it.
std::string quote(std::string_view value) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative signed chars
  // they would satisfy c < 0x20 and be escaped.
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      // Without doubling, a value that ends in a backslash would escape the closing quote.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Room for four characters and the terminating zero: byte 27 becomes \x1b.
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

// Decodes an answer into `out`; the decoder's complaint is part of the error.
template <class T>
T decodeAnswer(const json::value& answer, std::string_view expected) {
  T out{};
  if (!json::decodeInto(answer, out)) {
    throw AlertmanagerError(std::string(kMsgBadAnswer) + "expected " + std::string(expected));
  }
  return out;
}

// Nested like the answer itself: {"versionInfo": {"version": "..."}}.
struct VersionInfo {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(VersionInfo, (), (version))

struct StatusAnswer {
  VersionInfo versionInfo;
};
BOOST_DESCRIBE_STRUCT(StatusAnswer, (), (versionInfo))

struct SilenceCreated {
  std::string silenceID;
};
BOOST_DESCRIBE_STRUCT(SilenceCreated, (), (silenceID))

struct SilenceStatus {
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SilenceStatus, (), (state))

struct SilenceAnswer {
  SilenceStatus status;
};
BOOST_DESCRIBE_STRUCT(SilenceAnswer, (), (status))

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

}  // namespace

// The base is built before the members, so the body is cleaned once for the message and once for
// the field. Inside the initialisers `body` and `status` mean the parameters, which hide the
// members of the same name.
AlertmanagerHTTPError::AlertmanagerHTTPError(int status, std::string_view body)
    : AlertmanagerError(httpErrorText(status, clean(body, kMaxHTTPErrorBody))),
      status(status),
      body(clean(body, kMaxHTTPErrorBody)) {}

std::vector<AlertmanagerMatcher> exactAlertmanagerMatchers(
    const std::map<std::string, std::string>& labels) {
  static const RE2 kLabelName("^[a-zA-Z_][a-zA-Z0-9_]*$");
  std::vector<AlertmanagerMatcher> matchers;
  bool anyValue = false;
  // std::map keeps the names sorted already.
  for (const auto& [name, value] : labels) {
    // A label such as "service.name" is dropped because of its dot; the remaining labels still
    // form the matcher set, which is then less narrow.
    if (!RE2::FullMatch(name, kLabelName)) continue;
    matchers.push_back(AlertmanagerMatcher{.name = name, .value = value, .isEqual = true});
    // An empty value still gets a matcher, but does not count as narrowing: in Alertmanager,
    // name="" also matches alerts that lack the label.
    anyValue = anyValue || !value.empty();
  }
  // Also covers an empty label map, since the flag can only be set after a matcher was added.
  if (!anyValue) throw ApiError(400, kMsgNoSafeLabels);
  return matchers;
}

std::string alertmanagerFilters(const std::vector<AlertmanagerMatcher>& matchers) {
  std::vector<std::pair<std::string, std::string>> query{{"active", "true"}};
  // A label host with the value a"b gives the filter host="a\"b" before URL encoding, so a quote
  // in the value cannot end the matcher early.
  for (const auto& m : matchers) query.emplace_back("filter", m.name + "=" + quote(m.value));
  query.emplace_back("inhibited", "true");
  query.emplace_back("silenced", "true");
  query.emplace_back("unprocessed", "true");
  return http::formEncode(query);
}

json::value AlertmanagerAPI::request(const Context& ctx, std::string_view method,
                                     std::string_view path,
                                     const AlertmanagerRuntimeConnector& connector,
                                     const json::value* body) const {
  const AlertmanagerConnector& info = connector.info;
  if (!info.enabled || info.api_url.empty()) throw AlertmanagerError(kMsgConnectorNotConfigured);

  // Trimming works on a view and leaves the connector as it is. A base ending in "/am//" and the
  // path "/api/v2/status" join as "/am/api/v2/status", so `path` must bring its own leading slash.
  std::string_view base = info.api_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::serialize(*body);
  }
  // Missing credentials or an unknown mode stop the call here, before anything is sent, so a
  // misconfigured source never goes out as an unauthenticated request.
  if (info.auth_mode == "bearer") {
    if (connector.credentials.token.empty()) throw AlertmanagerError(kMsgBearerMissing);
    req.headers.emplace_back("Authorization", "Bearer " + connector.credentials.token);
  } else if (info.auth_mode == "basic") {
    if (connector.stored.username.empty() || connector.credentials.password.empty()) {
      throw AlertmanagerError(kMsgBasicMissing);
    }
    req.basicAuth = {connector.stored.username, connector.credentials.password};
  } else if (info.auth_mode != "none") {
    throw AlertmanagerError(kMsgUnknownAuthMode);
  }
  req.maxBodyBytes = kMaxAlertmanagerAnswer;
  // Only a lookup may be repeated by the transport on its own: a withdrawal
  // or a creation is one attempt, and its failure is reported as such.
  req.repeatable = method == "GET";

  http::ClientResponse res;
  // An address refusal keeps its own text even for hosted tenants. For other transport failures
  // they get a general phrase, while the details go to the log with the source id.
  try {
    res = client_.send(ctx, req);
  } catch (const ConnectorAddressRefused& e) {
    throw AlertmanagerError(std::string(kMsgUnreachable) + e.what());
  } catch (const http::TransportError& e) {
    if (!hosted_) throw AlertmanagerError(std::string(kMsgUnreachable) + e.what());
    log::warn("alertmanager unreachable", {{"source", connector.sourceId}, {"error", e.what()}});
    throw AlertmanagerError(std::string(kMsgUnreachable) + kMsgNoConnection);
  }
  // The status is judged before the body, so an error answer is reported as an HTTP error even
  // when its body is blank, cut or not JSON.
  if (res.status < 200 || res.status > 299) throw AlertmanagerHTTPError(res.status, res.body);
  // Empty text is not valid JSON; without this, a successful delete with no body would be reported
  // as a bad answer.
  if (isBlank(res.body)) return nullptr;
  // Tested before parsing, so that an oversized answer is named as such and not as a syntax error
  // at the cut.
  if (res.truncated) throw AlertmanagerError(std::string(kMsgBadAnswer) + "answer over 2 MiB");
  try {
    return json::parse(res.body);
  } catch (const std::exception& e) {
    throw AlertmanagerError(std::string(kMsgBadAnswer) + e.what());
  }
}

std::string AlertmanagerAPI::version(const Context& ctx,
                                     const AlertmanagerRuntimeConnector& connector) const {
  auto answer =
      decodeAnswer<StatusAnswer>(request(ctx, "GET", "/api/v2/status", connector), "a status");
  return clean(answer.versionInfo.version, kMaxVersionChars);
}

std::vector<AlertmanagerAlert> AlertmanagerAPI::listAlerts(
    const Context& ctx, const AlertmanagerRuntimeConnector& connector,
    const std::vector<AlertmanagerMatcher>& matchers) const {
  json::value answer =
      request(ctx, "GET", "/api/v2/alerts?" + alertmanagerFilters(matchers), connector);
  // A blank answer is no list: nothing can be counted from it.
  if (!answer.is_array()) {
    throw AlertmanagerError(std::string(kMsgBadAnswer) + "expected an array of alerts");
  }
  return decodeAnswer<std::vector<AlertmanagerAlert>>(answer, "an array of alerts");
}

std::string AlertmanagerAPI::postSilence(const Context& ctx,
                                         const AlertmanagerRuntimeConnector& connector,
                                         const AlertmanagerSilenceRequest& silence) const {
  json::value body = json::encode(silence);
  auto created = decodeAnswer<SilenceCreated>(
      request(ctx, "POST", "/api/v2/silences", connector, &body), "an object with silenceID");
  // Tested apart from the id check below, so that an absent id gets its own message.
  if (created.silenceID.empty()) throw AlertmanagerError(kMsgNoSilenceID);
  // The id is stored and shown; anything that is no plain text id is not
  // what an Alertmanager answers.
  if (!isStorableText(created.silenceID) || created.silenceID.size() > 200) {
    throw AlertmanagerError(std::string(kMsgBadAnswer) + "silenceID is not an id");
  }
  return created.silenceID;
}

void AlertmanagerAPI::deleteSilence(const Context& ctx,
                                    const AlertmanagerRuntimeConnector& connector,
                                    std::string_view silenceId) const {
  // Escaping keeps an id that contains a slash within one path segment.
  std::string path = std::string(kSilencePath) + http::escapePathSegment(silenceId);
  try {
    request(ctx, "DELETE", path, connector);
  } catch (const AlertmanagerHTTPError& e) {
    if (e.status == 404) return;
    // Expiring a silence that has already expired is refused by the
    // Alertmanager (500 "already expired"), yet it is exactly the state this
    // call wants; anything else still active is a real failure.
    bool expired = false;
    try {
      // silenceState answers "expired" for a 404 too, so a silence that vanished between the two
      // calls also counts as ended.
      expired = silenceState(ctx, connector, silenceId) == "expired";
    } catch (const AlertmanagerError&) {
      // Ignored on purpose: the refusal of the delete is the error to report.
    }
    if (expired) return;
    // The inner handler has finished by now, so this rethrows the delete's own HTTP error, not one
    // from the lookup.
    throw;
  }
}

std::string AlertmanagerAPI::silenceState(const Context& ctx,
                                          const AlertmanagerRuntimeConnector& connector,
                                          std::string_view silenceId) const {
  std::string path = std::string(kSilencePath) + http::escapePathSegment(silenceId);
  try {
    json::value answer = request(ctx, "GET", path, connector);
    std::string state = decodeAnswer<SilenceAnswer>(answer, "a silence").status.state;
    // The state decides whether paging resumes: an answer without one must
    // not pass for a silence that has ended.
    if (!answer.is_object() || state.empty()) {
      throw AlertmanagerError(std::string(kMsgBadAnswer) + "expected a silence with its state");
    }
    // Passed on as the server spelled it; deleteSilence compares it with the exact word "expired".
    return state;
  } catch (const AlertmanagerHTTPError& e) {
    if (e.status == 404) return "expired";
    throw;
  }
}

}  // namespace ravenly
