// The bare-address check used for accounts and invitations.
#include "app/identity/email_address.h"

#include <gtest/gtest.h>

#include <string>

namespace ravenly {
namespace {

TEST(ValidInviteEmail, AcceptsBareAddresses) {
  const std::string valid[] = {
      "anna@example.com",
      "a@b",  // a single-label domain is still a dot-atom
      "first.last@sub.example.co",
      "x+tag@example.com",
      "!#$%&'*+-/=?^_`{|}~@example.com",  // every atext special
      "\"john doe\"@example.com",         // quoted local part with a space
      "\"a@b\"@example.com",              // "@" inside quotes is not the separator
      "\"quote\\\"inside\"@example.com",  // quoted-pair
      "\"..\"@example.com",               // dots are plain text inside quotes
      "root@[192.168.0.1]",               // domain literal
      "root@[IPv6:2001:db8::1]",
      std::string(64, 'a') + "@" + std::string(186, 'b') + ".ru",  // 254 bytes
  };
  for (const auto& text : valid) EXPECT_TRUE(validInviteEmail(text)) << text;
}

TEST(ValidInviteEmail, RefusesEverythingElse) {
  const std::string invalid[] = {
      "",
      "plain",
      "@example.com",
      "anna@",
      "anna@@example.com",
      "a@b@c",
      ".anna@example.com",
      "anna.@example.com",
      "an..na@example.com",
      "anna@example..com",
      "anna@.example.com",
      "anna@example.com.",
      "Anna <anna@example.com>",  // display name
      "<anna@example.com>",       // angle brackets
      "anna@example.com (Anna)",  // trailing comment
      "(comment)anna@example.com",
      "anna@(comment)example.com",
      "anna @example.com",  // folding white space
      "anna@ example.com",
      " anna@example.com",
      "an na@example.com",
      "an\"na@example.com",
      "\"unterminated@example.com",
      "\"a\"b@example.com",             // text after the quoted string
      "\"a\\\"@example.com",            // the closing quote is escaped
      "\"line\r\nbreak\"@example.com",  // no folding inside quotes either
      "\"bell\a\"@example.com",
      "anna@exa[mple.com",
      "anna@[1.2.3.4",
      "anna@[a[b]",
      "anna@[a\\b]",
      "anna@[1.2.3.4]x",
      "anna,bob@example.com",
      "anna;@example.com",
      "anna@exam:ple.com",
      "anna@example.com\n",
      std::string("an\0na@example.com", 17),
      "анна@пример.рф",  // non-ASCII: outside the grammar
      "anna@exämple.com",
      std::string(64, 'a') + "@" + std::string(187, 'b') + ".ru",  // 255 bytes
  };
  for (const auto& text : invalid) EXPECT_FALSE(validInviteEmail(text)) << text;
}

}  // namespace
}  // namespace ravenly
