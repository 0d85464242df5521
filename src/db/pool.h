#pragma once
// A thin RAII layer over libpq: connections, a pool, parameterised queries
// with deadlines and cancellation, transactions and savepoints.
#include <libpq-fe.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"

namespace ravenly::db {

// A database failure. `sqlstate` is the server's five-character code, empty
// for client-side failures (connection lost, cancelled, timed out).
struct Error : std::runtime_error {
  Error(const std::string& message, std::string sqlstate)
      : std::runtime_error(message), sqlstate(std::move(sqlstate)) {}
  std::string sqlstate;
};

inline constexpr std::string_view kUniqueViolation = "23505";

// Query parameters travel as text (or null); PostgreSQL infers their types.
using Param = std::optional<std::string>;

Param toParam(std::nullptr_t);
Param toParam(std::string_view v);
Param toParam(const std::string& v);
Param toParam(const char* v);
Param toParam(bool v);
Param toParam(int v);
Param toParam(long v);
Param toParam(long long v);
Param toParam(unsigned v);
Param toParam(unsigned long v);
Param toParam(double v);
Param toParam(Time v);
Param toParam(const boost::json::value& v);
template <class T>
Param toParam(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return toParam(*v);
}
inline Param toParam(const Param& v) { return v; }

// Raw bytes as a bytea parameter in hex text form.
Param bytea(std::string_view bytes);

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* res) : res_(res, PQclear) {}

  int rows() const { return res_ ? PQntuples(res_.get()) : 0; }
  int columns() const { return res_ ? PQnfields(res_.get()) : 0; }
  bool empty() const { return rows() == 0; }
  // Number of rows an INSERT/UPDATE/DELETE touched.
  std::int64_t affected() const;
  int column(std::string_view name) const;  // throws when absent
  std::string_view columnName(int c) const { return PQfname(res_.get(), c); }

  bool isNull(int row, int col) const { return PQgetisnull(res_.get(), row, col); }
  std::string_view view(int row, int col) const;
  std::string text(int row, int col) const { return std::string(view(row, col)); }
  std::optional<std::string> optText(int row, int col) const;
  std::int64_t int64(int row, int col) const;
  bool boolean(int row, int col) const;
  double number(int row, int col) const;
  Time time(int row, int col) const;
  std::optional<Time> optTime(int row, int col) const;
  boost::json::value json(int row, int col) const;  // null column -> JSON null
  std::string bytes(int row, int col) const;        // bytea

 private:
  std::shared_ptr<PGresult> res_;
};

// One libpq connection. Not thread-safe; owned by one caller at a time.
class Connection {
 public:
  Connection(const std::string& conninfo, const Context& ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  template <class... Args>
  Result exec(const Context& ctx, std::string_view sql, const Args&... args) {
    std::vector<Param> params{toParam(args)...};
    return execParams(ctx, sql, params);
  }
  Result execParams(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  // Runs a multi-statement script without parameters.
  void execScript(const Context& ctx, std::string_view sql);

  bool ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
  bool idleInTransaction() const;
  PGconn* raw() { return conn_; }

  std::chrono::steady_clock::time_point createdAt() const { return createdAt_; }
  std::chrono::steady_clock::time_point lastUsed;

 private:
  void wait(const Context& ctx, bool forWrite);
  Result collect(const Context& ctx, bool keepLast);
  [[noreturn]] void cancelAndThrow(const Context& ctx);

  PGconn* conn_ = nullptr;
  std::chrono::steady_clock::time_point createdAt_;
};

struct PoolOptions {
  int maxConns = 0;  // 0: chosen from the number of cores
  int minConns = 0;
  std::chrono::milliseconds maxLifetime{std::chrono::hours(1)};
  std::chrono::milliseconds maxIdle{std::chrono::minutes(30)};
};

// Splits a connection URL into what libpq understands and the pool settings
// (`pool_max_conns`, `pool_min_conns`, `pool_max_conn_lifetime`,
// `pool_max_conn_idle_time`); other parameters libpq does not know are dropped.
// Throws Error on an invalid pool setting.
std::pair<std::string, PoolOptions> parsePoolURL(std::string_view url);

class Pool;

// A connection borrowed from the pool; returned (or discarded when broken or
// left inside a transaction) on destruction.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // Parses the URL; connects lazily.
  explicit Pool(std::string_view url);
  ~Pool();

  Lease acquire(const Context& ctx);

  // One statement on a pooled connection, outside any explicit transaction.
  template <class... Args>
  Result exec(const Context& ctx, std::string_view sql, const Args&... args) {
    auto conn = acquire(ctx);
    return conn->exec(ctx, sql, args...);
  }

  // A multi-statement script without parameters on a pooled connection.
  void execScript(const Context& ctx, std::string_view sql) {
    auto conn = acquire(ctx);
    conn->execScript(ctx, sql);
  }

  void ping(const Context& ctx);
  // Closes idle connections and refuses new acquisitions.
  void close();
  int maxConns() const { return options_.maxConns; }
  // Borrowers waiting for a connection right now (tests and diagnostics).
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  const PoolOptions& options() const { return options_; }

 private:
  friend class Lease;
  void release(std::unique_ptr<Connection> conn);
  // An idle or new connection, or nothing when the pool is at its size.
  // REQUIRES: `lock` holds mutex_ (it is released while connecting).
  std::optional<Lease> tryTake(std::unique_lock<std::mutex>& lock, const Context& ctx);
  // Lets the oldest waiter open a connection when there is room.
  // REQUIRES: mutex_ held.
  void grantSlot();

  // A borrower waiting for a connection: handed one, or allowed to open one.
  struct Waiter {
    std::condition_variable ready;
    std::unique_ptr<Connection> conn;
    bool mayOpen = false;
  };

  std::string conninfo_;
  PoolOptions options_;
  // Guards idle_, open_, closed_ and waiters_.
  std::mutex mutex_;
  std::deque<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::deque<Waiter*> waiters_;  // oldest first
};

// A transaction on one borrowed connection: rolled back unless committed.
class Tx {
 public:
  Tx(Pool& pool, const Context& ctx, std::string_view begin = "BEGIN");
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  template <class... Args>
  Result exec(std::string_view sql, const Args&... args) {
    return lease_->exec(ctx_, sql, args...);
  }
  Result execParams(std::string_view sql, const std::vector<Param>& params) {
    return lease_->execParams(ctx_, sql, params);
  }
  void execScript(std::string_view sql) { lease_->execScript(ctx_, sql); }
  void commit();
  void rollback();
  const Context& context() const { return ctx_; }
  Connection& connection() { return *lease_; }

 private:
  Context ctx_;
  Lease lease_;
  bool done_ = false;
};

// A savepoint inside a transaction: rolled back to unless released.
class Savepoint {
 public:
  Savepoint(Tx& tx, std::string name);
  ~Savepoint();
  void release();
  void rollback();

 private:
  Tx& tx_;
  std::string name_;
  bool done_ = false;
};

}  // namespace ravenly::db
