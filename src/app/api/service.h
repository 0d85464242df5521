#pragma once
// The top-level handler of every request: the security headers, recovery
// from a handler that throws past its frame, the hook for write forwarding,
// then the router.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace ravenly {

// Told about every request the service answered, for the server's own
// metrics. `route` is the matched pattern ("GET /v1/alerts/{id}"), never the
// raw path, and empty when no route matched; `status` is the answer's status
// (101 for an accepted WebSocket upgrade); `elapsed` runs from the start of
// serve() to the answer (to finish() for an answer given later).
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void requestAnswered(std::string_view route, int status,
                               std::chrono::nanoseconds elapsed) = 0;
};

// Write forwarding on a site of a peering cluster: it sees every request
// before the router and may answer it itself (a write sent on to the leader,
// a refusal) or serve it through the route table with its own additions.
class WriteForwarder {
 public:
  virtual ~WriteForwarder() = default;
  // On the I/O thread as soon as the header is in; must not block. Returns
  // how the request runs, given what its route asks for (`routed`): a write
  // that will be sent on waits on another server and needs room for its
  // whole body.
  virtual http::RouteOptions plan(const http::Request& req, http::RouteOptions routed) = 0;
  // Before the router. True when the request has been answered; `routeTable`
  // serves a request through the router.
  virtual bool route(http::Request& req, http::Response& res, const http::Handler& routeTable) = 0;
};

class ApiService final : public http::Service {
 public:
  // Header fields every answer carries, errors and static files included.
  static const std::vector<std::pair<std::string, std::string>>& securityHeaders();

  http::Router& router() { return router_; }
  // Set before the server starts; the observer must outlive the service.
  void setObserver(RequestObserver* observer) { observer_ = observer; }
  // Set before the server starts; the forwarder must outlive the service.
  void setForwarder(WriteForwarder* forwarder) { forwarder_ = forwarder; }

  http::RouteOptions plan(http::Request& req) override;
  void serve(http::Request& req, http::Response& res) override;

 private:
  void serveRouted(http::Request& req, http::Response& res);

  http::Router router_;
  RequestObserver* observer_ = nullptr;
  WriteForwarder* forwarder_ = nullptr;
};

}  // namespace ravenly
