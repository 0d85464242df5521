// Configuration from the environment and App::New's checks (no database).
#include "core/config.h"

#include <gtest/gtest.h>

#include <map>

#include "app/app.h"

namespace ravenly {
namespace {

// Feeds loadConfig from a map instead of the process environment. A name missing from the map
// reads as an empty string, just like one set to "", so loadConfig cannot tell the two apart.
Config load(std::map<std::string, std::string> env) {
  return loadConfig([&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(ConfigTest, DefaultsAndBooleans) {
  Config c = load({});
  EXPECT_EQ(c.Listen, ":8080");
  EXPECT_EQ(c.WebDir, "web/dist");
  EXPECT_EQ(c.Component, "all");
  EXPECT_EQ(c.CloudMaxWorkspaces, 100);
  EXPECT_EQ(c.Version, "0.2.8");
  // Compares only part of the URL, so the rest of the default may change without breaking the
  // test.
  EXPECT_NE(c.DatabaseURL.find(":55432/ravenly"), std::string::npos);
  // Only the exact text "true" is true.
  Config flags = load({{"APNS_SANDBOX", "True"},
                       {"RAVENLY_CLOUD", "1"},
                       {"RAVENLY_PEER_ALLOW_HTTP", "true"},
                       {"RAVENLY_CLOUD_SIGNUP", "yes"}});
  EXPECT_FALSE(flags.Notifications.APNsSandbox);
  EXPECT_FALSE(flags.Cloud);
  EXPECT_FALSE(flags.CloudSignup);
  EXPECT_TRUE(flags.PeerAllowHTTP);
  // Empty is the same as unset.
  EXPECT_EQ(load({{"LISTEN_ADDR", ""}}).Listen, ":8080");
}

TEST(ConfigTest, CloudCapacity) {
  // An empty value gives the default of 100, and a leading plus sign is accepted. Trailing
  // letters, a leading blank and a second sign are refused, as is the twenty-digit value, which is
  // beyond the int64 maximum of about 9.2e18.
  struct Case {
    std::string value;
    std::int64_t want;  // 0: refused
  } cases[] = {{"+7", 7}, {"42", 42}, {"", 100},
               {"0", 0},  {"-3", 0},  {"ten", 0},
               {"7x", 0}, {" 7", 0},  {"99999999999999999999", 0},
               {"+-1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.want) {
      EXPECT_EQ(load({{"RAVENLY_CLOUD_MAX_WORKSPACES", c.value}}).CloudMaxWorkspaces, c.want);
    } else {
      try {
        load({{"RAVENLY_CLOUD_MAX_WORKSPACES", c.value}});
        // Reached only when load() did not throw; without it a wrongly accepted value would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "RAVENLY_CLOUD_MAX_WORKSPACES must be a positive integer");
      }
    }
  }
}

TEST(ConfigTest, IntegrationKeyEncodings) {
  std::string key32(32, '\x07');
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
    // Every accepted spelling must yield the same 32 bytes. Empty text is accepted too, but its
    // result is not compared with them.
    if (key && !c.text.empty()) EXPECT_EQ(*key, key32);
  }
}

TEST(ConfigTest, NewRefusesBadSettings) {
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
      // A null pool is enough here, because these settings must be refused without using the
      // database.
      App::New(nullptr, load(c.env));
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  Config negative = load({});
  // Set on the field directly: loadConfig already refuses a value such as -3, so App::New's own
  // check would not be reached through load().
  negative.CloudMaxWorkspaces = -1;
  EXPECT_THROW(App::New(nullptr, negative), std::runtime_error);
  Config zero = load({});
  // Zero is refused when it comes from the environment, but App::New replaces a zero in the Config
  // with 100.
  zero.CloudMaxWorkspaces = 0;
  EXPECT_EQ(App::New(nullptr, zero)->config.CloudMaxWorkspaces, 100);
}

}  // namespace
}  // namespace ravenly
