#include "db/pool.h"

#include <poll.h>

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>
#include <cstring>
#include <set>
#include <thread>

#include "core/json.h"

namespace ravenly::db {
namespace {

// How often a waiting query looks at its context.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

std::string clientError(PGconn* conn, std::string_view fallback) {
  std::string message = conn ? PQerrorMessage(conn) : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? std::string(fallback) : message;
}

Error resultError(PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  std::string message;
  if (primary) {
    message = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) message += std::string(" (SQLSTATE ") + state + ")";
  } else {
    message = PQresultErrorMessage(res);
    while (!message.empty() && message.back() == '\n') message.pop_back();
  }
  return Error(message, state ? state : "");
}

// Go-style durations as pgx accepts them: "90s", "1h30m", "500ms".
std::chrono::milliseconds parseDuration(std::string_view text, std::string_view name) {
  if (text.empty()) throw Error("invalid " + std::string(name) + ": empty", "");
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    if (start == i) throw Error("invalid " + std::string(name) + ": " + std::string(text), "");
    double number = std::stod(std::string(text.substr(start, i - start)));
    std::size_t unitStart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    double ms;
    if (unit == "ms")
      ms = 1;
    else if (unit == "s")
      ms = 1000;
    else if (unit == "m")
      ms = 60000;
    else if (unit == "h")
      ms = 3600000;
    else if (unit == "us" || unit == "µs")
      ms = 0.001;
    else if (unit == "ns")
      ms = 0.000001;
    else
      throw Error("invalid " + std::string(name) + ": " + std::string(text), "");
    total += number * ms;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

int parseCount(std::string_view text, std::string_view name) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 0) {
    throw Error("invalid " + std::string(name) + ": " + std::string(text), "");
  }
  return value;
}

const std::set<std::string>& libpqKeywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> out;
    PQconninfoOption* options = PQconndefaults();
    for (auto* o = options; o && o->keyword; ++o) out.insert(o->keyword);
    PQconninfoFree(options);
    return out;
  }();
  return keywords;
}

void applyPoolSetting(PoolOptions& options, std::string_view key, std::string_view value) {
  if (key == "pool_max_conns") {
    options.maxConns = parseCount(value, key);
    if (options.maxConns < 1) throw Error("pool_max_conns too small: " + std::string(value), "");
  } else if (key == "pool_min_conns") {
    options.minConns = parseCount(value, key);
  } else if (key == "pool_max_conn_lifetime") {
    options.maxLifetime = parseDuration(value, key);
  } else if (key == "pool_max_conn_idle_time") {
    options.maxIdle = parseDuration(value, key);
  }
}

}  // namespace

// ---- parameters ----

Param toParam(std::nullptr_t) { return std::nullopt; }
Param toParam(std::string_view v) { return std::string(v); }
Param toParam(const std::string& v) { return v; }
Param toParam(const char* v) { return std::string(v); }
Param toParam(bool v) { return std::string(v ? "true" : "false"); }
Param toParam(int v) { return std::to_string(v); }
Param toParam(long v) { return std::to_string(v); }
Param toParam(long long v) { return std::to_string(v); }
Param toParam(unsigned v) { return std::to_string(v); }
Param toParam(unsigned long v) { return std::to_string(v); }
Param toParam(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
Param toParam(Time v) { return formatTime(v); }
Param toParam(const boost::json::value& v) { return json::serialize(v); }
Param bytea(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// ---- results ----

std::int64_t Result::affected() const {
  const char* n = res_ ? PQcmdTuples(res_.get()) : "";
  return *n ? std::stoll(n) : 0;
}

int Result::column(std::string_view name) const {
  int c = PQfnumber(res_.get(), std::string(name).c_str());
  if (c < 0) throw Error("no column " + std::string(name) + " in result", "");
  return c;
}

std::string_view Result::view(int row, int col) const {
  return std::string_view(PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
}

std::optional<std::string> Result::optText(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return text(row, col);
}

std::int64_t Result::int64(int row, int col) const {
  auto v = view(row, col);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) {
    throw Error("column " + std::string(columnName(col)) + " is not an integer", "");
  }
  return out;
}

bool Result::boolean(int row, int col) const { return view(row, col) == "t"; }

double Result::number(int row, int col) const { return std::stod(text(row, col)); }

Time Result::time(int row, int col) const {
  auto t = parsePostgresTime(view(row, col));
  if (!t) throw Error("column " + std::string(columnName(col)) + " is not a timestamptz", "");
  return *t;
}

std::optional<Time> Result::optTime(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return time(row, col);
}

boost::json::value Result::json(int row, int col) const {
  if (isNull(row, col)) return nullptr;
  return boost::json::parse(view(row, col));
}

std::string Result::bytes(int row, int col) const {
  std::size_t len = 0;
  auto* raw = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(res_.get(), row, col)), &len);
  if (!raw) throw Error("bad bytea value", "");
  std::string out(reinterpret_cast<char*>(raw), len);
  PQfreemem(raw);
  return out;
}

