#pragma once
// Lists passed to a query as one parameter: `= ANY($1::text[])`,
// `unnest($1::text[])`.
#include <string>
#include <vector>

namespace ravenly::db {

// The PostgreSQL text array literal of `items`, every element quoted, so
// any character is safe inside it.
std::string textArray(const std::vector<std::string>& items);

}  // namespace ravenly::db
