// Pure pieces of the journal and the peer view: the integer parser of the
// peer endpoints, the key SQL builders, the wire shape of journal entries and
// the member order.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "app/peering/journal.h"
#include "app/peering/peer_view.h"
#include "app/peering/tables.h"
#include "core/json.h"

namespace ravenly {
namespace {

// Every test here calls plain functions on values built in place and takes no pool or context, so
// none depends on another having run. The parser is driven by a table of texts. The SQL builders
// get their keys from a table lookup or a hand-made array, a page of changes goes to JSON and
// back, and a hand-filled view is sorted. SQL and JSON are compared as exact text, so even a
// change of spacing or member order fails.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The negative range reaches one further: 9223372036854775808 is an error but with a minus sign it
// is kMin, so the digits cannot simply be read as a positive int64 and then negated.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Parsing stops at the first character that does not fit and keeps the number so far, as 12 from
// "12abc". An underscore is stricter: without a digit after it the whole text fails, so "1_" is
// not 1. Overflow is an error too, never a clamped or wrapped value: 18446744073709551616 is 2^64
// and would wrap to 0 in 64 bits.
TEST(ParseInt64, Cases) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;  // nothing: an error
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"  \t\n7", 7},
      {std::string("\xC2\xA0") + "5", 5},  // a no-break space is white space too
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"017", 15},  // a leading 0 is octal
      {"08", 0},    // 8 is no octal digit: the number is the 0
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"12abc", 12},
      {"10 20", 10},
      {"0b102", 2},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"x1", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"- 1", std::nullopt},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"0b", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"1_x", std::nullopt},
      {"0x_", std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases fail at this one line, so the printed text tells them apart.
    EXPECT_EQ(parseInt64(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(KeySQL, ListAndObject) {
  const PeerTable* events = findPeerTable("events");
  // Stops the test here, since the next lines dereference the pointer.
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(pkListSQL("t", events->keys), R"(t."source_id",t."event_id")");
  EXPECT_EQ(pkObjectSQL("t", events->keys),
            R"(jsonb_build_object('source_id',t."source_id",'event_id',t."event_id"))");
  const PeerTable* alerts = findPeerTable("alerts");
  ASSERT_NE(alerts, nullptr);
  EXPECT_EQ(pkObjectSQL("t", alerts->keys), R"(jsonb_build_object('id',t."id"))");
  // An unlisted name gives null, so callers must check before using the keys.
  EXPECT_EQ(findPeerTable("peer_links"), nullptr);

  // Quotes inside names can never close the literal or the identifier.
  constexpr std::string_view odd[] = {R"(a"b)", "c'd"};
  EXPECT_EQ(pkListSQL("p", odd), R"(p."a""b",p."c'd")");
  // Each name is escaped by two rules: the literal doubles only single quotes, the identifier only
  // double ones. So c'd is 'c''d' as the key but "c'd" as the column.
  EXPECT_EQ(pkObjectSQL("p", odd), R"(jsonb_build_object('a"b',p."a""b",'c''d',p."c'd"))");
}

TEST(PeerChangeJSON, DeleteHasNoRowMember) {
  ChangesPage page;
  page.site_id = "alpha";
  page.next = 12;
  page.more = true;
  page.changes.push_back(PeerChange{.seq = 11,
                                    .origin = "beta",
                                    .tbl = "alerts",
                                    .pk = json::object{{"id", "al_1"}},
                                    .op = "U",
                                    .row = json::object{{"id", "al_1"}, {"state", "firing"}},
                                    .version = 7});
  // Same key as the entry before, one version later, with a null row.
  page.changes.push_back(PeerChange{.seq = 12,
                                    .origin = "beta",
                                    .tbl = "alerts",
                                    .pk = json::object{{"id", "al_1"}},
                                    .op = "D",
                                    .row = nullptr,
                                    .version = 8});
  EXPECT_EQ(
      json::serialize(json::encode(page)),
      R"({"site_id":"alpha","next":12,"more":true,"changes":[)"
      R"({"seq":11,"origin":"beta","tbl":"alerts","pk":{"id":"al_1"},"op":"U",)"
      R"("row":{"id":"al_1","state":"firing"},"version":7},)"
      R"({"seq":12,"origin":"beta","tbl":"alerts","pk":{"id":"al_1"},"op":"D","version":8}]})");

  // And back, as the pulling side reads it.
  ChangesPage read;
  // Decoding must accept a change without the row member and leave the field null.
  ASSERT_TRUE(json::decodeInto(json::encode(page), read));
  ASSERT_EQ(read.changes.size(), 2u);
  EXPECT_EQ(read.changes[0].row.at("state"), "firing");
  EXPECT_TRUE(read.changes[1].row.is_null());

  // Only a null row is left out; empty text, zero, false and an empty list are still written.
  EXPECT_EQ(json::serialize(json::encode(ChangesPage{})),
            R"({"site_id":"","next":0,"more":false,"changes":[]})");
}

TEST(SortedSites, PriorityThenSiteID) {
  PeerView view;
  for (auto [id, priority] : {std::pair{"b", 10}, {"a", 10}, {"z", 0}, {"B", 10}, {"c", 5}}) {
    view.sites[id] = PeerSite{.site_id = id, .name = id, .url = "", .priority = priority};
  }
  std::string order;
  for (const auto& site : sortedSites(view)) order += site.site_id;
  // Lower priority values come first: z (0), c (5), then the three at 10 by byte value, where B
  // (0x42) precedes a (0x61).
  EXPECT_EQ(order, "zcBab");
}

}  // namespace
}  // namespace ravenly