// ---- connection ----

Connection::Connection(const std::string& conninfo, const Context& ctx)
    : createdAt_(std::chrono::steady_clock::now()) {
  lastUsed = createdAt_;
  conn_ = PQconnectStart(conninfo.c_str());
  if (!conn_) throw Error("out of memory creating a connection", "");
  if (PQstatus(conn_) == CONNECTION_BAD) {
    std::string message = clientError(conn_, "connection failed");
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error(message, "08001");
  }
  for (PostgresPollingStatusType status = PGRES_POLLING_WRITING;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) {
      std::string message = clientError(conn_, "connection failed");
      PQfinish(conn_);
      conn_ = nullptr;
      throw Error(message, "08001");
    }
    try {
      wait(ctx, status == PGRES_POLLING_WRITING);
    } catch (...) {
      PQfinish(conn_);
      conn_ = nullptr;
      throw;
    }
    status = PQconnectPoll(conn_);
  }
  // Notices ("relation already exists, skipping" and the like) are not errors
  // and must not reach standard output, which carries only JSON log lines.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(conn_, 1) != 0) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error("cannot make the connection non-blocking", "");
  }
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

bool Connection::idleInTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

void Connection::wait(const Context& ctx, bool forWrite) {
  for (;;) {
    if (ctx.done()) throw Error(ctx.reason(), "");
    auto slice = kPollSlice;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *d - std::chrono::steady_clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(1), kPollSlice);
    }
    pollfd fd{PQsocket(conn_), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&fd, 1, static_cast<int>(slice.count()));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) throw Error(std::string("poll: ") + std::strerror(errno), "");
  }
}

