#pragma once
// Every statement about comments, and their row mapping.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/incidents/alert_comment.h"
#include "db/transaction.h"

namespace ravenly {

inline constexpr int kCommentPageSize = 100;

// One page of a thread, newest first; `next` names the last comment of the
// page when older ones follow (the `before` of the next page), else "".
struct CommentPage {
  std::vector<AlertComment> comments;
  std::string next;
};

// A stored comment found by its author's key, with the incident it belongs to.
struct StoredComment {
  std::string alertId;
  AlertComment comment;
};

class CommentStore {
 public:
  // The comments of the alert older than the comment `before` of the same
  // alert (all of them when `before` is empty; none when it names no
  // comment of this alert), newest first, at most one page.
  static CommentPage page(db::Executor& db, std::string_view workspaceId, std::string_view alertId,
                          std::string_view before);

  // Inserts the comment unless its author has already used `clientId` in
  // the workspace; true when it was inserted.
  static bool insert(db::Executor& db, std::string_view workspaceId, std::string_view alertId,
                     const AlertComment& comment, std::string_view clientId);

  static std::optional<StoredComment> findByClientId(db::Executor& db, std::string_view workspaceId,
                                                     std::string_view authorId,
                                                     std::string_view clientId);
};

}  // namespace ravenly
