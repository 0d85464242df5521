/*
 * Derives a comment's id and checks its text before storage. The id depends on the three keys
 * alone, not on the body, so a reused key with different text yields the same id.
 */
#include "app/incidents/alert_comment.h"

#include "app/api/errors.h"
#include "core/ids.h"
#include "core/text.h"

namespace ravenly {

std::string commentId(std::string_view workspaceId, std::string_view authorId,
                      std::string_view clientId) {
  std::string key;
  key.reserve(workspaceId.size() + authorId.size() + clientId.size() + 2);
  key.append(workspaceId);
  // Without the separator, "ab" with "c" and "a" with "bc" would build the same key.
  key.push_back('\0');
  key.append(authorId);
  key.push_back('\0');
  key.append(clientId);
  return "comment_" + hash(key);
}

std::string validComment(const CommentRequest& request) {
  const std::string& clientId = request.client_id;
  if (clientId.size() < kMinClientIdBytes || clientId.size() > kMaxClientIdBytes ||
      !isStorableText(clientId)) {
    throw ApiError(400, kMsgCommentInvalid);
  }
  // Characters are counted as stored: invalid bytes as replacement characters.
  std::string text = toValidUTF8(request.body);
  // Surrounding spaces count towards the limit: 1999 letters and two spaces make 2001 and are
  // refused.
  if (trimSpace(text).empty() || utf8Length(text) > kMaxCommentChars) {
    throw ApiError(400, kMsgCommentInvalid);
  }
  std::string body = clean(text, kMaxCommentChars);
  // clean also trims Unicode white space, which may leave nothing.
  if (body.empty()) throw ApiError(400, kMsgCommentInvalid);
  return body;
}

}  // namespace ravenly
