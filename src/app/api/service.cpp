/*
 * Carries a request from route planning to its answer. plan must run first, as it resolves the
 * route; serve then dispatches through the forwarder, if there is one, or the router, and reports
 * status and duration to the observer. Answers given later are reported by a wrapper around the
 * pending answer instead. An exception that escapes dispatch becomes a plain 500.
 */
#include "app/api/service.h"

#include "core/log.h"

namespace ravenly {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An answer given later (a long poll): the observer hears of it when it is
// finally given, with its real status and duration.
class ObservedAnswer final : public http::PendingAnswer {
 public:
  // `start` is when serve began, so the reported duration includes the whole wait. The observer is
  // held by reference and must outlive every pending answer.
  ObservedAnswer(std::shared_ptr<http::PendingAnswer> inner, RequestObserver& observer,
                 std::string route, SteadyClock::time_point start)
      : inner_(std::move(inner)), observer_(observer), route_(std::move(route)), start_(start) {}

  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    inner_->after(delay, std::move(fn));
  }
  bool work(std::function<void()> fn) override { return inner_->work(std::move(fn)); }
  void finish(http::Response response) override {
    // Reported before the hand-over, because the next line moves the response away.
    observer_.requestAnswered(route_, response.status, SteadyClock::now() - start_);
    inner_->finish(std::move(response));
  }

 private:
  std::shared_ptr<http::PendingAnswer> inner_;
  RequestObserver& observer_;
  std::string route_;
  SteadyClock::time_point start_;
};

}  // namespace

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

http::RouteOptions ApiService::plan(http::Request& req) {
  http::RouteOptions routed = router_.resolve(req);
  // The forwarder sees the router's options and has the last word on them.
  return forwarder_ ? forwarder_->plan(req, routed) : routed;
}

void ApiService::serve(http::Request& req, http::Response& res) {
  auto start = SteadyClock::now();
  // The router has already resolved the request (plan), so the pattern is
  // known here and stays a bounded label.
  if (observer_ && res.deferrer) {
    // Wrapped before dispatch, so a handler that defers gets the observed answer. The route is
    // copied because the answer may be finished after serve has returned.
    res.deferrer = [inner = std::move(res.deferrer), observer = observer_, route = req.pattern,
                    start] {
      return std::make_shared<ObservedAnswer>(inner(), *observer, route, start);
    };
  }
  serveRouted(req, res);
  // A pending answer is reported by its own finish; reporting it here as well would count it
  // twice.
  if (!observer_ || res.pending) return;
  int status = res.upgrade ? 101 : res.status;
  observer_->requestAnswered(req.pattern, status, SteadyClock::now() - start);
}

void ApiService::serveRouted(http::Request& req, http::Response& res) {
  // Set before dispatch, so they are already present when a handler writes its answer.
  for (const auto& [name, value] : securityHeaders()) res.headers.set(name, value);
  try {
    // The callback lets the forwarder run the request on this router; a true result means the
    // request is dealt with and must not be dispatched again.
    if (forwarder_ && forwarder_->route(req, res, [this](http::Request& q, http::Response& s) {
          router_.dispatch(q, s);
        })) {
      return;
    }
    router_.dispatch(req, res);
    return;
  } catch (const std::exception& e) {
    log::error("handler panic", {{"error", e.what()}});
  } catch (...) {
    log::error("handler panic", {{"error", "unknown exception"}});
  }
  // Drops whatever a failed handler had half written, including the headers set above, which is
  // why they are set again.
  res = http::Response();
  for (const auto& [name, value] : securityHeaders()) res.headers.set(name, value);
  res.write(500, "text/plain; charset=utf-8", "Internal error\n");
}

}  // namespace ravenly
