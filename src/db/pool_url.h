#pragma once
// The pool's settings travel inside the connection URL, beside libpq's own.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace ravenly::db {

struct PoolOptions {
  int maxConns = 0;  // 0: chosen from the number of cores
  int minConns = 0;
  std::chrono::milliseconds maxLifetime{std::chrono::hours(1)};
  std::chrono::milliseconds maxIdle{std::chrono::minutes(30)};
  // How long a borrower waits for a free connection before giving up.
  std::chrono::milliseconds acquireTimeout{std::chrono::seconds(5)};
  // Session limits of every connection: how long a statement may wait for a
  // lock, and run in all. A held lock or a runaway query then fails one
  // request instead of queueing every other behind it.
  std::chrono::milliseconds lockTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds statementTimeout{std::chrono::seconds(30)};
};

// Splits a connection URL into what libpq understands and the pool settings
// (`pool_max_conns`, `pool_min_conns`, `pool_max_conn_lifetime`,
// `pool_max_conn_idle_time`, `pool_acquire_timeout`, `pool_lock_timeout`,
// `pool_statement_timeout`); other parameters libpq does not know are dropped.
// Throws Error on an invalid pool setting.
std::pair<std::string, PoolOptions> parsePoolURL(std::string_view url);

}  // namespace ravenly::db
