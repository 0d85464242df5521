#pragma once
// Plain request and response values shared by the server, the router and the
// endpoints. Endpoints never see Beast or a socket.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace ravenly::http {

class WebSocketHandler;
struct Response;

// An answer that an endpoint gives later, without holding a thread while it
// waits (long polls). The endpoint takes one with Response::defer(); the
// server keeps the connection open until finish() is called, once, from any
// thread. A client that goes away meanwhile ends the request's context; the
// endpoint should then stop (finish() is still allowed and is ignored).
class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  // Runs `fn` after `delay` on the connection's own strand (never blocks it).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs blocking work on the database work pool; false when its queue is full.
  virtual bool work(std::function<void()> fn) = 0;
  // Delivers the answer.
  virtual void finish(Response response) = 0;
};

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // First value of the field, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;    // as received: path and query
  std::string path;      // decoded path
  std::string rawQuery;  // after '?', undecoded
  Headers headers;
  std::string body;
  // The body was larger than the server buffers; `body` is then empty and the
  // connection closes after the answer.
  bool bodyTooLarge = false;
  std::string remoteAddr;  // "host:port" of the peer
  // Set by the server: the handler runs on an I/O thread and must not wait
  // (no database, no other server).
  bool inlined = false;
  // Set by the router: the matched pattern ("GET /v1/alerts/{id}") and its
  // wildcards, decoded.
  std::string pattern;
  std::map<std::string, std::string, std::less<>> params;
  bool resolved = false;
  const void* route = nullptr;  // the router's own record of the match
  // Ends when the client goes away, at the route's deadline, or when the
  // process stops.
  Context ctx;

  std::string_view header(std::string_view name) const { return headers.get(name); }
  // Path wildcard by name ("" when absent).
  std::string_view param(std::string_view name) const;
  // First value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> query(std::string_view name) const;
  bool isWebSocketUpgrade() const;
};

struct Response {
  int status = 0;  // 0: nothing written yet
  Headers headers;
  std::string body;
  // Set by an endpoint that accepts a WebSocket upgrade; the server then
  // completes the handshake and hands the connection to this handler.
  std::shared_ptr<WebSocketHandler> upgrade;
  // Set by defer(): the answer comes later through it.
  std::shared_ptr<PendingAnswer> pending;
  // Takes the answer out of this call: the server writes nothing now and
  // waits for pending->finish(). Only for endpoints whose route allows it.
  std::shared_ptr<PendingAnswer> defer();
  std::function<std::shared_ptr<PendingAnswer>()> deferrer;  // set by the server

  bool written() const { return status != 0; }
  // Forgets a half-made answer; the header fields set so far stay.
  void discardAnswer() {
    status = 0;
    body.clear();
    upgrade.reset();
    pending.reset();
  }
  void write(int code, std::string_view contentType, std::string content);
};

// Percent-decodes; '+' stays '+' unless `plusIsSpace`. Returns nothing for a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// Standard reason phrase of a status code.
std::string_view statusText(int code);

}  // namespace ravenly::http
