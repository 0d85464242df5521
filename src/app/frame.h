#pragma once
// The API frame every endpoint uses: `handle` turns an endpoint's refusal
// into its JSON answer, `respond` writes JSON, `decode` reads one JSON body.
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "http/message.h"
#include "http/router.h"

namespace ravenly {

class App;

// An endpoint writes its complete answer, or throws: an apiError for an
// expected refusal, anything else for a failure (answered 500 and logged).
using endpoint = http::Handler;

// Wraps an endpoint for the router.
http::Handler handle(endpoint fn);

// The usual shape of a module's endpoint: a function of the App.
using appEndpoint = void (*)(App&, http::Request&, http::Response&);
http::Handler handle(App& app, appEndpoint fn);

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
// Throws apiError 400 with the frame's messages.
json::value decodeValue(const http::Request& req);

// Reads the body into a described record: keys without regard to case,
// unknown keys ignored, null leaves a field as it is, wrong types refused.
template <class T>
void decode(const http::Request& req, T& target) {
  json::value v = decodeValue(req);
  if (!json::decodeInto(v, target)) throw apiError(400, kMsgBadJSON);
}

inline constexpr std::size_t kMaxBodyBytes = 262144;

}  // namespace ravenly
