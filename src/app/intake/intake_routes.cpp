#include "app/intake/intake_routes.h"

#include "app/intake/intake_batch.h"
#include "app/sources/source_store.h"
#include "core/ids.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kGenericKind = "generic";
constexpr std::string_view kBearerPrefix = "Bearer ";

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
  e.event_id = newID("test_");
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

// Counts a request's events for the server's metrics: each accepted one, and
// one refusal when the request ends without finishing (a bad token or body,
// or a failure part-way through a batch).
class IntakeCount {
 public:
  IntakeCount(ServerMetrics* metrics, std::string_view kind) : metrics_(metrics), kind_(kind) {}
  ~IntakeCount() {
    if (metrics_ && !finished_) metrics_->eventRefused(kind_);
  }
  void accepted() {
    if (metrics_) metrics_->eventAccepted(kind_);
  }
  void finished() { finished_ = true; }

 private:
  ServerMetrics* metrics_;
  std::string_view kind_;
  bool finished_ = false;
};

}  // namespace

void IntakeRoutes::registerSourceTest(ApiRoutes& routes) {
  routes.add("POST /v1/sources/{id}/test", Access::NotViewer,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               testSource(req, res, caller);
             });
}

void IntakeRoutes::registerIntake(ApiRoutes& routes) {
  routes.add("POST /v1/events", [this](http::Request& req, http::Response& res) {
    ingest(req, res, kGenericKind, headerToken(req));
  });
  routes.add("POST /v1/integrations/{kind}/{token}",
             [this](http::Request& req, http::Response& res) {
               std::string_view token = req.param("token");
               ingest(req, res, req.param("kind"), token.empty() ? headerToken(req) : token);
             });
}

void IntakeRoutes::ingest(http::Request& req, http::Response& res, std::string_view kind,
                          std::string_view token) {
  IntakeCount count(metrics_, kind);
  std::optional<Source> source;
  {
    db::Autocommit db(pool_, req.ctx);
    source = SourceStore::findByToken(db, hash(token));
  }
  if (!source) throw ApiError(401, kMsgInvalidSourceToken);
  // A generic body is welcome from a source of any kind.
  if (kind != source->kind && kind != kGenericKind) throw ApiError(400, kMsgKindMismatch);

  json::value body = decodeValue(req);
  std::vector<Event> events = readBatch(kind, body, req.header("Idempotency-Key"), clock_.now());

  // Each event commits on its own before the next begins: a failure ends the
  // request, and the events before it stay accepted.
  AcceptingSource from = accepting(*source);
  json::array answers;
  answers.reserve(events.size());
  for (Event& event : events) {
    Acceptance accepted = acceptance_.accept(req.ctx, from, std::move(event));
    count.accepted();
    answers.push_back(json::object{{"alert_id", accepted.alert.id},
                                   {"revision", accepted.alert.revision},
                                   {"deduplicated", accepted.deduplicated},
                                   {"state", accepted.alert.state}});
  }
  count.finished();
  respondJSON(res, 202, json::object{{"accepted", answers.size()}, {"events", std::move(answers)}});
}

void IntakeRoutes::testSource(http::Request& req, http::Response& res, const Caller& caller) {
  std::optional<Source> source;
  {
    db::Autocommit db(pool_, req.ctx);
    source = SourceStore::findLive(db, req.param("id"), caller.workspaceId);
  }
  if (!source) throw ApiError(404, kMsgNotFound);
  Acceptance accepted = acceptance_.accept(req.ctx, accepting(*source), testEvent());
  respondJSON(res, 202, encodeAlert(accepted.alert));
}

}  // namespace ravenly