[[noreturn]] void Connection::cancelAndThrow(const Context& ctx) {
  // Ask the server to stop, then drain what it sends so the connection is
  // clean for its next user; give up on the connection if that takes too long.
  if (PGcancel* cancel = PQgetCancel(conn_)) {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
  Context drain = Context().withTimeout(std::chrono::seconds(5));
  try {
    while (true) {
      while (PQisBusy(conn_)) {
        wait(drain, false);
        if (!PQconsumeInput(conn_)) break;
      }
      PGresult* res = PQgetResult(conn_);
      if (!res) break;
      PQclear(res);
      if (PQstatus(conn_) == CONNECTION_BAD) break;
    }
  } catch (const Error&) {
    PQfinish(conn_);  // unusable; the pool discards it
    conn_ = nullptr;
  }
  throw Error(ctx.reason(), "");
}

Result Connection::collect(const Context& ctx, bool keepLast) {
  // Flush the outgoing query.
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) throw Error(clientError(conn_, "send failed"), "08006");
    try {
      wait(ctx, true);
    } catch (const Error&) {
      if (ctx.done()) cancelAndThrow(ctx);
      throw;
    }
    if (!PQconsumeInput(conn_)) throw Error(clientError(conn_, "connection lost"), "08006");
  }
  Result last;
  std::optional<Error> failure;
  for (;;) {
    while (PQisBusy(conn_)) {
      try {
        wait(ctx, false);
      } catch (const Error&) {
        if (ctx.done()) cancelAndThrow(ctx);
        throw;
      }
      if (!PQconsumeInput(conn_)) throw Error(clientError(conn_, "connection lost"), "08006");
    }
    PGresult* res = PQgetResult(conn_);
    if (!res) break;
    auto status = PQresultStatus(res);
    if (status == PGRES_FATAL_ERROR) {
      if (!failure) failure = resultError(res);
      PQclear(res);
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      PQclear(res);
      throw Error("COPY is not supported", "");
    } else if (keepLast) {
      last = Result(res);
    } else {
      PQclear(res);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  if (failure) throw *failure;
  if (PQstatus(conn_) == CONNECTION_BAD)
    throw Error(clientError(conn_, "connection lost"), "08006");
  return last;
}

Result Connection::execParams(const Context& ctx, std::string_view sql,
                              const std::vector<Param>& params) {
  if (!conn_) throw Error("connection closed", "08003");
  if (ctx.done()) throw Error(ctx.reason(), "");
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  std::string query(sql);
  if (!PQsendQueryParams(conn_, query.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0)) {
    throw Error(clientError(conn_, "send failed"), "08006");
  }
  lastUsed = std::chrono::steady_clock::now();
  return collect(ctx, true);
}

void Connection::execScript(const Context& ctx, std::string_view sql) {
  if (!conn_) throw Error("connection closed", "08003");
  std::string query(sql);
  if (!PQsendQuery(conn_, query.c_str())) throw Error(clientError(conn_, "send failed"), "08006");
  lastUsed = std::chrono::steady_clock::now();
  collect(ctx, false);
}

// ---- pool ----

std::pair<std::string, PoolOptions> parsePoolURL(std::string_view url) {
  PoolOptions options;
  std::string conninfo;
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw Error("invalid database URL: " + parsed.error().message(), "");
    boost::urls::url u = *parsed;
    const auto& known = libpqKeywords();
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto param : u.params()) {
      std::string key = param.key;
      if (key.starts_with("pool_")) {
        applyPoolSetting(options, key, param.value);
      } else if (known.count(key)) {
        kept.emplace_back(key, param.value);
      }
    }
    u.remove_query();
    for (auto& [k, v] : kept) u.params().append({k, v});
    conninfo = std::string(u.buffer());
  } else {
    // keyword=value form: drop the pool settings, libpq rejects unknown keywords.
    std::string_view rest = url;
    while (!rest.empty()) {
      auto space = rest.find_first_of(" \t\n");
      std::string_view token = rest.substr(0, space);
      rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
      if (token.empty()) continue;
      auto eq = token.find('=');
      if (eq != std::string_view::npos && token.substr(0, eq).starts_with("pool_")) {
        applyPoolSetting(options, token.substr(0, eq), token.substr(eq + 1));
        continue;
      }
      if (!conninfo.empty()) conninfo += ' ';
      conninfo += token;
    }
  }
  if (options.maxConns == 0) {
    options.maxConns = std::max(10, 4 * static_cast<int>(std::thread::hardware_concurrency()));
  }
  return {conninfo, options};
}

Pool::Pool(std::string_view url) {
  auto [conninfo, options] = parsePoolURL(url);
  conninfo_ = std::move(conninfo);
  options_ = options;
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo_.c_str(), &err);
  if (!parsed) {
    std::string message = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw Error(message, "");
  }
  PQconninfoFree(parsed);
}

Pool::~Pool() { close(); }

