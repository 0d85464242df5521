#pragma once
// The connection pool: borrowers are served in arrival order, and a
// connection comes back clean (never inside a transaction) or not at all.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "db/connection.h"
#include "db/pool_url.h"

namespace ravenly::db {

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
  // Connections open right now, idle or lent out (diagnostics).
  int open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // Connections lent out right now (diagnostics).
  int inUse() {
    std::lock_guard lock(mutex_);
    return open_ - static_cast<int>(idle_.size());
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
  // A new connection with the pool's session limits.
  std::unique_ptr<Connection> connect(const Context& ctx);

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

}  // namespace ravenly::db
