#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ravenly::http {
namespace {

std::once_flag curlInitialised;

void initCurl() {
  std::call_once(curlInitialised, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimHeaderValue(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// What one call collects while libcurl runs it.
struct Exchange {
  std::string_view upload;
  std::size_t uploaded = 0;
  std::size_t limit = 0;
  ClientResponse response;
  const DialGuard* guard = nullptr;
  bool dialRefused = false;
  // The header block of the final (non-1xx) answer has ended.
  bool headersDone = false;
  bool informational = false;
  // The status of the final answer once its status line came; 0 before.
  int answerStatus = 0;
  // When the whole body had been handed to libcurl.
  std::optional<std::chrono::steady_clock::time_point> uploadedAt;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::size_t room = ex.limit - std::min(ex.limit, ex.response.body.size());
  if (n > room) {
    // Keep what fits and stop reading: the rest is never received.
    ex.response.body.append(data, room);
    ex.response.truncated = true;
    return 0;
  }
  ex.response.body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx or a followed redirect) starts afresh.
    ex.response.headers.clear();
    auto space = line.find(' ');
    ex.informational =
        space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    if (!ex.informational && space != std::string_view::npos) {
      ex.answerStatus = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (!ex.informational) ex.headersDone = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex.response.headers.emplace_back(std::string(trimHeaderValue(line.substr(0, colon))),
                                   std::string(trimHeaderValue(line.substr(colon + 1))));
  return n;
}

std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t n = std::min(size * count, ex.upload.size() - ex.uploaded);
  std::memcpy(buffer, ex.upload.data() + ex.uploaded, n);
  ex.uploaded += n;
  if (ex.uploaded == ex.upload.size() && !ex.uploadedAt) {
    ex.uploadedAt = std::chrono::steady_clock::now();
  }
  return n;
}

// libcurl asks to rewind the body only to send it again: after a kept-alive
// connection died around the request, or for a redirect or authentication
// round. Once any byte has left, that could repeat a request the server
// already acted on, so it is refused and the call fails instead.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(user);
  if (origin == SEEK_SET && offset == 0 && ex.uploaded == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.guard && *ex.guard && !(*ex.guard)(&address->addr, address->addrlen)) {
    ex.dialRefused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// A call that ended without a complete answer. Once the status line of the
// answer (`answerStatus`, 0 before) had come the server has acted on the
// request, and the caller is told so.
[[noreturn]] void fail(int answerStatus, const std::string& text) {
  if (answerStatus > 0) {
    throw InterruptedAnswer(answerStatus,
                            "answer " + std::to_string(answerStatus) + " interrupted: " + text);
  }
  throw TransportError(text);
}

std::string versionText(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "1.0";
    case CURL_HTTP_VERSION_1_1:
      return "1.1";
    case CURL_HTTP_VERSION_2_0:
      return "2";
    case CURL_HTTP_VERSION_3:
      return "3";
    default:
      return "";
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) throw std::bad_alloc();
  (void)list.release();
  list.reset(next);
}

bool isPrivate4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8) ||   // "this network"
         in(0x0A000000, 8) ||   // 10/8
         in(0x64400000, 10) ||  // carrier-grade NAT 100.64/10
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local 169.254/16
         in(0xAC100000, 12) ||  // 172.16/12
         in(0xC0000000, 24) ||  // IETF protocol assignments 192.0.0/24
         in(0xC0A80000, 16) ||  // 192.168/16
         in(0xC6120000, 15) ||  // benchmarking 198.18/15
         in(0xE0000000, 4) ||   // multicast
         in(0xF0000000, 4);     // reserved and broadcast
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The host (as libcurl writes it: IPv6 in brackets) and port a URL
// connects to, the scheme's default port when it names none.
std::pair<std::string, int> urlHostPort(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw TransportError("malformed URL");
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    throw TransportError("URL without a host");
  }
  std::unique_ptr<char, CurlTextDeleter> ownHost(host);
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    throw TransportError("URL without a port");
  }
  std::unique_ptr<char, CurlTextDeleter> ownPort(port);
  return {host, std::atoi(port)};
}

std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

bool isPublicAddress(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return !isPrivate4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      std::uint32_t v4;
      std::memcpy(&v4, a.s6_addr + 12, 4);
      return !isPrivate4(ntohl(v4));
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a)) {
      return false;
    }
    if ((a.s6_addr[0] & 0xFE) == 0xFC) return false;  // unique local fc00::/7
    return true;
  }
  return false;
}

