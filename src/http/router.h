#pragma once
// Method-and-path routing: literal segments, single-segment {wildcards}, GET
// routes answering HEAD, and the catch-all "/" for any method and path.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace ravenly::http {

using Handler = std::function<void(Request&, Response&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // `pattern` is "METHOD /path/{name}" or "/" (any method, any path).
  // Throws std::invalid_argument for a malformed or duplicate pattern.
  void add(std::string_view pattern, Handler handler);

  // Finds the route for the request, fills `pattern` and `params` and calls
  // it. Unmatched: a non-canonical path is redirected to its clean form, a
  // path known under other methods gets 405, anything else 404 (plain text).
  void dispatch(Request& req, Response& res) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  Handler catchAll_;
};

// Resolves "." and ".." segments and repeated slashes of an absolute path;
// the result always starts with "/" and can never climb above it.
std::string cleanPath(std::string_view path);

}  // namespace ravenly::http
