/*
 * Wraps endpoint functions so that whatever std::exception they throw becomes a JSON answer, and
 * holds the helpers that read and write JSON bodies. A request enters through App::Handler, which
 * sets the security headers and dispatches to the router; handlers made by `handle` run the
 * endpoint and catch its refusals and failures. What escapes them is caught again in App::Handler
 * and answered as plain text.
 */
#include "app/frame.h"

#include <boost/json/stream_parser.hpp>
#include <exception>
#include <optional>

#include "app/app.h"
#include "core/log.h"

namespace ravenly {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self' ws: wss:; frame-ancestors 'none'";

bool onlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// An apiError wrapped inside another error (std::throw_with_nested) still
// carries the client's answer.
std::optional<apiError> wrappedApiError(const std::exception& e) {
  try {
    // Does nothing when `e` carries no nested exception, and control falls through to nullopt.
    // Otherwise the inner exception lands in a catch below, and the recursion unwraps one level
    // per call until it meets an apiError.
    std::rethrow_if_nested(e);
  } catch (const apiError& inner) {
    return inner;
  } catch (const std::exception& inner) {
    return wrappedApiError(inner);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

http::Handler handle(endpoint fn) {
  return [fn = std::move(fn)](http::Request& req, http::Response& res) {
    try {
      fn(req, res);
    } catch (const apiError& e) {
      res.discardAnswer();
      respondJSON(res, e.code, json::object{{"error", e.message}});
    } catch (const std::exception& e) {
      res.discardAnswer();
      // Looked up before logging, so a wrapped refusal keeps its own status and is not logged as a
      // failed request.
      if (auto refusal = wrappedApiError(e)) {
        respondJSON(res, refusal->code, json::object{{"error", refusal->message}});
        return;
      }
      log::error("request failed", {{"route", req.pattern}, {"error", e.what()}});
      respondJSON(res, 500, json::object{{"error", kMsgInternal}});
    }
  };
}

http::Handler handle(App& app, appEndpoint fn) {
  return handle([&app, fn](http::Request& req, http::Response& res) { fn(app, req, res); });
}

void respondJSON(http::Response& res, int status, const json::value& value) {
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.status = status;
  res.body = json::serialize(value);
  res.body.push_back('\n');
}

void respondEmpty(http::Response& res, int status) {
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.status = status;
  res.body.clear();
}

json::value decodeValue(const http::Request& req) {
  if (req.bodyTooLarge || req.body.size() > kMaxBodyBytes) throw apiError(400, kMsgBadJSON);
  boost::json::parse_options options;
  options.max_depth = 512;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(req.body.data(), req.body.size(), ec);
  // A bare top-level number such as 12 could still continue, so the parser is not done until
  // finish() declares the end of input. An empty body fails here too.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) throw apiError(400, kMsgBadJSON);
  // write_some stops after the first value, so the remainder must be blank: `{} {}` is refused
  // with kMsgOneObject.
  if (!onlyWhiteSpace(std::string_view(req.body).substr(used))) throw apiError(400, kMsgOneObject);
  return parser.release();
}

void App::Handler(http::Request& req, http::Response& res) {
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("X-Frame-Options", "DENY");
  res.headers.set("Content-Security-Policy", kContentSecurityPolicy);
  // Copied before dispatch, because the catch blocks replace the whole response and would
  // otherwise lose these headers along with the half-written answer.
  http::Headers security = res.headers;
  try {
    // Write forwarding to the leader site hooks in here, before routing,
    // unless the process is hosted or a pure worker.
    mux.dispatch(req, res);
  } catch (const std::exception& e) {
    log::error("handler panic", {{"error", e.what()}});
    res = http::Response();
    res.headers = security;
    res.write(500, "text/plain; charset=utf-8", "Internal error\n");
  } catch (...) {
    log::error("handler panic", {{"error", "unknown exception"}});
    res = http::Response();
    res.headers = security;
    res.write(500, "text/plain; charset=utf-8", "Internal error\n");
  }
}

}  // namespace ravenly
