#pragma once
// Lists passed to a query as one parameter: `= ANY($1::text[])`,
// `unnest($1::text[])`.
#include <string>
#include <vector>

namespace ravenly::db {

// The PostgreSQL text array literal of `items`, every element quoted, so
// any character is safe inside it.
std::string textArray(const std::vector<std::string>& items);

// The items a text parameter can carry: ids from outside holding a NUL or
// invalid UTF-8 name no stored row, so they are left out of the query.
std::vector<std::string> storableItems(const std::vector<std::string>& items);

}  // namespace ravenly::db
