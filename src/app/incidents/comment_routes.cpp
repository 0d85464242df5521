#include "app/incidents/comment_routes.h"

#include <stdexcept>

#include "app/alerts/timeline_entry.h"
#include "app/audit/audit_log.h"
#include "app/incidents/alert_comment.h"
#include "app/incidents/comment_store.h"
#include "app/incidents/incident_store.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kCommentAddedDetail = "Комментарий добавлен";

}  // namespace

void CommentRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/alerts/{id}/comments", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               comments(req, res, caller);
             });
  // Signed in only: the incident is looked up before the role is checked, so
  // an unknown incident is "not found" for everyone.
  routes.add("POST /v1/alerts/{id}/comments", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               addComment(req, res, caller);
             });
}

void CommentRoutes::comments(http::Request& req, http::Response& res, const Caller& caller) {
  std::string_view alertId = req.param("id");
  db::Autocommit db(pool_, req.ctx);
  if (!IncidentStore::exists(db, caller.workspaceId, alertId)) throw ApiError(404, kMsgNotFound);
  CommentPage page =
      CommentStore::page(db, caller.workspaceId, alertId, req.query("before").value_or(""));
  respondJSON(res, 200,
              json::object{{"comments", json::encode(page.comments)}, {"next", page.next}});
}

void CommentRoutes::addComment(http::Request& req, http::Response& res, const Caller& caller) {
  std::string_view alertId = req.param("id");
  {
    db::Autocommit db(pool_, req.ctx);
    if (!IncidentStore::exists(db, caller.workspaceId, alertId)) {
      throw ApiError(404, kMsgNotFound);
    }
  }
  if (caller.isViewer()) throw ApiError(403, kMsgForbidden);
  CommentRequest in;
  decode(req, in);
  std::string body = validComment(in);

  // The alert row is held while the comment is stored, so the comment and
  // its timeline entry are serialised with every other change of the alert.
  db::Tx tx(pool_, req.ctx);
  std::optional<Alert> alert = AlertChanges::lockAlert(tx, caller.workspaceId, alertId);
  if (!alert) throw ApiError(404, kMsgNotFound);

  AlertComment comment{.id = commentId(caller.workspaceId, caller.userId, in.client_id),
                       .author_id = caller.userId,
                       .author_name = caller.name,
                       .body = std::move(body),
                       .created_at = clock_.now()};
  if (CommentStore::insert(tx, caller.workspaceId, alertId, comment, in.client_id)) {
    // The thread is news on the timeline only: the document and its
    // revision stay as they are, and nobody is paged.
    changes_.apply(tx, caller.workspaceId, *alert, [&](AlertEdit& e) {
      e.write = Write::kTimelineOnly;
      e.note(timeline_kind::kCommentAdded, caller.name, caller.deviceId, kCommentAddedDetail);
    });
    AuditLog::record(tx, caller.workspaceId, caller.userId, "comment.added", comment.id);
  } else {
    auto stored = CommentStore::findByClientId(tx, caller.workspaceId, caller.userId, in.client_id);
    // Only a deletion between the two statements (retention removing the
    // other incident) leaves nothing to find; the client may then retry.
    if (!stored) throw std::runtime_error("comment conflict without a stored comment");
    if (stored->alertId != alertId || stored->comment.body != comment.body) {
      throw ApiError(409, kMsgClientIdReused);
    }
    // A repeat of a request that was stored: the answer is the stored comment.
    comment = std::move(stored->comment);
  }
  tx.commit();
  respond(res, 200, comment);
}

}  // namespace ravenly
