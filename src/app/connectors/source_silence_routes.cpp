#include "app/connectors/source_silence_routes.h"

#include <re2/re2.h>

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/alerts/alert_lifecycle.h"
#include "app/alerts/timeline_entry.h"
#include "app/audit/audit_log.h"
#include "app/connectors/connector_store.h"
#include "app/connectors/source_silence.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMinMinutes = 1;
constexpr std::int64_t kMaxMinutes = 10080;  // 7 days
constexpr std::size_t kMaxCommentChars = 500;
constexpr std::size_t kMaxCreatorChars = 120;
constexpr std::size_t kMaxErrorChars = 500;
// A silence starts a little in the past, so that a clock slightly ahead of
// the Alertmanager's cannot make it "pending".
constexpr auto kStartSlack = 5s;
constexpr auto kFirstCheck = 30s;
// A silence created here whose local save failed is withdrawn again within
// this time, whatever became of the request.
constexpr auto kOrphanDeleteLimit = 5s;

constexpr const char* kMsgMinutes = "Silence Alertmanager: от 1 минуты до 7 дней";
constexpr const char* kMsgPreviewFirst = "Сначала выполните preview охвата Alertmanager";
constexpr const char* kMsgCommentRequired = "Добавьте комментарий: почему создаётся silence";
constexpr const char* kMsgClientId = "Некорректный client_id";
constexpr const char* kMsgSilenceExists = "Для алерта уже действует silence в Alertmanager";
constexpr const char* kMsgSilenceLeaving = "Предыдущий silence ещё снимается в Alertmanager";
constexpr const char* kMsgAlertClosed = "Алерт уже закрыт";
constexpr const char* kMsgNoActiveSilence = "Активного silence в Alertmanager уже нет";

struct CreateSilenceRequest {
  std::int64_t minutes = 0;
  std::int64_t expected_matches = 0;
  std::string comment;
  std::string client_id;
  std::int64_t revision = 0;
};
BOOST_DESCRIBE_STRUCT(CreateSilenceRequest, (),
                      (minutes, expected_matches, comment, client_id, revision))

// Every Alertmanager failure on the request path: 502 with the cleaned text.
[[noreturn]] void badGateway(const AlertmanagerError& e) {
  throw ApiError(502, clean(e.what(), kMaxErrorChars));
}

std::string coverageChanged(std::int64_t expected, std::size_t actual) {
  return "Охват изменился: было " + std::to_string(expected) + ", стало " + std::to_string(actual) +
         ". Повторите preview";
}

// RFC 3339 in UTC to the second, as the timeline shows it.
std::string wholeSeconds(Time t) { return formatTime(std::chrono::floor<std::chrono::seconds>(t)); }

// Withdraws a silence just created at the Alertmanager unless the local
// change that records it has committed: no silence may stay there that this
// server does not know of.
class OrphanSilence {
 public:
  OrphanSilence(const AlertmanagerAPI& api, const AlertmanagerRuntimeConnector& connector,
                std::string remoteId)
      : api_(api), connector_(connector), remoteId_(std::move(remoteId)) {}
  ~OrphanSilence() {
    if (kept_) return;
    try {
      api_.deleteSilence(Context().withTimeout(kOrphanDeleteLimit), connector_, remoteId_);
    } catch (const std::exception& e) {
      log::error("orphan Alertmanager silence",
                 {{"silence", remoteId_}, {"source", connector_.sourceId}, {"error", e.what()}});
    }
  }
  OrphanSilence(const OrphanSilence&) = delete;
  OrphanSilence& operator=(const OrphanSilence&) = delete;
  void keep() { kept_ = true; }

 private:
  const AlertmanagerAPI& api_;
  const AlertmanagerRuntimeConnector& connector_;
  std::string remoteId_;
  bool kept_ = false;
};

// The refusals of a new silence for `alert`, as it stands now. A repeat of
// the request that already made the alert's silence (a retry after a lost
// answer) gets back the alert it made.
std::optional<Alert> refuseSilence(const Alert& alert, std::string_view clientId,
                                   std::int64_t clientRevision) {
  if (const auto& existing = alert.source_silence) {
    if (existing->state == silence_state::kActive) {
      if (existing->client_id == clientId) return alert;
      throw ApiError(409, kMsgSilenceExists);
    }
    if (existing->state == silence_state::kCancelPending) throw ApiError(409, kMsgSilenceLeaving);
  }
  requireRevision(alert, clientRevision);
  if (alert.state == AlertState::Resolved) throw ApiError(409, kMsgAlertClosed);
  return std::nullopt;
}

}  // namespace

