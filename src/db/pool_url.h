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
};

// Splits a connection URL into what libpq understands and the pool settings
// (`pool_max_conns`, `pool_min_conns`, `pool_max_conn_lifetime`,
// `pool_max_conn_idle_time`); other parameters libpq does not know are dropped.
// Throws Error on an invalid pool setting.
std::pair<std::string, PoolOptions> parsePoolURL(std::string_view url);

}  // namespace ravenly::db
