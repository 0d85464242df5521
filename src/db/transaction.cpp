#include "db/transaction.h"

namespace ravenly::db {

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
  for (auto& hook : afterCommit_) {
    try {
      hook();
    } catch (...) {
      // Ignored on purpose: the transaction is committed, and a hook that
      // fails must not make its caller believe otherwise.
    }
  }
  afterCommit_.clear();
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