std::pair<Alert, AlertmanagerRuntimeConnector> SourceSilenceRoutes::readForSilence(
    const http::Request& req, const Caller& caller) {
  // The connection goes back to the pool before the Alertmanager is asked.
  db::Autocommit db(pool_, req.ctx);
  std::optional<Alert> alert = ConnectorStore::findAlert(db, caller.workspaceId, req.param("id"));
  if (!alert) throw ApiError(404, kMsgNotFound);
  AlertmanagerRuntimeConnector connector =
      connectors_.load(db, alert->source_id, caller.workspaceId);
  return {std::move(*alert), std::move(connector)};
}

void SourceSilenceRoutes::registerRoutes(ApiRoutes& routes) {
  const http::RouteOptions network{.run = http::Execution::Network};
  routes.add(
      "POST /v1/alerts/{id}/source-silence/preview", Access::NotViewer,
      [this](http::Request& req, http::Response& res, const Caller& caller) {
        previewSourceSilence(req, res, caller);
      },
      network);
  routes.add(
      "POST /v1/alerts/{id}/source-silence", Access::NotViewer,
      [this](http::Request& req, http::Response& res, const Caller& caller) {
        createSourceSilence(req, res, caller);
      },
      network);
  routes.add(
      "DELETE /v1/alerts/{id}/source-silence", Access::NotViewer,
      [this](http::Request& req, http::Response& res, const Caller& caller) {
        cancelSourceSilence(req, res, caller);
      },
      network);
}

void SourceSilenceRoutes::previewSourceSilence(http::Request& req, http::Response& res,
                                               const Caller& caller) {
  auto [alert, connector] = readForSilence(req, caller);
  std::vector<AlertmanagerMatcher> matchers = exactAlertmanagerMatchers(alert.labels);
  std::size_t matched = 0;
  try {
    matched = connectors_.api().listAlerts(req.ctx, connector, matchers).size();
  } catch (const AlertmanagerError& e) {
    badGateway(e);
  }
  respondJSON(res, 200,
              json::object{{"matched_alerts", std::int64_t(matched)},
                           {"matchers", json::encode(matchers)}});
}

