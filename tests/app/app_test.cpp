// App::New's checks of the configuration (no database).
#include "app/app.h"

#include <gtest/gtest.h>

#include <map>

namespace ravenly {
namespace {

// Builds a Config from a map in place of the process environment, so the result does not depend on
// the machine. A name missing from the map reads as an empty string.
Config load(std::map<std::string, std::string> env) {
  return loadConfig([&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(AppTest, IntegrationKeyEncodings) {
  // The accepted rows, apart from the empty one, encode these same 32 bytes, so one expected value
  // serves them.
  std::string key32(32, '\x07');
  // The decoded length decides. The 64 hex digits are also valid Base64 characters, but would give
  // 48 bytes that way. Surrounding white space is ignored.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=", true},                      // padded Base64
      {"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc", true},                       // unpadded
      {"0707070707070707070707070707070707070707070707070707070707070707", true},  // hex
      {"  0707070707070707070707070707070707070707070707070707070707070707\n", true},
      {"07070707070707070707070707070707070707070707070707070707070707", false},      // 31 bytes
      {"070707070707070707070707070707070707070707070707070707070707070707", false},  // 33
      {"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw==", false},                        // 31 bytes
      {"not a key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = decodeIntegrationKey(c.text);
    EXPECT_EQ(key.has_value(), c.ok);
    // An empty setting is accepted but holds no key to compare.
    if (key && !c.text.empty()) {
      EXPECT_EQ(*key, key32);
    }
  }
}

TEST(AppTest, NewRefusesBadSettings) {
  // The text abcd is valid in both encodings, as 2 or 3 bytes, so its refusal is about length.
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"RAVENLY_COMPONENT", "API"}}, "RAVENLY_COMPONENT must be all, api or worker"},
      {{{"RAVENLY_INTEGRATION_SECRET_KEY", "abcd"}},
       "RAVENLY_INTEGRATION_SECRET_KEY must encode exactly 32 bytes (base64 or hex)"},
  };
  for (const auto& c : cases) {
    try {
      // A null pool is enough, since these checks need no database.
      App::New(nullptr, load(c.env));
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  Config negative = load({});
  negative.cloudMaxWorkspaces = -1;
  EXPECT_THROW(App::New(nullptr, negative), std::runtime_error);
  // Zero is not refused like a negative number: it selects the default of 100.
  Config zero = load({});
  zero.cloudMaxWorkspaces = 0;
  EXPECT_EQ(App::New(nullptr, zero)->config().cloudMaxWorkspaces, 100);
}

}  // namespace
}  // namespace ravenly