std::optional<Lease> Pool::tryTake(std::unique_lock<std::mutex>& lock, const Context& ctx) {
  auto nowTime = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    bool stale = nowTime - conn->createdAt() > options_.maxLifetime ||
                 nowTime - conn->lastUsed > options_.maxIdle || !conn->ok();
    if (!stale) return Lease(this, std::move(conn));
    --open_;
    lock.unlock();
    conn.reset();  // closing talks to the server; not under the lock
    lock.lock();
  }
  if (open_ >= options_.maxConns) return std::nullopt;
  ++open_;
  lock.unlock();
  try {
    auto conn = std::make_unique<Connection>(conninfo_, ctx);
    lock.lock();
    return Lease(this, std::move(conn));
  } catch (...) {
    lock.lock();
    --open_;
    grantSlot();
    throw;
  }
}

Lease Pool::acquire(const Context& ctx) {
  std::unique_lock lock(mutex_);
  if (closed_) throw Error("pool closed", "");
  if (waiters_.empty()) {
    if (auto lease = tryTake(lock, ctx)) return std::move(*lease);
  }
  // Borrowers are served in arrival order: a returned connection goes straight
  // to the oldest waiter, so a newcomer can never take it from under them.
  Waiter me;
  waiters_.push_back(&me);
  for (;;) {
    if (me.conn) return Lease(this, std::move(me.conn));
    if (me.mayOpen) {
      lock.unlock();
      try {
        return Lease(this, std::make_unique<Connection>(conninfo_, ctx));
      } catch (...) {
        lock.lock();
        --open_;
        grantSlot();
        throw;
      }
    }
    if (closed_ || ctx.done()) {
      std::erase(waiters_, &me);
      throw Error(closed_ ? "pool closed" : ctx.reason(), "");
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    if (auto d = ctx.deadline()) until = std::min(until, *d);
    me.ready.wait_until(lock, until);
  }
}

void Pool::grantSlot() {
  if (waiters_.empty() || closed_ || open_ >= options_.maxConns) return;
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  ++open_;
  next->mayOpen = true;
  next->ready.notify_one();
}

void Pool::release(std::unique_ptr<Connection> conn) {
  if (conn && conn->ok() && conn->idleInTransaction()) {
    // A borrower left a transaction open: end it before anyone else sees it.
    try {
      conn->execScript(Context().withTimeout(std::chrono::seconds(5)), "ROLLBACK");
    } catch (const Error&) {
      conn.reset();
    }
  }
  std::unique_lock lock(mutex_);
  if (!conn || !conn->ok() || closed_) {
    --open_;
    grantSlot();
    lock.unlock();
    return;  // conn closes as it goes out of scope
  }
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->conn = std::move(conn);
    next->ready.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
}

void Pool::ping(const Context& ctx) { exec(ctx, "SELECT 1"); }

void Pool::close() {
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    for (Waiter* waiter : waiters_) waiter->ready.notify_one();
  }
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

// ---- transactions ----

Tx::Tx(Pool& pool, const Context& ctx, std::string_view begin)
    : ctx_(ctx), lease_(pool.acquire(ctx)) {
  lease_->execScript(ctx_, begin);
}

Tx::~Tx() {
  if (!done_) {
    try {
      rollback();
    } catch (...) {
      // Ignored on purpose: the pool ends or discards a connection that is
      // still inside a transaction when it comes back.
    }
  }
}

void Tx::commit() {
  done_ = true;
  lease_->execScript(ctx_, "COMMIT");
}

void Tx::rollback() {
  done_ = true;
  if (lease_->ok()) {
    lease_->execScript(Context().withTimeout(std::chrono::seconds(5)), "ROLLBACK");
  }
}

Savepoint::Savepoint(Tx& tx, std::string name) : tx_(tx), name_(std::move(name)) {
  tx_.execScript("SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
  if (!done_) {
    try {
      rollback();
    } catch (...) {
      // Ignored on purpose: the enclosing transaction is rolled back anyway.
    }
  }
}

void Savepoint::release() {
  done_ = true;
  tx_.execScript("RELEASE SAVEPOINT " + name_);
}

void Savepoint::rollback() {
  done_ = true;
  tx_.execScript("ROLLBACK TO SAVEPOINT " + name_);
}

}  // namespace ravenly::db
