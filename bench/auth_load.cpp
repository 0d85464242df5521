// Load driver for identity: sign-in throughput (bcrypt-bound) and the cost
// of `auth` per request (GET /v1/me), each against a reference measured in
// the same run on the same machine. Runs the real App and server in this
// process on 127.0.0.1 over a fresh database it creates and drops again.
//   auth_load ADMIN_DATABASE_URL [SECONDS_PER_PHASE=5] [CONNECTIONS=4]
// ADMIN_DATABASE_URL defaults to $RAVENLY_TEST_DATABASE_URL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/identity/passwords.h"
#include "core/config.h"
#include "db/open.h"
#include "http/server.h"

namespace {

using namespace ravenly;
using Clock = std::chrono::steady_clock;

// The same token is put into the server's config and sent in the set-up request, so the two sides
// have to agree on this one constant.
constexpr const char* kBootstrap = "bench-bootstrap-token";
constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassword = "bench-password-1";
// Never more than this many requests per phase, whatever the duration.
constexpr long kMaxRequestsPerPhase = 200000;
// The sign-in limiter allows 20 attempts per client address and minute;
// each connection moves to a fresh loopback source address before that.
constexpr int kAttemptsPerAddress = 20;

// One keep-alive HTTP/1.1 connection from a chosen loopback source address.
class Connection {
 public:
  // Stores the endpoint without connecting. The socket is opened by the first send, so that
  // request's latency includes the TCP connect.
  Connection(unsigned short port, std::uint32_t source) : port_(port), source_(source) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& body() const { return body_; }

  // Returns the status, or 0 when the connection failed.
  int send(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return 0;
      if (writeAll(request)) {
        int status = readResponse();
        if (status > 0) return status;
      }
      close();
    }
    return 0;
  }
  // The source address takes effect at bind time, so the old socket has to go first. The next send
  // then opens one from the new address.
  void moveTo(std::uint32_t source) {
    close();
    source_ = source;
  }

 private:
  bool open() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Requests are small and each waits for its reply, so Nagle's algorithm is turned off to keep
    // its delay out of the measured latency.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source_);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port_);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting is what fixes the client address the server sees. The local port
    // was left at zero, so the kernel picks a free one.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      close();
      return false;
    }
    // Bytes left over from an earlier socket would otherwise be read as the start of the next
    // response.
    buffer_.clear();
    return true;
  }
  // Resetting the descriptor to -1 makes a repeated call do nothing and tells send that it must
  // open a new socket.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool writeAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // A write may accept just part of the data, so the loop continues from the count already
      // sent.
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Appends whatever one read delivers, up to 8192 bytes. End of stream and errors both return
  // false, which readResponse turns into status 0.
  bool fill() {
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Reads up to the blank line that ends the headers, then until the whole body is buffered. A
  // response may arrive in several pieces, so both loops call fill until there is enough.
  int readResponse() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = buffer_.substr(0, end);
    // In "HTTP/1.1 200 OK" the status digits start at offset 9, and atoi stops at the space after
    // them.
    int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    // Two spellings of the header are tried, both 16 characters long including the colon and
    // space, hence the offset below. With neither present the length stays 0 and the body is
    // empty.
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      }
    }
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    body_ = buffer_.substr(end + 4, length);
    // Removes exactly this response, where 4 is the length of the blank-line separator. Any bytes
    // beyond it stay for the next call.
    buffer_.erase(0, end + 4 + length);
    return status;
  }

  unsigned short port_;
  std::uint32_t source_;
  int fd_ = -1;
  std::string buffer_;
  std::string body_;
};

// Any extra headers must each end in CRLF, because the text is spliced in directly before
// Content-Length.
std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + extra + "\r\n";
}

// Source addresses 127.1.0.1, 127.1.0.2, ...: all of 127/8 is local on Linux.
std::atomic<std::uint32_t> nextSource{(127u << 24) | (1u << 16) | 1u};

