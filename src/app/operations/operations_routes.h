#pragma once
// GET/POST /v1/operations/{kind}: the list of a workspace's records of one
// kind, and saving one record with its revision check.
#include "app/api/frame.h"
#include "core/clock.h"
#include "db/pool.h"

namespace ravenly {

class OperationsRoutes {
 public:
  OperationsRoutes(db::Pool& pool, const Clock& clock) : pool_(pool), clock_(clock) {}

  void registerRoutes(ApiRoutes& routes);

 private:
  void list(http::Request& req, http::Response& res, const Caller& caller);
  void save(http::Request& req, http::Response& res, const Caller& caller);

  db::Pool& pool_;
  const Clock& clock_;
};

}  // namespace ravenly
