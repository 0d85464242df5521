#pragma once
#include <memory>
#include <string_view>

#include "core/context.h"
#include "db/pool.h"

namespace ravenly::db {

// The migration files joined in order, embedded at build time.
extern const std::string_view kMigrationScript;

// Creates the pool, proves the database reachable and brings the schema to
// its latest version in one transaction. Throws db::Error on any failure,
// leaving the database as it was.
std::unique_ptr<Pool> Open(const Context& ctx, std::string_view url);

}  // namespace ravenly::db
