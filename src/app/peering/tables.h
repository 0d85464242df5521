#pragma once
// The replicated tables: which tables travel between sites and how a row of
// each is identified. The capture trigger is attached to exactly these tables
// with the same key columns (migrations.sql); the order is the copy order of a
// snapshot (parents before children), and its reverse the order of the sweep
// that follows one.
#include <array>
#include <span>
#include <string_view>

#include "core/json.h"

namespace ravenly {

struct PeerTable {
  std::string_view name;
  // Primary-key columns, in the order the key object is built.
  std::span<const std::string_view> keys;
  // Columns that never leave this site: left out of every journal entry and
  // snapshot row served to another site. A row that arrives without them
  // leaves them as they are here.
  std::span<const std::string_view> local = {};
};

extern const std::array<PeerTable, 19> kPeerTables;

// The entry for `name`, or null for a table that is not replicated. Table
// names that come from a request or a peer must pass through here before
// they are spliced into SQL.
const PeerTable* findPeerTable(std::string_view name);

// `row` (a whole row of `table` as JSON) as another site may see it: without
// the table's local columns.
void dropLocalColumns(const PeerTable& table, json::value& row);

}  // namespace ravenly