void SourceSilenceRoutes::createSourceSilence(http::Request& req, http::Response& res,
                                              const Caller& caller) {
  static const RE2 kClientId("^[a-zA-Z0-9_.:-]{1,100}$");
  CreateSilenceRequest in;
  decode(req, in);
  if (in.minutes < kMinMinutes || in.minutes > kMaxMinutes) throw ApiError(400, kMsgMinutes);
  if (in.expected_matches < 1) throw ApiError(400, kMsgPreviewFirst);
  std::string comment = clean(in.comment, kMaxCommentChars);
  if (comment.empty()) throw ApiError(400, kMsgCommentRequired);
  std::string clientId = in.client_id.empty() ? newID("sil_") : in.client_id;
  if (!RE2::FullMatch(clientId, kClientId)) throw ApiError(400, kMsgClientId);

  // Read without a lock: the Alertmanager is asked with no transaction
  // open, and the checks run again when the silence is recorded.
  auto [alert, connector] = readForSilence(req, caller);
  if (std::optional<Alert> done = refuseSilence(alert, clientId, in.revision)) {
    respondJSON(res, 200, encodeAlert(*done));
    return;
  }

  std::vector<AlertmanagerMatcher> matchers = exactAlertmanagerMatchers(alert.labels);
  const AlertmanagerAPI& api = connectors_.api();
  std::size_t matched = 0;
  try {
    matched = api.listAlerts(req.ctx, connector, matchers).size();
  } catch (const AlertmanagerError& e) {
    badGateway(e);
  }
  if (matched != std::size_t(in.expected_matches)) {
    throw ApiError(409, coverageChanged(in.expected_matches, matched));
  }

  // Whole milliseconds: the Alertmanager keeps its times at that precision,
  // and the end stored here is the one it reports.
  const Time now = std::chrono::floor<std::chrono::milliseconds>(clock_.now());
  const Time end = now + std::chrono::minutes(in.minutes);
  std::string remoteId;
  try {
    remoteId = api.postSilence(req.ctx, connector,
                               {.matchers = matchers,
                                .startsAt = formatTime(now - kStartSlack),
                                .endsAt = formatTime(end),
                                .createdBy = clean(caller.name, kMaxCreatorChars) + " via Ravenly",
                                .comment = comment + " [ravenly:" + clientId + "]"});
  } catch (const AlertmanagerError& e) {
    badGateway(e);
  }
  // From here every way out but the commit below withdraws it again.
  OrphanSilence orphan(api, connector, remoteId);

  db::Tx tx(pool_, req.ctx);
  std::optional<Alert> locked = AlertChanges::lockAlert(tx, caller.workspaceId, alert.id);
  if (!locked) throw ApiError(404, kMsgNotFound);
  // What was checked before the Alertmanager was asked must still hold: a
  // concurrent request may have silenced the alert meanwhile, or it moved.
  if (std::optional<Alert> done = refuseSilence(*locked, clientId, in.revision)) {
    respondJSON(res, 200, encodeAlert(*done));
    return;
  }
  if (locked->revision != alert.revision) throw ApiError(409, kMsgAlertChanged);

  const std::size_t matcherCount = matchers.size();
  ChangeResult result = changes_.apply(tx, caller.workspaceId, *locked, [&](AlertEdit& e) {
    // Paused here for as long as the source is silenced; the devices learn
    // it without a sound.
    silence(e.alert, SourceSilence{.provider = std::string(kSilenceProvider),
                                   .remote_id = remoteId,
                                   .client_id = clientId,
                                   .state = std::string(silence_state::kActive),
                                   .matchers = std::move(matchers),
                                   .starts_at = now,
                                   .ends_at = end,
                                   .created_by_id = caller.userId,
                                   .created_by_name = caller.name,
                                   .comment = comment,
                                   .last_checked_at = now,
                                   .check_after = std::min(now + kFirstCheck, end)});
    e.page = Page::kCurrentRecipients;
    e.note(timeline_kind::kSourceSilenceCreated, caller.name, caller.deviceId,
           "Alertmanager silence до " + wholeSeconds(end) + "; " + std::to_string(matcherCount) +
               " matcher(s)");
  });
  AuditLog::record(tx, caller.workspaceId, caller.userId, "alert.source_silence_created",
                   result.alert.id);
  tx.commit();
  orphan.keep();
  respondJSON(res, 201, encodeAlert(result.alert));
}

void SourceSilenceRoutes::cancelSourceSilence(http::Request& req, http::Response& res,
                                              const Caller& caller) {
  auto activeSilence = [](const Alert& a) -> std::optional<std::string> {
    if (!a.source_silence || a.source_silence->state != silence_state::kActive) return {};
    return a.source_silence->remote_id;
  };
  auto [alert, connector] = readForSilence(req, caller);
  std::optional<std::string> remoteId = activeSilence(alert);
  if (!remoteId) throw ApiError(409, kMsgNoActiveSilence);
  try {
    connectors_.api().deleteSilence(req.ctx, connector, *remoteId);
  } catch (const AlertmanagerError& e) {
    badGateway(e);
  }

  db::Tx tx(pool_, req.ctx);
  std::optional<Alert> locked = AlertChanges::lockAlert(tx, caller.workspaceId, alert.id);
  if (!locked) throw ApiError(404, kMsgNotFound);
  // A check or another request may have ended this silence meanwhile.
  if (activeSilence(*locked) != remoteId) throw ApiError(409, kMsgNoActiveSilence);
  ChangeResult result = changes_.apply(tx, caller.workspaceId, *locked, [&](AlertEdit& e) {
    closeSilence(e.alert, silence_state::kCancelled, e.now);
    // Only a pause that the silence made ends with it.
    if (e.alert.state == AlertState::Snoozed) releaseFromSilence(e);
    e.note(timeline_kind::kSourceSilenceCancelled, caller.name, caller.deviceId,
           "Alertmanager silence снят; пейдж возобновлён");
  });
  AuditLog::record(tx, caller.workspaceId, caller.userId, "alert.source_silence_cancelled",
                   result.alert.id);
  tx.commit();
  respondJSON(res, 200, encodeAlert(result.alert));
}

}  // namespace ravenly
