#pragma once
// GET and POST /v1/alerts/{id}/comments: an incident's comment thread, paged
// newest first, and idempotent posting keyed by the client's `client_id`.
#include "app/alerts/alert_changes.h"
#include "app/api/frame.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

class CommentRoutes {
 public:
  CommentRoutes(db::Pool& pool, AlertChanges& changes, const Clock& clock)
      : pool_(pool), changes_(changes), clock_(clock) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void comments(http::Request& req, http::Response& res, const Caller& caller);
  void addComment(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  AlertChanges& changes_;
  const Clock& clock_;
};

}  // namespace ravenly
