#pragma once
// Reading and trimming the change journal that the capture trigger
// (ravenly_peer_capture in migrations.sql) fills, and the small SQL helpers
// that the generic row operations of replication share.
//
// Journal positions are drawn from a sequence when an entry is inserted, not
// when its transaction commits, so they can become visible out of order.
// Every journalling transaction therefore holds a shared advisory "fence"
// lock keyed by the sequence value it saw before drawing; a reader never
// serves a position at or above the lowest fence still held (journalSafe).
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

// One journal entry; also its wire form between sites.
struct PeerChange {
  std::int64_t seq = 0;
  std::string origin;  // site where the change was first made
  std::string tbl;
  boost::json::value pk;   // key object: column -> value
  std::string op;          // "U" (insert or update) or "D"
  boost::json::value row;  // the whole new row; null for "D"
  std::int64_t version = 0;

  // A delete carries no row, and its JSON has no "row" member at all.
  bool omitField(std::string_view name) const { return name == "row" && row.is_null(); }
};
BOOST_DESCRIBE_STRUCT(PeerChange, (), (seq, origin, tbl, pk, op, row, version))

// One page of the journal as served to another site.
struct ChangesPage {
  std::string site_id;    // the serving site; left empty by readJournal
  std::int64_t next = 0;  // the cursor to send next time
  bool more = false;      // the page was full
  std::vector<PeerChange> changes;
};
BOOST_DESCRIBE_STRUCT(ChangesPage, (), (site_id, next, more, changes))

// Highest journal position handed out so far, including positions of
// transactions still open or rolled back; 0 on a fresh sequence.
std::int64_t journalAllocated(db::Pool& pool, const Context& ctx);

// The safe head: the highest position a reader may serve. Every entry at or
// below it belongs to a transaction that had ended when it was computed.
std::int64_t journalSafe(db::Pool& pool, const Context& ctx);

// Entries after `after` up to the safe head, skipping those whose origin is
// `excludedOrigin` (the reader's own changes) while still moving the cursor
// past them; at most `limit` entries. A full page reports `more` and `next` =
// its last position; otherwise `next` is the safe head. `limit` 0 answers
// the safe head without reading entries. Database errors are thrown.
ChangesPage readJournal(db::Pool& pool, const Context& ctx, std::string_view excludedOrigin,
                        std::int64_t after, std::int64_t limit);

// An SQL identifier in double quotes, inner double quotes doubled.
std::string quoteIdentifier(std::string_view name);

// `alias."a",alias."b"` — the key columns qualified by `alias`.
std::string pkListSQL(std::string_view alias, std::span<const std::string_view> columns);

// `jsonb_build_object('a',alias."a",...)` — the key object of a row.
std::string pkObjectSQL(std::string_view alias, std::span<const std::string_view> columns);

// Reads an integer query parameter the way Go's fmt.Sscan reads an int64:
// leading white space skipped, optional sign, 0x/0o/0b or a leading 0
// (octal), underscores between digits, text after the number ignored. The
// empty text is 0. Nothing when the text does not start with a number or the
// number does not fit in 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text);

// Removes journal entries every other member has confirmed (after 10
// minutes) or that are older than 7 days whatever the members have read,
// raising peer_self.pruned_through to the highest removed position; then
// tombstones older than 30 days and join tokens expired more than a day ago.
// The first failing statement ends the run with its error; earlier ones stay.
void pruneJournal(db::Pool& pool, const Context& ctx, std::string_view selfSiteId);

}  // namespace ravenly
