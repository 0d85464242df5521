/*
 * Matches requests to handlers through a tree with one level per path segment. add() grows the
 * tree and keeps "/" apart as a catch-all. resolve() searches it, records the match in the request
 * and returns the route's options, so the caller can choose how to run the handler before
 * dispatch() calls it. When nothing matched, dispatch() answers by itself with a redirect to the
 * cleaned path, a 405 or a 404. The request holds a plain pointer to its route, so the router must
 * outlive it.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

namespace ravenly::http {
namespace {

// Drops the first byte, taken to be the leading slash, and cuts the rest at each "/". Empty
// segments are kept: "/a/b/" gives "a", "b" and "", which makes a trailing slash a different
// route, while "/" gives no segments at all. The views point into `path`.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Bytes that encodePath() may copy unchanged. "%", "?" and "#" are not among them, so a decoded
// path cannot start an escape, a query or a fragment once it is put in a URL.
bool pathByteIsSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Router::Route {
  std::string pattern;
  Handler handler;
  RouteOptions options;
};

// One position in the tree. `methods` is filled only where some pattern ends; a node without
// methods is just a step on the way to longer patterns. All patterns that pass through the
// wildcard child share its one name.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;
  std::string wildcardName;
  std::map<std::string, Route, std::less<>> methods;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string_view pattern, Handler handler, RouteOptions options) {
  if (pattern == "/") {
    if (catchAll_) throw std::invalid_argument("duplicate route /");
    catchAll_ = std::make_unique<Route>(Route{"/", std::move(handler), options});
    patterns_.emplace_back(pattern);
    return;
  }
  auto space = pattern.find(' ');
  // The order of these tests matters: the text after the space must be known to be non-empty
  // before its first byte is read.
  if (space == std::string_view::npos || pattern.substr(space + 1).empty() ||
      pattern[space + 1] != '/') {
    throw std::invalid_argument("bad route pattern: " + std::string(pattern));
  }
  std::string method(pattern.substr(0, space));
  Node* node = root_.get();
  for (auto segment : splitSegments(pattern.substr(space + 1))) {
    // The size test makes "{}" an ordinary literal, since it has no name to bind.
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      std::string name(segment.substr(1, segment.size() - 2));
      if (!node->wildcard) {
        node->wildcard = std::make_unique<Node>();
        node->wildcardName = name;
      } else if (node->wildcardName != name) {
        throw std::invalid_argument("conflicting wildcard in " + std::string(pattern));
      }
      node = node->wildcard.get();
    } else {
      auto& child = node->literals[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->methods.count(method)) {
    throw std::invalid_argument("duplicate route " + std::string(pattern));
  }
  node->methods[method] = Route{std::string(pattern), std::move(handler), options};
  patterns_.emplace_back(pattern);
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out = patterns_;
  // The catch-all is listed last whatever the registration order.
  auto slash = std::find(out.begin(), out.end(), "/");
  if (slash != out.end()) std::rotate(slash, slash + 1, out.end());
  return out;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result never climbs above
      // "/". For example, "/a/./b/../../../c" becomes "/c".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(segment);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  // A trailing slash is meaningful to the router; keep it.
  if (path.size() > 1 && (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/.."))) {
    out += '/';
  }
  return out;
}

std::string encodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps the table index in range for bytes above 127: 0xC3 gives 12 and 3,
  // written as "%C3".
  for (unsigned char c : path) {
    if (pathByteIsSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // A path that starts with "//" would be read as a host by the browser.
  while (out.size() > 1 && out[0] == '/' && out[1] == '/') out.erase(0, 1);
  return out.empty() ? "/" : out;
}

// The header takes the location as given; only the copy inside the HTML body needs escaping.
void redirect(Response& res, std::string_view location) {
  res.headers.set("Location", location);
  res.write(301, "text/html; charset=utf-8",
            "<a href=\"" + escapeHTML(location) + "\">Moved Permanently</a>.\n\n");
}

const Router::Route* Router::find(const Request& req,
                                  std::vector<std::pair<std::string, std::string>>& bindings,
                                  std::vector<std::string>* allowed) const {
  // Segments are matched undecoded so that an escaped "/" stays inside its segment.
  std::string_view rawPath = std::string_view(req.target).substr(0, req.target.find('?'));
  if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) rawPath = req.path;
  auto segments = splitSegments(rawPath);
  std::vector<std::string> decoded;
  decoded.reserve(segments.size());
  // A segment with a malformed escape is matched by its raw text instead of failing the request.
  for (auto s : segments) decoded.push_back(percentDecode(s).value_or(std::string(s)));

  std::string_view method = req.method;
  const Route* found = nullptr;
  // Depth-first, literal before wildcard: the most specific route that also
  // accepts the method wins.
  // Empty segments bound to wildcards so far; only a route that allows it
  // takes them.
  std::size_t emptyBound = 0;
  // Returns true as soon as a route is found, leaving its wildcard values in `bindings`. A false
  // return lets the caller try its next branch. With "GET /a/x" and "POST /a/{id}", a POST to /a/x
  // reaches the literal node, finds no POST there, backs out and matches the wildcard with id =
  // "x".
  std::function<bool(const Node*, std::size_t)> visit = [&](const Node* node, std::size_t i) {
    if (i == decoded.size()) {
      auto takes = [&](const Route& route) {
        return emptyBound == 0 || route.options.emptyWildcards;
      };
      auto it = node->methods.find(method);
      // HEAD falls back to the GET route only where no HEAD route is registered on the same node.
      if (it == node->methods.end() && method == "HEAD") it = node->methods.find("GET");
      if (it != node->methods.end() && takes(it->second)) {
        found = &it->second;
        return true;
      }
      // Reaching this point means the path fits but the method does not. The search then goes on,
      // so methods are gathered from every node that fits the path.
      if (allowed) {
        for (const auto& [m, route] : node->methods) {
          if (takes(route)) allowed->push_back(m);
        }
      }
      return false;
    }
    if (auto it = node->literals.find(decoded[i]); it != node->literals.end()) {
      if (visit(it->second.get(), i + 1)) return true;
    }
    if (node->wildcard) {
      const bool empty = decoded[i].empty();
      emptyBound += empty;
      bindings.emplace_back(node->wildcardName, decoded[i]);
      if (visit(node->wildcard.get(), i + 1)) return true;
      // Both the binding and the count must be undone, or a failed branch would leak its values
      // into the next one.
      bindings.pop_back();
      emptyBound -= empty;
    }
    return false;
  };
  visit(root_.get(), 0);
  return found;
}

RouteOptions Router::resolve(Request& req) const {
  req.resolved = true;
  req.route = nullptr;
  // An unclean path is left without a route even if a catch-all exists, so that dispatch()
  // redirects it. That answer needs no handler, hence the inline option. CONNECT is exempt.
  if (req.method != "CONNECT" && !req.path.empty() && cleanPath(req.path) != req.path) {
    return RouteOptions{.run = Execution::Inline};
  }
  std::vector<std::pair<std::string, std::string>> bindings;
  const Route* route = find(req, bindings, nullptr);
  // A failed search has popped all its bindings, so the catch-all starts with no parameters.
  if (!route) route = catchAll_.get();
  if (!route) return RouteOptions{.run = Execution::Inline};
  req.route = route;
  req.pattern = route->pattern;
  req.params.clear();
  // If a pattern uses the same wildcard name twice, the later segment wins.
  for (auto& [k, v] : bindings) req.params[k] = std::move(v);
  return route->options;
}

void Router::dispatch(Request& req, Response& res) const {
  if (!req.resolved) resolve(req);
  if (req.route) {
    static_cast<const Route*>(req.route)->handler(req, res);
    return;
  }
  if (req.method != "CONNECT" && !req.path.empty() && cleanPath(req.path) != req.path) {
    std::string location = encodePath(cleanPath(req.path));
    // The query is appended undecoded, as it came: "/a//b?x=1" redirects to "/a/b?x=1".
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    redirect(res, location);
    return;
  }
  std::vector<std::pair<std::string, std::string>> bindings;
  std::vector<std::string> allowed;
  // This second search only collects methods. With a catch-all registered, resolve() gives every
  // clean path a route, so the 405 and 404 below serve routers without one.
  find(req, bindings, &allowed);
  if (!allowed.empty()) {
    std::string allow;
    bool hasGet = false;
    for (const auto& m : allowed) hasGet |= m == "GET";
    // GET routes also answer HEAD, so it is listed too. Several nodes may add the same method, and
    // unique() drops only neighbours, hence the sort first: GET and POST give "GET, HEAD, POST".
    if (hasGet) allowed.push_back("HEAD");
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.headers.set("Allow", allow);
    res.write(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
    return;
  }
  res.write(404, "text/plain; charset=utf-8", "404 page not found\n");
}

}  // namespace ravenly::http
