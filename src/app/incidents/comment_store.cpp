#include "app/incidents/comment_store.h"

#include "core/text.h"

namespace ravenly {
namespace {

// One row more than a page shows whether an older page follows.
constexpr std::string_view kFirstPage = R"sql(
SELECT id, author_id, author_name, body, created_at FROM alert_comments
 WHERE workspace_id = $1 AND alert_id = $2
 ORDER BY created_at DESC, id DESC
 LIMIT $3)sql";

// A `before` that names no comment of this alert compares with nothing and
// so yields an empty page.
constexpr std::string_view kPageBefore = R"sql(
SELECT id, author_id, author_name, body, created_at FROM alert_comments
 WHERE workspace_id = $1 AND alert_id = $2
   AND (created_at, id) < (SELECT created_at, id FROM alert_comments
                            WHERE workspace_id = $1 AND alert_id = $2 AND id = $3)
 ORDER BY created_at DESC, id DESC
 LIMIT $4)sql";

// The uniqueness of (workspace, author, client id) makes the first writer
// win; a repeat inserts nothing.
constexpr std::string_view kInsert = R"sql(
INSERT INTO alert_comments (id, workspace_id, alert_id, author_id, author_name, client_id, body,
                            created_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT DO NOTHING
RETURNING id)sql";

constexpr std::string_view kFindByClientId = R"sql(
SELECT alert_id, id, author_id, author_name, body, created_at FROM alert_comments
 WHERE workspace_id = $1 AND author_id = $2 AND client_id = $3)sql";

// The incident of a comment, read beside the comment of the same row.
struct CommentAlert {
  std::string alertId;
};
BOOST_DESCRIBE_STRUCT(CommentAlert, (), (alertId))

}  // namespace

CommentPage CommentStore::page(db::Executor& db, std::string_view workspaceId,
                               std::string_view alertId, std::string_view before) {
  // No comment id looks like that, and PostgreSQL could not take it.
  if (!isStorableText(before)) return {};
  const int fetch = kCommentPageSize + 1;
  auto rows = before.empty() ? db.exec(kFirstPage, workspaceId, alertId, fetch)
                             : db.exec(kPageBefore, workspaceId, alertId, before, fetch);
  CommentPage out{.comments = rows.all<AlertComment>(), .next = {}};
  if (out.comments.size() > static_cast<std::size_t>(kCommentPageSize)) {
    out.comments.resize(kCommentPageSize);
    out.next = out.comments.back().id;
  }
  return out;
}

bool CommentStore::insert(db::Executor& db, std::string_view workspaceId, std::string_view alertId,
                          const AlertComment& comment, std::string_view clientId) {
  return !db.exec(kInsert, comment.id, workspaceId, alertId, comment.author_id, comment.author_name,
                  clientId, comment.body, comment.created_at)
              .empty();
}

std::optional<StoredComment> CommentStore::findByClientId(db::Executor& db,
                                                          std::string_view workspaceId,
                                                          std::string_view authorId,
                                                          std::string_view clientId) {
  auto rows = db.exec(kFindByClientId, workspaceId, authorId, clientId);
  auto comment = rows.optionalOne<AlertComment>();
  if (!comment) return std::nullopt;
  return StoredComment{.alertId = rows.one<CommentAlert>().alertId, .comment = std::move(*comment)};
}

}  // namespace ravenly
