#pragma once
// The API frame every endpoint uses: `handle` turns an endpoint's refusal
// into its JSON answer, `respond` writes JSON, `decode` reads one JSON body,
// and ApiRoutes registers endpoints with the access they require.
#include <functional>
#include <string_view>

#include "app/api/caller.h"
#include "app/api/errors.h"
#include "core/json.h"
#include "http/message.h"
#include "http/router.h"

namespace ravenly {

// An endpoint writes its complete answer, or throws: an ApiError for an
// expected refusal, anything else for a failure (answered 500 and logged).
using Endpoint = std::function<void(http::Request&, http::Response&)>;
using CallerEndpoint = std::function<void(http::Request&, http::Response&, const Caller&)>;

// Wraps an endpoint for the router.
http::Handler handle(Endpoint fn);

// Writes `value` as JSON with status `status` ("application/json;
// charset=utf-8", "no-store"), followed by one newline.
void respondJSON(http::Response& res, int status, const json::value& value);

template <class T>
void respond(http::Response& res, int status, const T& value) {
  respondJSON(res, status, json::encode(value));
}

// A status without a body, still marked as JSON and uncacheable.
void respondEmpty(http::Response& res, int status);

// Parses the request body as exactly one JSON value (at most 256 KiB).
// Throws ApiError 400 with the frame's messages.
json::value decodeValue(const http::Request& req);

// How a body that is not the JSON API's own is read.
struct BodyRules {
  std::size_t maxBytes = 262144;
  // Invalid UTF-8 inside strings is kept for the reader to repair (a
  // monitoring tool on a legacy encoding must still page) instead of
  // refusing the body.
  bool repairUTF8 = false;
};

// Parses the body as exactly one JSON value under `rules`. Throws ApiError
// 400: `tooLarge` for a body over the limit, the frame's messages otherwise.
json::value decodeValue(const http::Request& req, const BodyRules& rules,
                        std::string_view tooLarge);

// Reads the body into a described record: keys without regard to case,
// unknown keys ignored, null leaves a field as it is, wrong types refused.
template <class T>
void decode(const http::Request& req, T& target) {
  json::value v = decodeValue(req);
  if (!json::decodeInto(v, target)) throw ApiError(400, kMsgBadJSON);
}

inline constexpr std::size_t kMaxBodyBytes = http::kDefaultBodyLimit;

// Registers endpoints: public ones as they are, the others behind the
// authenticator, which hands them their Caller.
class ApiRoutes {
 public:
  ApiRoutes(http::Router& router, Authenticator& authenticator)
      : router_(router), authenticator_(authenticator) {}

  void add(std::string_view pattern, Endpoint fn, http::RouteOptions options = {});
  void add(std::string_view pattern, Access access, CallerEndpoint fn,
           http::RouteOptions options = {});
  Authenticator& authenticator() { return authenticator_; }

 private:
  http::Router& router_;
  Authenticator& authenticator_;
};

}  // namespace ravenly
