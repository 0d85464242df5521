#pragma once
// One libpq connection in non-blocking mode: every wait watches its Context,
// and a cancelled or expired context cancels the running statement.
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "db/params.h"
#include "db/result.h"

namespace ravenly::db {

// Not thread-safe; owned by one caller at a time.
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

}  // namespace ravenly::db
