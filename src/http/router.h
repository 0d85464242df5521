#pragma once
// Method-and-path routing: literal segments, single-segment {wildcards}, GET
// routes answering HEAD, and the catch-all "/" for any method and path. Each
// route also says how it runs: inline on the I/O thread (it never blocks),
// on the database work pool, or on the pool for work that waits on the
// network; its largest body; and its deadline.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace ravenly::http {

using Handler = std::function<void(Request&, Response&)>;

enum class Execution {
  Inline,    // never blocks: answered on the I/O thread
  Database,  // touches PostgreSQL: the work pool sized for the database
  Network,   // waits on another server: a pool of its own, so it cannot starve the database work
};

// The largest JSON body an endpoint reads.
inline constexpr std::size_t kDefaultBodyLimit = 262144;
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(30);

struct RouteOptions {
  Execution run = Execution::Database;
  std::size_t bodyLimit = kDefaultBodyLimit;
  // The request's context ends this long after the request was read; zero:
  // no deadline of its own (WebSocket, long polls, exports).
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;
  // Its wildcards also match an empty segment ("/a/{x}" matches "/a/").
  bool emptyWildcards = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // `pattern` is "METHOD /path/{name}" or "/" (any method, any path).
  // Throws std::invalid_argument for a malformed or duplicate pattern.
  void add(std::string_view pattern, Handler handler, RouteOptions options = {});

  // Finds the route for the request and records it in the request (pattern,
  // params); returns how it runs. Requests the router answers itself
  // (redirects, 404, 405) run inline.
  RouteOptions resolve(Request& req) const;

  // Calls the route resolve() found (resolving first when it has not run).
  // Unmatched: a non-canonical path is redirected to its clean form, a path
  // known under other methods gets 405, anything else 404 (plain text).
  void dispatch(Request& req, Response& res) const;

  // Every registered pattern, in registration order ("/" last if present).
  std::vector<std::string> patterns() const;

 private:
  struct Node;
  struct Route;
  const Route* find(const Request& req, std::vector<std::pair<std::string, std::string>>& bindings,
                    std::vector<std::string>* allowed) const;

  std::unique_ptr<Node> root_;
  std::unique_ptr<Route> catchAll_;
  std::vector<std::string> patterns_;
};

// Resolves "." and ".." segments and repeated slashes of an absolute path;
// the result always starts with "/" and can never climb above it.
std::string cleanPath(std::string_view path);

// A decoded path written back as the path of a URL: every byte outside the
// unreserved and path characters is percent-encoded, so the text is safe in a
// Location header and can never start with "//" or "/\".
std::string encodePath(std::string_view path);

// Writes a 301 to `location` (already encoded) with a small HTML body.
void redirect(Response& res, std::string_view location);

}  // namespace ravenly::http
