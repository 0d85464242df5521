// Pure helpers of the core: identifiers, digests, cleaning, encodings, time, JSON.
#include <gtest/gtest.h>

#include <set>

#include "core/encoding.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

namespace ravenly {
namespace {

TEST(IdsTest, NewIDHasPrefixAndRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newID("ws_");
    // 39 characters are the 3 of the prefix and 36 hex digits, which is 18 bytes.
    ASSERT_EQ(id.size(), 39u);
    ASSERT_EQ(id.substr(0, 3), "ws_");
    // The search starts at index 3 because the prefix itself is not hex.
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, HashIsSHA256Hex) {
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  // Different lengths compare unequal, even when one text begins with the other.
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
}

TEST(CleanTest, Cases) {
  struct Case {
    std::string in;
    // The limit counts characters, not bytes: five Cyrillic letters are kept although they take
    // ten bytes. The leading space in that case does not use up the limit. The input with a NUL
    // needs an explicit length, as a plain literal would end at that byte.
    std::size_t max;
    std::string want;
  } cases[] = {
      {"Authorization: Bearer abc.DEF-123", 200, "Authorization: [REDACTED]"},
      {"password =  hunter2 and more", 200, "[REDACTED] and more"},
      {"API_KEY:xyz,next", 200, "[REDACTED],next"},
      {"Token=abc;rest", 200, "[REDACTED];rest"},
      {"apikey: 1 secret:2", 200, "[REDACTED] [REDACTED]"},
      {"passwords are stored hashed", 200, "passwords are stored hashed"},
      {"  padded\t\n", 200, "padded"},
      {" приветы ", 5, "приве"},
      {"bad \xff byte", 200, "bad \xEF\xBF\xBD byte"},
      {"\xC3", 200, "\xEF\xBF\xBD"},
      {std::string("a\0b", 3), 200, "a\xEF\xBF\xBD" "b"},
      {"abcdef", 0, ""},
      {"\u00a0nbsp\u3000", 200, "nbsp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean(c.in, c.max), c.want);
  }
}

TEST(EncodingTest, Base64AndHex) {
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64Encode("foob", false), "Zm9vYg");
  // The bits of fb ff split into 62, 63 and 60, which gives "-", "_" and "8"; the first two are
  // where the URL alphabet differs from the standard one.
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64Decode("Zm9vYg==").value(), "foob");
  EXPECT_EQ(base64Decode("Zm9vYg", false).value(), "foob");
  EXPECT_FALSE(base64Decode("Zm9vYg"));           // padding required
  EXPECT_FALSE(base64Decode("Zm9vYg==", false));  // padding forbidden
  // Two characters carry 12 bits for one byte, so the last four must be zero. "g" is 32 and ends
  // in 0000, "h" is 33 and ends in 0001.
  EXPECT_FALSE(base64Decode("Zm9vYh=="));         // non-zero trailing bits
  EXPECT_FALSE(base64Decode("Zm9v!g=="));
  EXPECT_EQ(base64URLDecode("-_8").value(), "\xfb\xff");
  // Both letter cases decode, and the length is given because the first byte is NUL.
  EXPECT_EQ(hexDecode("00fF").value(), std::string("\x00\xff", 2));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(TimeTest, FormatAndParse) {
  struct Case {
    std::string in;
    // Accepted times come back in UTC, so 23:30 at -01:00 becomes 00:30 on the next day. Fractions
    // are cut to microseconds, not rounded (.123456789 gives .123456), and lose trailing zeros. An
    // impossible date, a space instead of "T" or a missing zone is refused.
    std::string normalised;  // empty: refused
  } cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.500Z", "2026-01-02T03:04:05.5Z"},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456Z"},
      {"2026-01-02T06:04:05+03:00", "2026-01-02T03:04:05Z"},
      {"2026-01-01T23:30:00-01:00", "2026-01-02T00:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-02-30T00:00:00Z", ""},
      {"2026-01-02 03:04:05Z", ""},
      {"2026-01-02T03:04:05", ""},
      {"yesterday", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseTime(c.in);
    if (c.normalised.empty()) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(formatTime(*t), c.normalised);
    }
  }
  // This form has a space and an hour-only offset, which parseTime's cases do not cover:
  // 06:04:05.25 less three hours is 03:04:05.25.
  auto pg = parsePostgresTime("2026-01-02 06:04:05.25+03");
  ASSERT_TRUE(pg);
  EXPECT_EQ(formatTime(*pg), "2026-01-02T03:04:05.25Z");
}

