#include "app/api/frame.h"

#include <boost/json/stream_parser.hpp>
#include <exception>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "db/error.h"

namespace ravenly {
namespace {

bool onlyWhiteSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// An ApiError wrapped inside another error (std::throw_with_nested) still
// carries the client's answer.
std::optional<ApiError> wrappedApiError(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const ApiError& inner) {
    return inner;
  } catch (const std::exception& inner) {
    return wrappedApiError(inner);
  } catch (...) {
  }
  return std::nullopt;
}

void answerError(http::Response& res, int code, std::string_view message) {
  res.discardAnswer();
  respondJSON(res, code, json::object{{"error", message}});
}

}  // namespace

http::Handler handle(Endpoint fn) {
  return [fn = std::move(fn)](http::Request& req, http::Response& res) {
    try {
      fn(req, res);
    } catch (const ApiError& e) {
      answerError(res, e.code, e.message);
    } catch (const std::exception& e) {
      if (auto refusal = wrappedApiError(e))
        return answerError(res, refusal->code, refusal->message);
      if (req.ctx.cancelled()) {
        // The client went away (or the process is stopping): nobody reads
        // this answer, and a client must not be able to fill the log with
        // errors by hanging up.
        log::info("request abandoned", {{"route", req.pattern}});
        return answerError(res, 500, kMsgInternal);
      }
      auto* dbError = dynamic_cast<const db::Error*>(&e);
      if (dynamic_cast<const db::InvalidText*>(&e)) {
        // A body or query value that PostgreSQL could not hold as it is;
        // storing a cut or altered copy would be worse than refusing it.
        return answerError(res, 400, kMsgBadJSON);
      }
      if (req.ctx.expired() || (dbError && db::isBusy(*dbError))) {
        // Waiting longer would not help this request and would hold a
        // thread; the client may try again shortly.
        log::warn("request timed out", {{"route", req.pattern}, {"error", e.what()}});
        answerError(res, 503, kMsgBusy);
        res.headers.set("Retry-After", "1");
        return;
      }
      log::error("request failed", {{"route", req.pattern}, {"error", e.what()}});
      answerError(res, 500, kMsgInternal);
    }
  };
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
  return decodeValue(req, BodyRules{.maxBytes = kMaxBodyBytes}, kMsgBadJSON);
}

json::value decodeValue(const http::Request& req, const BodyRules& rules,
                        std::string_view tooLarge) {
  if (req.bodyTooLarge || req.body.size() > rules.maxBytes)
    throw ApiError(400, std::string(tooLarge));
  boost::json::parse_options options;
  options.max_depth = 512;
  options.allow_invalid_utf8 = rules.repairUTF8;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(req.body.data(), req.body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) throw ApiError(400, kMsgBadJSON);
  if (!onlyWhiteSpace(std::string_view(req.body).substr(used))) throw ApiError(400, kMsgOneObject);
  return parser.release();
}

namespace {

// A path wildcard that holds a NUL byte or invalid UTF-8 names nothing that
// can exist: no identifier looks like that, and the text could not even be
// compared in the database without being cut.
void checkParams(const http::Request& req) {
  for (const auto& [name, value] : req.params) {
    if (!isStorableText(value)) throw ApiError(404, kMsgNotFound);
  }
}

}  // namespace

void ApiRoutes::add(std::string_view pattern, Endpoint fn, http::RouteOptions options) {
  router_.add(pattern, handle([fn = std::move(fn)](http::Request& req, http::Response& res) {
                checkParams(req);
                fn(req, res);
              }),
              options);
}

void ApiRoutes::add(std::string_view pattern, Access access, CallerEndpoint fn,
                    http::RouteOptions options) {
  router_.add(pattern,
              handle([this, access, fn = std::move(fn)](http::Request& req, http::Response& res) {
                Caller caller = authenticator_.authenticate(req, access);
                checkParams(req);
                fn(req, res, caller);
              }),
              options);
}

}  // namespace ravenly
