#pragma once
// Transactions and savepoints as objects: rolled back unless committed, on
// every path.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "db/pool.h"

namespace ravenly::db {

// Something statements run on: a transaction, or the pool directly (each
// statement then on its own). Stores take one, so the same SQL serves both.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result execParams(std::string_view sql, const std::vector<Param>& params) = 0;
  virtual const Context& context() const = 0;
  template <class... Args>
  Result exec(std::string_view sql, const Args&... args) {
    std::vector<Param> params{toParam(args)...};
    return execParams(sql, params);
  }
};

// Statements straight on the pool, each on whatever connection is free.
class Autocommit final : public Executor {
 public:
  Autocommit(Pool& pool, const Context& ctx) : pool_(pool), ctx_(ctx) {}
  Result execParams(std::string_view sql, const std::vector<Param>& params) override {
    auto conn = pool_.acquire(ctx_);
    return conn->execParams(ctx_, sql, params);
  }
  const Context& context() const override { return ctx_; }

 private:
  Pool& pool_;
  Context ctx_;
};

// A transaction on one borrowed connection: rolled back unless committed.
class Tx final : public Executor {
 public:
  Tx(Pool& pool, const Context& ctx, std::string_view begin = "BEGIN");
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  using Executor::exec;
  Result execParams(std::string_view sql, const std::vector<Param>& params) override {
    return lease_->execParams(ctx_, sql, params);
  }
  void execScript(std::string_view sql) { lease_->execScript(ctx_, sql); }
  void commit();
  void rollback();
  const Context& context() const override { return ctx_; }
  Connection& connection() { return *lease_; }

  // Runs `hook` on the committing thread once COMMIT has succeeded, never
  // after a rollback: for telling others about rows they can only see from
  // then on (waking the devices a delivery was written for). Hooks run in the
  // order they were added and must not throw.
  void afterCommit(std::function<void()> hook) { afterCommit_.push_back(std::move(hook)); }

 private:
  Context ctx_;
  Lease lease_;
  bool done_ = false;
  std::vector<std::function<void()>> afterCommit_;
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
