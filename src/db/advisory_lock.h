#pragma once
// Taking one of the fixed advisory locks of db/locks.h for the rest of a
// transaction.
#include <cstdint>

#include "db/transaction.h"

namespace ravenly::db {

// Waits for the exclusive lock `key`; it is released when the transaction ends.
void lockForTransaction(Executor& tx, std::int64_t key);

}  // namespace ravenly::db
