/*
 * Passes the key as a parameter to pg_advisory_xact_lock, whose lock PostgreSQL drops at commit or
 * rollback.
 */
#include "db/advisory_lock.h"

#include <string_view>

namespace ravenly::db {
namespace {

constexpr std::string_view kTakeLock = "SELECT pg_advisory_xact_lock($1)";

}  // namespace

void lockForTransaction(Executor& tx, std::int64_t key) { tx.exec(kTakeLock, key); }

}  // namespace ravenly::db