// One multi handle with one easy handle: the multi keeps the connections
// (its connection cache survives between transfers), the easy handle keeps
// TLS sessions and DNS answers. A slot serves one call at a time.
struct Client::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Client::State {
  std::mutex mutex;  // guards idle
  std::vector<std::unique_ptr<Slot>> idle;
  std::atomic<std::size_t> connections{0};
};

// Wakes a call's poll when its context is cancelled. The context may run
// the callback after the call has finished, so the call detaches the multi
// handle (under the mutex) before it gives the slot back.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  initCurl();
}

Client::~Client() = default;

std::size_t Client::connectionsOpened() const { return state_->connections.load(); }

std::unique_ptr<Client::Slot> Client::takeSlot() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->idle.empty()) {
      auto slot = std::move(state_->idle.back());
      state_->idle.pop_back();
      return slot;
    }
  }
  auto slot = std::make_unique<Slot>();
  slot->multi = curl_multi_init();
  slot->easy = curl_easy_init();
  if (!slot->multi || !slot->easy) throw std::runtime_error("libcurl handle could not be made");
  curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS,
                    long(std::max<std::size_t>(1, options_.maxIdlePerHost)));
  return slot;
}

void Client::returnSlot(std::unique_ptr<Slot> slot, bool healthy) {
  if (!healthy) return;
  std::lock_guard lock(state_->mutex);
  // Beyond the idle limit the slot and its connections are closed.
  if (state_->idle.size() < std::max<std::size_t>(1, options_.maxIdlePerHost)) {
    state_->idle.push_back(std::move(slot));
  }
}

namespace {

// What libcurl holds pointers into while one call runs; it stays in place
// (the caller's frame) from configure to the end of the transfer.
struct Transfer {
  char errorText[CURL_ERROR_SIZE] = {0};
  Slist headers;
  Slist connectTo;
};

// How a transfer ended.
struct Outcome {
  CURLcode result = CURLE_OK;
  bool finished = false;     // libcurl reported the transfer done
  bool headersLate = false;  // the answer's headers did not come in time
};

// The time a call may take: the client's limit, cut to the context's
// deadline. Throws TransportError when nothing is left.
std::chrono::milliseconds callBudget(const Context& ctx, std::chrono::milliseconds limit) {
  if (ctx.done()) throw TransportError(ctx.reason());
  if (auto deadline = ctx.deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    limit = std::min(limit, left);
  }
  if (limit.count() <= 0) throw TransportError("context deadline exceeded");
  return limit;
}

// Sets every option of one call on `e`, which curl_easy_reset has cleared
// of the previous call's (connections, TLS sessions and the DNS cache
// stay). `connectTo` pins the connection to a checked address (empty: the
// URL's host is resolved).
void configure(CURL* e, const ClientOptions& options, const ClientRequest& request,
               std::chrono::milliseconds budget, const std::string& connectTo, Exchange& ex,
               Transfer& transfer) {
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, transfer.errorText);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(budget.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   long(std::min(budget, options.connectTimeout).count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(options.idleTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   options.http2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  if (options.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  // An empty proxy switches the environment's proxy variables off.
  if (!options.environmentProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);

  if (request.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
    if (request.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.repeatable) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (request.basicAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, request.basicAuth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.basicAuth->second.c_str());
  }
  for (const auto& [name, value] : request.headers) append(transfer.headers, name + ": " + value);
  // No "Expect: 100-continue" round: the body goes with the request.
  append(transfer.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, transfer.headers.get());
  // Connects to the picked address instead of resolving the URL's host;
  // connections are reused only for the same host and picked address.
  if (!connectTo.empty()) {
    append(transfer.connectTo, connectTo);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, transfer.connectTo.get());
  }
}

// Runs the transfer of `e` on `multi` until it ends, the context is
// cancelled (which wakes the wait at once) or the answer's headers are
// later than `headerTimeout` after the request went out (zero: no such
// limit).
Outcome perform(const Context& ctx, CURLM* multi, CURL* e, bool hasBody, Exchange& ex,
                std::chrono::milliseconds headerTimeout, Transfer& transfer) {
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, e);
  Outcome out;
  const auto started = std::chrono::steady_clock::now();
  // When the request has gone out (the body handed over, or, without one,
  // the transfer begun on an open connection), or nothing yet.
  auto sentAt = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    if (hasBody) return ex.uploadedAt;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return std::nullopt;
    return started + std::chrono::microseconds(pretransfer);
  };
  {
    auto hook = ctx.onCancel([waker] { waker->wake(); });
    while (!out.finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        out.result = CURLE_RECV_ERROR;
        std::snprintf(transfer.errorText, sizeof transfer.errorText, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          out.result = msg->data.result;
          out.finished = true;
        }
      }
      if (out.finished) break;
      if (ctx.cancelled()) break;
      int waitMs = 1000;
      if (headerTimeout.count() > 0 && !ex.headersDone) {
        if (auto sent = sentAt()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              *sent + headerTimeout - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            out.headersLate = true;
            break;
          }
          waitMs = int(std::min<long long>(waitMs, left.count() + 1));
        }
        // Not sent yet: the send happens inside curl_multi_perform, after
        // which this loop looks again.
      }
      // libcurl shortens the wait to its own next timeout (the call's
      // deadline included); a cancellation wakes it at once.
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
  }
  // The cancellation hook may still run; it must not touch the multi
  // handle once the slot goes back.
  waker->detach();
  return out;
}

