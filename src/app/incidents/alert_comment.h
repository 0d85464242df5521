#pragma once
// A comment in an incident's thread: plain text, written once, identified by
// its author's idempotency key so that a repeated post stores nothing new.
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "core/time.h"

namespace ravenly {

inline constexpr const char* kMsgCommentInvalid =
    "Комментарий: 1–2000 символов; обязателен client_id";
inline constexpr const char* kMsgClientIdReused =
    "client_id уже использован для другого комментария";

inline constexpr std::size_t kMaxCommentChars = 2000;  // code points
inline constexpr std::size_t kMinClientIdBytes = 8;
inline constexpr std::size_t kMaxClientIdBytes = 128;

struct AlertComment {
  std::string id;
  std::string author_id;
  std::string author_name;  // as it was when the comment was written
  std::string body;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(AlertComment, (), (id, author_id, author_name, body, created_at))

// The body of POST /v1/alerts/{id}/comments.
struct CommentRequest {
  std::string body;
  std::string client_id;
};
BOOST_DESCRIBE_STRUCT(CommentRequest, (), (body, client_id))

// "comment_" and the digest of the workspace, the author and the client's
// key, each separated by a zero byte: every repeat of one author's request
// names the same comment, and no two authors' keys can collide.
std::string commentId(std::string_view workspaceId, std::string_view authorId,
                      std::string_view clientId);

// The body to store: the request's body checked (not blank, at most 2000
// characters) and cleaned (secret-looking fragments replaced, trimmed).
// Throws ApiError 400 kMsgCommentInvalid for a bad body or client id (8 to
// 128 bytes of text the database can hold).
std::string validComment(const CommentRequest& request);

}  // namespace ravenly