// Result of one timed phase. The latencies cover failed requests as well as successful ones, while
// the rate counts successes alone.
struct Phase {
  long ok = 0;
  long failed = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;

  double rate() const { return ok / seconds; }
  // Sorts the samples in place, so it cannot be const. The index is p times the count, rounded
  // down and capped at the last element: with 4 samples, 0.5 gives index 2 and 1.0 gives 4, capped
  // to 3.
  double percentile(double p) {
    if (latenciesMs.empty()) return 0;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    return latenciesMs[std::min(latenciesMs.size() - 1,
                                static_cast<std::size_t>(p * latenciesMs.size()))];
  }
};

// Runs `step(threadIndex, i)` on `threads` threads for `duration`; `step`
// returns whether the request succeeded.
Phase run(int threads, std::chrono::seconds duration, const std::function<bool(int, long)>& step) {
  // Each worker writes to its own element, so the counters and vectors need no lock. The vector
  // must not be resized while workers run.
  std::vector<Phase> parts(threads);
  std::atomic<long> issued{0};
  auto start = Clock::now();
  auto stop = start + duration;
  {
    // The closing brace of this block joins the jthreads, so the sums below read finished results.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // The request cap is shared by all threads, while i counts within one thread. The deadline
        // is checked before a step starts, so a step already running is allowed to finish.
        for (long i = 0; Clock::now() < stop && issued++ < kMaxRequestsPerPhase; ++i) {
          auto begin = Clock::now();
          bool ok = step(t, i);
          auto ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
          (ok ? parts[t].ok : parts[t].failed)++;
          parts[t].latenciesMs.push_back(ms);
        }
      });
    }
  }
  Phase total;
  // Taken after the join, so time spent finishing the last requests past the deadline is included
  // in the rate.
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : parts) {
    total.ok += p.ok;
    total.failed += p.failed;
    total.latenciesMs.insert(total.latenciesMs.end(), p.latenciesMs.begin(), p.latenciesMs.end());
  }
  return total;
}

void report(const char* name, Phase& p) {
  std::printf("%-34s %9.1f ok/s  p50 %7.2f ms  p99 %7.2f ms  (%ld ok, %ld failed, %.1fs)\n", name,
              p.rate(), p.percentile(0.5), p.percentile(0.99), p.ok, p.failed, p.seconds);
}

