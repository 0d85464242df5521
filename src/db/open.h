#pragma once
#include <memory>
#include <string_view>

#include "core/context.h"
#include "db/pool.h"

namespace ravenly::db {

// The migration files joined in order, embedded at build time, and the
// version the last of them records.
extern const std::string_view kMigrationScript;
extern const int kSchemaVersion;

// Creates the pool, proves the database reachable and brings the schema to
// its latest version in one transaction; a database that already records
// every version up to it is left alone without taking the migration lock,
// which keeps a restart quick. Throws db::Error on any failure,
// leaving the database as it was.
std::unique_ptr<Pool> Open(const Context& ctx, std::string_view url);

}  // namespace ravenly::db