// The answer of a transfer that ended as `out` said, or the failure it
// was: a TransportError before any answer, InterruptedAnswer once its
// status line had come.
ClientResponse finish(const Context& ctx, const Outcome& out, Exchange& ex,
                      const Transfer& transfer, long status, long version) {
  if (!out.finished) {
    if (out.headersLate) fail(ex.answerStatus, "timeout awaiting response headers");
    fail(ex.answerStatus, ctx.cancelled() ? "context canceled" : std::string(transfer.errorText));
  }
  const bool cutShort = out.result == CURLE_WRITE_ERROR && ex.response.truncated;
  if (out.result != CURLE_OK && !cutShort) {
    if (ex.dialRefused) throw TransportError("connection to a non-public address refused");
    if (ctx.cancelled()) fail(ex.answerStatus, "context canceled");
    std::string text = curl_easy_strerror(out.result);
    if (transfer.errorText[0]) text += std::string(": ") + transfer.errorText;
    fail(ex.answerStatus, text);
  }
  if (status == 0) throw TransportError("no HTTP answer");
  // A connection closed inside the header block ends the transfer without
  // an error, yet the answer is not whole.
  if (!ex.headersDone) fail(ex.answerStatus, "connection closed inside the answer's headers");
  ex.response.status = int(status);
  ex.response.httpVersion = versionText(version);
  return std::move(ex.response);
}

}  // namespace

ClientResponse Client::send(const Context& ctx, const ClientRequest& request) {
  const auto budget =
      callBudget(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout));

  // The address is chosen (and checked) before anything is opened; a
  // refusal ends the call here.
  std::string connectTo;
  if (options_.pickAddress) {
    auto [host, port] = urlHostPort(request.url);
    std::string address = options_.pickAddress(ctx, unbracketed(host), port);
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    connectTo = host + ":" + std::to_string(port) + ":" + address + ":" + std::to_string(port);
  }

  Exchange ex;
  ex.limit = request.maxBodyBytes ? request.maxBodyBytes : options_.maxBodyBytes;
  ex.guard = &options_.dialGuard;
  if (request.body) ex.upload = *request.body;

  auto slot = takeSlot();
  CURL* e = slot->easy;
  Transfer transfer;
  configure(e, options_, request, budget, connectTo, ex, transfer);
  const Outcome out = perform(ctx, slot->multi, e, request.body.has_value(), ex,
                              options_.responseHeaderTimeout, transfer);

  long status = 0;
  long version = 0;
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  // Removing an unfinished transfer closes its connection; a finished one
  // stays in the slot's cache for the next call.
  curl_multi_remove_handle(slot->multi, e);
  state_->connections += std::size_t(std::max(0L, connects));
  // The handle outlives `transfer`: nothing of it may stay pointed to.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  returnSlot(std::move(slot), true);
  return finish(ctx, out, ex, transfer, status, version);
}

std::string ClientResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void percentEncode(std::string& out, std::string_view text, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += char(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    percentEncode(out, key, true);
    out += '=';
    percentEncode(out, value, true);
  }
  return out;
}

std::string escapePathSegment(std::string_view segment) {
  std::string out;
  percentEncode(out, segment, false);
  return out;
}

}  // namespace ravenly::http