std::string withDatabase(const std::string& url, const std::string& name) {
  boost::urls::url u(url);
  u.set_path("/" + name);
  return std::string(u.buffer());
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("RAVENLY_TEST_DATABASE_URL");
  std::string adminURL = argc > 1 ? argv[1] : (env ? env : "");
  if (adminURL.empty()) {
    std::fprintf(stderr, "usage: auth_load ADMIN_DATABASE_URL [SECONDS] [CONNECTIONS]\n");
    return 2;
  }
  auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 5);
  int connections = argc > 3 ? std::atoi(argv[3]) : 4;

  // The process id keeps runs going on at the same time on one machine from choosing the same
  // database name.
  std::string name = "ravenly_bench_auth_" + std::to_string(getpid());
  // This pool stays on the administrative database, because PostgreSQL refuses to drop the
  // database a session is connected to.
  db::Pool admin(adminURL);
  admin.exec(Context(), "CREATE DATABASE " + name);
  int exitCode = 0;
  // An exception in here sets the exit code and still reaches the DROP DATABASE after the handler.
  try {
    Config config = loadConfig([](std::string_view) { return std::string(); });
    config.databaseURL = withDatabase(adminURL, name);
    // Port 0 lets the kernel choose a free port, which is read back through server.port() once the
    // server is listening.
    config.listen = "127.0.0.1:0";
    config.bootstrapToken = kBootstrap;
    auto pool = db::Open(Context(), config.databaseURL);
    auto app = App::New(pool.get(), config);
    http::Server server(app->serverOptions(), app->service());
    server.listen();
    server.start();
    unsigned short port = server.port();

    Connection setup(port, nextSource++);
    boost::json::object body{{"token", kBootstrap},
                             {"workspace", "Bench"},
                             {"name", "Bench"},
                             {"email", kEmail},
                             {"password", kPassword}};
    if (setup.send(post("/v1/setup", boost::json::serialize(body))) != 201) {
      throw std::runtime_error("set-up failed: " + setup.body());
    }
    std::string token(boost::json::parse(setup.body()).at("token").as_string());
    // The in-process reference verifies against the hash that set-up stored, so it does the same
    // bcrypt work as a sign-in for this user.
    std::string storedHash = pool->exec(Context(), "SELECT password_hash FROM users").text(0, 0);

    std::printf("%d connections (or threads), %lds per phase, %u cores\n", connections,
                static_cast<long>(seconds.count()), std::thread::hardware_concurrency());

    // Sign-in against the bcrypt verification it is bound by.
    Phase bcrypt =
        run(connections, seconds, [&](int, long) { return verifyPassword(storedHash, kPassword); });
    report("bcrypt verify (cost 10), in-process", bcrypt);

    std::string login = post("/v1/auth/login", boost::json::serialize(boost::json::object{
                                                   {"email", kEmail}, {"password", kPassword}}));
    // One client per worker, indexed by thread number, so a Connection is never used by two
    // threads.
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < connections; ++i)
      clients.push_back(std::make_unique<Connection>(port, nextSource++));
    Phase signIn = run(connections, seconds, [&](int t, long i) {
      // Steps 0 to 19 use the first address, step 20 moves to a new one, step 40 to another. The
      // atomic counter gives every move a distinct address.
      if (i > 0 && i % kAttemptsPerAddress == 0) clients[t]->moveTo(nextSource++);
      return clients[t]->send(login) == 200;
    });
    report("POST /v1/auth/login", signIn);
    // A ratio near 1 means sign-in costs little beyond the password check; a lower one shows
    // overhead from the rest of the request.
    std::printf("%-34s %9.2f\n", "  sign-in / bcrypt throughput", signIn.rate() / bcrypt.rate());

    // auth on every request against the same server path without it.
    clients.clear();
    for (int i = 0; i < connections; ++i)
      clients.push_back(std::make_unique<Connection>(port, nextSource++));
    std::string health = get("/healthz");
    Phase healthz =
        run(connections, seconds, [&](int t, long) { return clients[t]->send(health) == 200; });
    report("GET /healthz (no database)", healthz);
    std::string me = get("/v1/me", "Authorization: Bearer " + token + "\r\n");
    Phase caller =
        run(connections, seconds, [&](int t, long) { return clients[t]->send(me) == 200; });
    report("GET /v1/me (auth: one query)", caller);
    // Here 401 is the expected answer, so refusals are counted as ok.
    std::string stranger = get("/v1/me", "Authorization: Bearer ses_unknown\r\n");
    Phase refused =
        run(connections, seconds, [&](int t, long) { return clients[t]->send(stranger) == 401; });
    report("GET /v1/me, unknown token (401)", refused);
    std::printf("%-34s %9.2f\n", "  /v1/me / healthz throughput", caller.rate() / healthz.rate());
    // With a fixed number of connections, 1000 * connections / rate is the mean milliseconds per
    // request on one connection. For 4 connections, 2000/s is 2 ms and 8000/s is 0.5 ms, so auth
    // would cost 1.5 ms.
    std::printf("%-34s %9.3f ms\n", "  auth cost per request (wall)",
                1000.0 * connections / caller.rate() - 1000.0 * connections / healthz.rate());

    clients.clear();
    server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    pool->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "auth_load: %s\n", e.what());
    exitCode = 1;
  }
  // Runs after success and failure alike. FORCE ends sessions still connected to the database,
  // which would otherwise make the drop fail.
  admin.exec(Context(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  admin.close();
  return exitCode;
}
