#include "app/peering/journal.h"

#include <limits>
#include <stdexcept>

#include "app/peering/tables.h"
#include "db/locks.h"
#include "db/pool.h"

namespace ravenly {
namespace {

constexpr std::string_view kJournalAllocated =
    "SELECT CASE WHEN is_called THEN last_value ELSE last_value-1 END FROM peer_changes_seq_seq";

// The lowest fence key held by any open transaction of this database, as a
// journal position (null when none is held). Only granted bigint-form
// advisory locks in the fence range count; 281474976710656 is 2^48.
constexpr std::string_view kLowestFence =
    "SELECT min(((l.classid::bigint<<32)|l.objid::bigint)-$1::bigint) FROM pg_locks l "
    "WHERE l.locktype='advisory' AND l.objsubid=1 AND l.granted "
    "AND l.database=(SELECT oid FROM pg_database WHERE datname=current_database()) "
    "AND ((l.classid::bigint<<32)|l.objid::bigint) BETWEEN $1::bigint AND "
    "$1::bigint+281474976710656";

constexpr std::string_view kReadJournal =
    "SELECT seq,origin,tbl,pk,op,row,version FROM peer_changes "
    "WHERE seq>$1 AND seq<=$2 AND origin<>$3 ORDER BY seq LIMIT $4";

// An entry goes once every other member has confirmed it and it is older
// than 10 minutes, or once it is older than 7 days whatever the members have
// read. A member without a peer_links row has confirmed nothing; with no
// other member the floor is the whole journal.
constexpr std::string_view kPruneJournal = R"sql(
WITH floor AS (
  SELECT min(coalesce(l.served_cursor,0)) AS seq
    FROM peer_sites s LEFT JOIN peer_links l ON l.site_id=s.site_id
   WHERE s.site_id<>$1),
gone AS (
  DELETE FROM peer_changes
   WHERE (seq<=coalesce((SELECT seq FROM floor),(SELECT max(seq) FROM peer_changes))
          AND created_at<now()-interval '10 minutes')
      OR created_at<now()-interval '7 days'
  RETURNING seq)
UPDATE peer_self SET pruned_through=greatest(pruned_through,coalesce((SELECT max(seq) FROM gone),0)))sql";

constexpr std::string_view kPruneTombstones =
    "DELETE FROM peer_versions WHERE deleted AND updated_at<now()-interval '30 days'";

constexpr std::string_view kPruneJoinTokens =
    "DELETE FROM peer_join_tokens WHERE expires_at<now()-interval '1 day'";

std::int64_t allocated(db::Connection& conn, const Context& ctx) {
  return conn.exec(ctx, kJournalAllocated).int64(0, 0);
}

// The order matters: the allocated head must be read before the lock table.
// Every position up to it was drawn by a transaction that already held its
// fence lock; if that transaction is still open when the locks are read, its
// key (never above its positions) holds the safe head below them.
std::int64_t safeHead(db::Connection& conn, const Context& ctx) {
  std::int64_t head = allocated(conn, ctx);
  auto fence = conn.exec(ctx, kLowestFence, db::kJournalFenceBase);
  if (fence.isNull(0, 0)) return head;
  return std::min(head, fence.int64(0, 0) - 1);
}

std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// ---- parseInt64 -------------------------------------------------------------

// Length of the white-space character at the start of `s` (0 when none): the
// ASCII spaces and the Unicode space characters, in UTF-8.
std::size_t spaceLength(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)
      return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  return 0;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::int64_t journalAllocated(db::Pool& pool, const Context& ctx) {
  auto conn = pool.acquire(ctx);
  return allocated(*conn, ctx);
}

std::int64_t journalSafe(db::Pool& pool, const Context& ctx) {
  auto conn = pool.acquire(ctx);
  return safeHead(*conn, ctx);
}

ChangesPage readJournal(db::Pool& pool, const Context& ctx, std::string_view excludedOrigin,
                        std::int64_t after, std::int64_t limit) {
  if (limit < 0) throw std::invalid_argument("readJournal: negative limit");
  ChangesPage page;
  page.next = after;
  auto conn = pool.acquire(ctx);
  std::int64_t safe = safeHead(*conn, ctx);
  if (after >= safe) return page;
  if (limit == 0) {
    page.next = safe;
    return page;
  }
  page.changes =
      conn->exec(ctx, kReadJournal, after, safe, excludedOrigin, limit).all<PeerChange>();
  for (PeerChange& change : page.changes) {
    if (const PeerTable* table = findPeerTable(change.tbl)) dropLocalColumns(*table, change.row);
  }
  // A full page may stop short of the safe head; otherwise everything up to
  // it was scanned, including entries skipped for their origin.
  if (static_cast<std::int64_t>(page.changes.size()) == limit) {
    page.next = page.changes.back().seq;
    page.more = true;
  } else {
    page.next = safe;
  }
  return page;
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string pkListSQL(std::string_view alias, std::span<const std::string_view> columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += alias;
    out += '.';
    out += quoteIdentifier(columns[i]);
  }
  return out;
}

std::string pkObjectSQL(std::string_view alias, std::span<const std::string_view> columns) {
  std::string out = "jsonb_build_object(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    // Quotes are doubled even though key columns come from kPeerTables: the
    // helper must stay safe for any name it is ever given.
    out += singleQuoted(columns[i]);
    out += ',';
    out += alias;
    out += '.';
    out += quoteIdentifier(columns[i]);
  }
  out += ')';
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  while (std::size_t n = spaceLength(text.substr(i))) i += n;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // What came last, for the underscore rule: an underscore must sit between
  // two digits, or between a base prefix and a digit.
  enum class Seen { nothing, digit, underscore } seen = Seen::nothing;
  int base = 10;
  bool needDigits = true;  // a bare base prefix ("0x") is not a number
  if (i < text.size() && text[i] == '0') {
    ++i;
    seen = Seen::digit;
    needDigits = false;
    base = 8;
    if (i < text.size()) {
      char p = text[i];
      if (p == 'x' || p == 'X' || p == 'o' || p == 'O' || p == 'b' || p == 'B') {
        base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : 2;
        needDigits = true;
        ++i;
      }
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  bool anyDigit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (seen != Seen::digit) return std::nullopt;
      seen = Seen::underscore;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) break;  // the number ends here; the rest is ignored
    seen = Seen::digit;
    anyDigit = true;
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    value = value * base + d;
  }
  if (seen == Seen::underscore) return std::nullopt;
  if (needDigits && !anyDigit) return std::nullopt;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  if (overflow || value > kMaxMagnitude || (!negative && value == kMaxMagnitude)) {
    return std::nullopt;
  }
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

void pruneJournal(db::Pool& pool, const Context& ctx, std::string_view selfSiteId) {
  pool.exec(ctx, kPruneJournal, selfSiteId);
  pool.exec(ctx, kPruneTombstones);
  pool.exec(ctx, kPruneJoinTokens);
}

}  // namespace ravenly
