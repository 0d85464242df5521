#pragma once
// One libpq connection in non-blocking mode: every wait watches its Context,
// and a cancelled or expired context cancels the running statement.
//
// Statements with parameters are prepared on the connection the first time
// their text runs and executed by name after that, so the server parses and
// plans each store statement once per connection instead of once per call.
// Callers see no difference: the same text gives the same result, a new
// connection starts with no prepared statements, and a statement the server
// no longer knows (after DISCARD, or a schema change that alters its result
// columns) is prepared again.
#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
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

  // Statements prepared on this connection so far.
  std::size_t preparedCount() const { return prepared_.size(); }

  // The most statements one connection keeps prepared. Store statements are
  // constant texts, far fewer than this; texts beyond it (built on the fly)
  // run unprepared rather than grow the server's memory without bound.
  static constexpr std::size_t kMaxPrepared = 1024;

 private:
  Result sendAndCollect(const Context& ctx, std::string_view sql,
                        const std::vector<const char*>& values);
  // The name `sql` is prepared under, preparing it first if needed; empty
  // when the cache is full.
  const std::string* preparedName(const Context& ctx, const std::string& sql, int params);

  void wait(const Context& ctx, bool forWrite);
  Result collect(const Context& ctx, bool keepLast);
  [[noreturn]] void cancelAndThrow(const Context& ctx);

  PGconn* conn_ = nullptr;
  std::chrono::steady_clock::time_point createdAt_;
  std::unordered_map<std::string, std::string> prepared_;  // text -> statement name
  std::size_t nextStatement_ = 0;
};

}  // namespace ravenly::db
