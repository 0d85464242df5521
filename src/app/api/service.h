#pragma once
// The top-level handler of every request: the security headers, recovery
// from a handler that throws past its frame, the hook for write forwarding,
// then the router.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace ravenly {

class ApiService final : public http::Service {
 public:
  // Header fields every answer carries, errors and static files included.
  static const std::vector<std::pair<std::string, std::string>>& securityHeaders();

  http::Router& router() { return router_; }

  http::RouteOptions plan(http::Request& req) override;
  void serve(http::Request& req, http::Response& res) override;

 private:
  http::Router router_;
};

}  // namespace ravenly