struct Inner {
  std::int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (n))
struct Outer {
  std::string name;
  std::optional<Time> at;
  std::vector<Inner> items;
  std::map<std::string, int> counts;
  std::string default_;  // a keyword-like field name
  // The name arrives in its JSON form, without the underscore. Only an empty default_ is left out;
  // an unset time is still written as null.
  bool omitField(std::string_view f) const { return f == "default" && default_.empty(); }
};
// The order of this list is the order of the keys in the encoded text, which the next test
// compares literally.
BOOST_DESCRIBE_STRUCT(Outer, (), (name, at, items, counts, default_))

TEST(JsonTest, EncodeRecordsInFieldOrderAndMapsSorted) {
  Outer o{.name = "<x>", .at = std::nullopt, .items = {{1}, {2}}, .counts = {{"b", 2}, {"a", 1}}};
  EXPECT_EQ(
      json::serialize(json::encode(o)),
      R"({"name":"\u003cx\u003e","at":null,"items":[{"n":1},{"n":2}],"counts":{"a":1,"b":2}})");
  o.default_ = "d";
  EXPECT_NE(json::serialize(json::encode(o)).find(R"("default":"d")"), std::string::npos);
  EXPECT_EQ(json::serialize(json::value(1.5)), "1.5");
  // A whole number held in a double is written without a fraction or exponent.
  EXPECT_EQ(json::serialize(json::value(100.0)), "100");
}

TEST(JsonTest, DecodeIsCaseInsensitiveAndTypeStrict) {
  Outer o{.name = "keep"};
  // Null leaves the string as it was, keys match in any letter case, and an unknown key is no
  // error.
  ASSERT_TRUE(json::decodeInto(json::parse(R"({"NAME":null,"Items":[{"N":3}],"extra":true})"), o));
  EXPECT_EQ(o.name, "keep");
  ASSERT_EQ(o.items.size(), 1u);
  EXPECT_EQ(o.items[0].n, 3);
  ASSERT_TRUE(json::decodeInto(json::parse(R"({"at":"2026-01-02T03:04:05Z"})"), o));
  EXPECT_EQ(formatTime(*o.at), "2026-01-02T03:04:05Z");
  // Each text is valid JSON, so the refusal must come from decodeInto: neither the string "1" nor
  // 1.5 passes for an integer, and an array cannot fill a record.
  for (const char* bad :
       {R"({"name":1})", R"({"items":{}})", R"({"items":[{"n":"1"}]})", R"({"items":[{"n":1.5}]})",
        R"({"at":"not a time"})", R"({"counts":{"a":"x"}})", R"([])"}) {
    SCOPED_TRACE(bad);
    Outer target;
    EXPECT_FALSE(json::decodeInto(json::parse(bad), target));
  }
}

TEST(LogTest, LineHasFixedKeyOrder) {
  std::string line =
      log::formatLine(log::Level::Warn, "peering leader changed", {{"site", "a"}, {"error", "x"}});
  auto v = json::parse(line).as_object();
  // Keys are collected by iteration, since lookups by name would not reveal their order.
  std::vector<std::string> keys;
  for (auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "site", "error"}));
  EXPECT_EQ(v.at("level"), "WARN");
  std::string time(v.at("time").as_string());
  // RFC 3339 with milliseconds and a zone.
  EXPECT_EQ(time[10], 'T');
  // The date and time to the second fill indexes 0 to 18, the dot is at 19 and three digits
  // follow, so a numeric zone has its sign at 23.
  EXPECT_EQ(time[19], '.');
  EXPECT_TRUE(time.ends_with("Z") || time[23] == '+' || time[23] == '-') << time;
}

}  // namespace
}  // namespace ravenly
