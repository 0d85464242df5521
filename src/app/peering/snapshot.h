#pragma once
// Copying the whole replicated data set from one member: right after joining
// and after a journal gap. The cursors of every member are fixed first, then
// every replicated table is copied page by page under the last-writer-wins
// register, local rows the source no longer has are swept away, and the site
// switches to "active" so that pulling resumes from the fixed cursors and
// replays whatever changed meanwhile.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/peering/peering_deps.h"
#include "app/peering/tables.h"
#include "core/context.h"
#include "core/json.h"

namespace ravenly {

inline constexpr std::int64_t kSnapshotPageSize = 500;

// One row of a snapshot page, with its version register at the source
// (0 and '' when the row has none).
struct SnapshotRow {
  json::value row;
  std::int64_t version = 0;
  std::string site;
};
BOOST_DESCRIBE_STRUCT(SnapshotRow, (), (row, version, site))

struct SnapshotPage {
  std::vector<SnapshotRow> rows;
};
BOOST_DESCRIBE_STRUCT(SnapshotPage, (), (rows))

// The whole copy from view.snapshotFrom, ending with the switch to "active".
// Throws on any failure; the caller shows it to the administrator and starts
// over on its next tick. Returns the number of rows received.
// Shows `text` as the progress of joining or resynchronisation.
void storeSyncProgress(db::Pool& pool, const Context& ctx, std::string_view text);

std::int64_t snapshotFrom(PeeringDeps& deps, const Context& ctx, const PeerView& view);

// The key object of `row`: only the key columns, members sorted by name, a
// missing column as null.
json::value snapshotPK(const json::value& row, const PeerTable& table);

// Applies one page in one transaction (versions registered, nothing
// journalled) and records every key of the page as seen. A row that breaks
// a constraint is logged and skipped; any other failure rolls the page back
// and is thrown.
void applySnapshotPage(PeeringDeps& deps, const Context& ctx, const PeerTable& table,
                       std::string_view sourceSiteId, const std::vector<SnapshotRow>& rows);

// Deletes, in one transaction and children first, every local row the
// source did not send in this copy, except rows this site itself wrote at or
// after `startMicros` (Unix microseconds, the clock of the versions). A table
// whose deletions would break a constraint keeps all its rows.
void sweepAfterSnapshot(PeeringDeps& deps, const Context& ctx, std::string_view selfSiteId,
                        std::string_view sourceSiteId, std::int64_t startMicros);

}  // namespace ravenly
