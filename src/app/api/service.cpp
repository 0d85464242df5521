#include "app/api/service.h"

#include "core/log.h"

namespace ravenly {

const std::vector<std::pair<std::string, std::string>>& ApiService::securityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
       "data:; connect-src 'self' ws: wss:; frame-ancestors 'none'"},
  };
  return headers;
}

http::RouteOptions ApiService::plan(http::Request& req) { return router_.resolve(req); }

void ApiService::serve(http::Request& req, http::Response& res) {
  for (const auto& [name, value] : securityHeaders()) res.headers.set(name, value);
  try {
    router_.dispatch(req, res);
    return;
  } catch (const std::exception& e) {
    log::error("handler panic", {{"error", e.what()}});
  } catch (...) {
    log::error("handler panic", {{"error", "unknown exception"}});
  }
  res = http::Response();
  for (const auto& [name, value] : securityHeaders()) res.headers.set(name, value);
  res.write(500, "text/plain; charset=utf-8", "Internal error\n");
}

}  // namespace ravenly
