/*
 * Lends out a bounded number of database connections and takes them back. A borrower gets an idle
 * connection, opens a new one while there is room, or queues; a returned connection goes to the
 * oldest waiter, else to the idle list. The mutex guards the idle list, the queue, the closed flag
 * and `open_`, which also counts connections still being opened. Connecting and rolling back
 * happen outside the mutex, since both wait on the server.
 */
#include "db/pool.h"

#include <algorithm>

#include "db/error.h"

namespace ravenly::db {

// Only parses the connection string, so a malformed one fails here; no connection is opened yet.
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

// Entered with the lock held and left with it held, also on a throw, though it is released in
// between.
std::optional<Lease> Pool::tryTake(std::unique_lock<std::mutex>& lock, const Context& ctx) {
  auto nowTime = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    // Takes the most recently returned connection first.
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
  // Claims the slot before unlocking: with a limit of 10 and 9 open, a second caller arriving
  // during the connect sees 10 and waits.
  ++open_;
  lock.unlock();
  try {
    auto conn = connect(ctx);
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
  // The queue points at this stack object, so it must be out of the queue before the function
  // exits: whoever grants it something pops it, and the failure paths below erase it.
  waiters_.push_back(&me);
  auto giveUp = std::chrono::steady_clock::now() + options_.acquireTimeout;
  for (;;) {
    // Grants are looked at before closing, cancellation and timeout, so a connection handed over
    // at the last moment is not lost.
    if (me.conn) return Lease(this, std::move(me.conn));
    if (me.mayOpen) {
      lock.unlock();
      try {
        return Lease(this, connect(ctx));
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
    if (std::chrono::steady_clock::now() >= giveUp) {
      std::erase(waiters_, &me);
      throw PoolExhausted("no database connection became free in time", "");
    }
    // Wakes at least every 100 ms, because a cancelled context does not signal `ready`.
    auto until =
        std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), giveUp);
    if (auto d = ctx.deadline()) until = std::min(until, *d);
    me.ready.wait_until(lock, until);
  }
}

std::unique_ptr<Connection> Pool::connect(const Context& ctx) {
  auto conn = std::make_unique<Connection>(conninfo_, ctx);
  conn->execScript(
      ctx, "SET lock_timeout = " + std::to_string(options_.lockTimeout.count()) +
               "; SET statement_timeout = " + std::to_string(options_.statementTimeout.count()));
  return conn;
}

// Needs the mutex held. Counts the slot on the waiter's behalf, so the waiter must give it back if
// its connect fails.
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
    // `open_` stays as it is, since the connection only changes hands.
    next->conn = std::move(conn);
    next->ready.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
}

void Pool::ping(const Context& ctx) { exec(ctx, "SELECT 1"); }

void Pool::close() {
  // Declared outside the locked block so that the connections close after the mutex is released.
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    // Connections still on loan stay counted until they are released, which then closes them.
    open_ -= static_cast<int>(idle.size());
    for (Waiter* waiter : waiters_) waiter->ready.notify_one();
  }
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

}  // namespace ravenly::db
