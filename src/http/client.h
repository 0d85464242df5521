#pragma once
// The outbound HTTP client (libcurl): one Client per provider or peer kind,
// built once and shared by every task. It keeps its connections alive
// between calls (no new TCP or TLS handshake per request), speaks HTTP/2 over
// TLS where asked and HTTP/1.1 to plain `http://` stand-ins, bounds every
// call by its own timeout and the caller's Context, and reads answers only
// up to a per-call limit.
//
// A request body is never sent twice by the library. libcurl silently
// repeats a request when a kept-alive connection turns out to be dead after
// the request went out ("Connection died, retrying a fresh connect"); for a
// text message or a phone call that would reach a person twice. Bodies are
// therefore fed through a read callback whose rewind is refused, so such a
// repeat fails instead (TransportError, "no answer"), and the caller decides
// itself whether to try again. Requests without a body may be repeated.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace ravenly::http {

// Decides, for each address libcurl is about to connect to (after its own
// name resolution, and the exact address it then connects to), whether the
// connection may be made. With a proxy the address is the proxy's.
using DialGuard = std::function<bool(const sockaddr* address, socklen_t length)>;

// A dial guard that refuses loopback, private, link-local, unique-local,
// multicast and unspecified addresses (IPv4 and IPv6, IPv4-mapped included).
bool isPublicAddress(const sockaddr* address, socklen_t length);

// Chooses, before anything is sent, the one address a call connects to: it
// gets the URL's host (IPv6 without brackets) and port, may resolve and
// check the name itself, and returns a numeric IPv4 or IPv6 address.
// libcurl then connects to exactly that address and never resolves the
// name again (TLS still verifies the certificate against the name), so a
// name that answers differently the second time cannot slip past a check.
// Throwing TransportError refuses the call before any connection is tried.
// The Context is the call's: a picker that waits must end with it.
using AddressPicker =
    std::function<std::string(const Context& ctx, const std::string& host, int port)>;

struct ClientOptions {
  // The whole call: connecting, sending and reading the answer. The
  // caller's Context may end it earlier.
  std::chrono::milliseconds timeout{15000};
  // TCP connect plus TLS handshake.
  std::chrono::milliseconds connectTimeout{10000};
  // false: a 3xx answer is returned to the caller as the response.
  bool followRedirects = false;
  // Proxy variables of the environment (http_proxy, https_proxy, no_proxy)
  // apply; false ignores them.
  bool environmentProxy = true;
  // HTTP/2 over TLS (ALPN); `http://` URLs stay HTTP/1.1 either way.
  bool http2 = false;
  // Kept-alive connections per host, and how long an idle one is kept.
  std::size_t maxIdlePerHost = 4;
  std::chrono::seconds idleTimeout{90};
  // Answer bytes kept per call unless the request sets its own limit.
  std::size_t maxBodyBytes = 1 << 20;
  // Extra trusted certificates (PEM file), for tests with a throwaway CA.
  std::string caFile;
  // Checks every address before connecting; empty allows all.
  DialGuard dialGuard;
  // How long the answer's status line and headers may take once the
  // request has been sent; zero: only `timeout` applies.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Picks the address of every call; empty: libcurl resolves the name.
  AddressPicker pickAddress;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // HTTP Basic authentication (user, password).
  std::optional<std::pair<std::string, std::string>> basicAuth;
  // Answer bytes kept for this call; the rest of a longer answer is not
  // read (the response is marked `truncated`). 0: the client's limit.
  std::size_t maxBodyBytes = 0;
  // false: the request is sent at most once even without a body (a DELETE
  // that must count as one attempt). It then goes over a new connection,
  // because libcurl repeats only requests that died on a reused one.
  bool repeatable = true;
};

struct ClientResponse {
  int status = 0;
  // "1.1" or "2".
  std::string httpVersion;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The answer was longer than the limit and was cut there.
  bool truncated = false;

  // First value of a header, any letter case; empty when absent.
  std::string header(std::string_view name) const;
};

// No complete HTTP answer: resolution, connection, TLS, timeout,
// cancellation, a refused dial, or a connection that died around the
// request.
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A TransportError after the answer had begun: its status line came, then
// the rest (headers or body) did not. The server has taken the request and
// acted on it; a caller that may act in its place must not.
struct InterruptedAnswer : TransportError {
  InterruptedAnswer(int status, const std::string& what) : TransportError(what), status(status) {}
  int status;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and returns the answer, whatever its status. Throws
  // TransportError when there is none; ContextError is never thrown: a
  // context that ends during the call is a TransportError too. Safe to call
  // from several threads at once.
  ClientResponse send(const Context& ctx, const ClientRequest& request);

  const ClientOptions& options() const { return options_; }
  // Connections opened so far (the rest of the calls reused one).
  std::size_t connectionsOpened() const;

 private:
  struct Slot;
  std::unique_ptr<Slot> takeSlot();
  void returnSlot(std::unique_ptr<Slot> slot, bool healthy);

  ClientOptions options_;
  struct State;
  std::unique_ptr<State> state_;
};

// application/x-www-form-urlencoded: `key=value` pairs joined by "&", in the
// order given, each part percent-encoded (space as "+").
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encodes one path segment (everything but unreserved characters).
std::string escapePathSegment(std::string_view segment);

}  // namespace ravenly::http
