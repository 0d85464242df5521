#include "app/intake/intake_routes.h"

#include <exception>

#include "app/intake/intake_batch.h"
#include "app/sources/source_store.h"
#include "core/ids.h"
#include "core/log.h"
#include "db/error.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kGenericKind = "generic";
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kSentryResourceHeader = "Sentry-Hook-Resource";

// The whole header value, or what follows "Bearer " written exactly so.
std::string_view headerToken(const http::Request& req) {
  std::string_view value = req.header("Authorization");
  if (value.starts_with(kBearerPrefix)) value.remove_prefix(kBearerPrefix.size());
  return value;
}

// The event a source test sends: a fresh problem every time, so every test
// opens an alert of its own and pages like a real critical alert.
Event testEvent() {
  Event e;
  e.eventId = newID("test_");
  e.fingerprint = newID("test:");
  e.status = "firing";
  e.severity = "critical";
  e.service = "ravenly-test";
  e.environment = "test";
  e.title = "Тестовый алерт Ravenly";
  e.description =
      "Подтвердите получение: нажмите ACK в приложении. Это проверка доставки, а не авария.";
  e.labels = {{"test", "true"}};
  return e;
}

AcceptingSource accepting(const Source& source) {
  return {.id = source.id, .workspaceId = source.workspace_id, .name = source.name};
}

// One intake request as operators see it: a refusal is a page the sender
// may have lost, so every one is logged (never with the token, nor the path
// that may carry it) and counted under a fixed reason.
class IntakeRequest {
 public:
  IntakeRequest(const IntakeOptions& options, const http::Request& req, std::string_view kind)
      : options_(options), req_(req), kind_(kind) {}

  void identify(const Source& source) { sourceId_ = source.id; }
  void accepted() {
    ++accepted_;
    if (options_.metrics) options_.metrics->eventAccepted(kind_);
  }

  // Records the refusal and throws it.
  [[noreturn]] void refuse(IntakeRefusal reason, int status, std::string message) {
    record(reason, status, message);
    throw ApiError(status, std::move(message));
  }

  // Records a failure that is not an expected refusal; the frame answers it.
  void failed(const std::exception& e) {
    auto* dbError = dynamic_cast<const db::Error*>(&e);
    const bool busy = req_.ctx.expired() || (dbError && db::isBusy(*dbError));
    record(busy ? IntakeRefusal::Busy : IntakeRefusal::Failed, busy ? 503 : 500, e.what());
  }

 private:
  void record(IntakeRefusal reason, int status, std::string_view message) {
    if (options_.metrics) options_.metrics->intakeRefused(kind_, reason);
    if (sourceId_.empty() && options_.mayLogUnknownToken && !options_.mayLogUnknownToken(req_)) {
      return;
    }
    if (sourceId_.empty()) {
      log::warn("intake refused", {{"kind", kind_},
                                   {"reason", refusalName(reason)},
                                   {"status", status},
                                   {"error", message}});
      return;
    }
    log::warn("intake refused", {{"source", sourceId_},
                                 {"kind", kind_},
                                 {"reason", refusalName(reason)},
                                 {"status", status},
                                 {"accepted", static_cast<std::uint64_t>(accepted_)},
                                 {"error", message}});
  }

  const IntakeOptions& options_;
  const http::Request& req_;
  std::string_view kind_;
  std::string sourceId_;
  std::size_t accepted_ = 0;  // events of this request committed before the refusal
};

}  // namespace

void IntakeRoutes::registerSourceTest(ApiRoutes& routes) {
  routes.add("POST /v1/sources/{id}/test", Access::NotViewer,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               testSource(req, res, caller);
             });
}

void IntakeRoutes::registerIntake(ApiRoutes& routes) {
  const http::RouteOptions options{.bodyLimit = options_.maxBody};
  routes.add(
      "POST /v1/events",
      [this](http::Request& req, http::Response& res) {
        ingest(req, res, kGenericKind, headerToken(req));
      },
      options);
  // An empty token segment ("/v1/integrations/generic/") takes the token
  // from the Authorization header.
  http::RouteOptions integration = options;
  integration.emptyWildcards = true;
  routes.add(
      "POST /v1/integrations/{kind}/{token}",
      [this](http::Request& req, http::Response& res) {
        std::string_view token = req.param("token");
        ingest(req, res, req.param("kind"), token.empty() ? headerToken(req) : token);
      },
      integration);
}

void IntakeRoutes::ingest(http::Request& req, http::Response& res, std::string_view kind,
                          std::string_view token) {
  IntakeRequest request(options_, req, kind);
  std::optional<Source> source;
  try {
    db::Autocommit db(pool_, req.ctx);
    source = SourceStore::findByToken(db, hash(token));
  } catch (const std::exception& e) {
    request.failed(e);
    throw;
  }
  if (!source) request.refuse(IntakeRefusal::UnknownToken, 401, kMsgInvalidSourceToken);
  request.identify(*source);
  // A generic body is welcome from a source of any kind.
  if (kind != source->kind && kind != kGenericKind) {
    request.refuse(IntakeRefusal::KindMismatch, 400, kMsgKindMismatch);
  }

  json::value body;
  try {
    body = decodeValue(req, BodyRules{.maxBytes = options_.maxBody, .repairUTF8 = true},
                       "Request body exceeds " + std::to_string(options_.maxBody) + " bytes");
  } catch (const ApiError& e) {
    const bool tooLarge = req.bodyTooLarge || req.body.size() > options_.maxBody;
    request.refuse(tooLarge ? IntakeRefusal::TooLarge : IntakeRefusal::BadJSON, e.code, e.message);
  }
  std::vector<NormalizedEvent> events;
  try {
    events = readBatch(kind, body, req.header("Idempotency-Key"), clock_.now(),
                       IntakeHints{.sentryResource = req.header(kSentryResourceHeader)});
  } catch (const BatchError& e) {
    request.refuse(e.reason, e.code, e.message);
  }

  // Each event commits on its own before the next begins: a failure ends the
  // request, and the events before it stay accepted (a retried batch folds
  // into the same alerts).
  AcceptingSource from = accepting(*source);
  json::array answers;
  answers.reserve(events.size());
  for (const NormalizedEvent& event : events) {
    Acceptance accepted;
    try {
      accepted = acceptance_.accept(req.ctx, from, event);
    } catch (const ApiError& e) {
      request.refuse(IntakeRefusal::Routing, e.code, e.message);
    } catch (const std::exception& e) {
      request.failed(e);
      throw;
    }
    // An event that may only close an open alert, with none open.
    if (accepted.skipped) continue;
    request.accepted();
    answers.push_back(json::object{{"alert_id", accepted.alert.id},
                                   {"revision", accepted.alert.revision},
                                   {"deduplicated", accepted.deduplicated},
                                   {"state", wireName(accepted.alert.state)}});
  }
  respondJSON(res, 202, json::object{{"accepted", answers.size()}, {"events", std::move(answers)}});
}

void IntakeRoutes::testSource(http::Request& req, http::Response& res, const Caller& caller) {
  std::optional<Source> source;
  {
    db::Autocommit db(pool_, req.ctx);
    source = SourceStore::findLive(db, req.param("id"), caller.workspaceId);
  }
  if (!source) throw ApiError(404, kMsgNotFound);
  Event test = testEvent();
  Acceptance accepted =
      acceptance_.accept(req.ctx, accepting(*source), normalize(test, clock_.now()));
  respondJSON(res, 202, encodeAlert(accepted.alert));
}

}  // namespace ravenly
