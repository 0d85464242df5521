// Configuration from the environment.
#include "core/config.h"

#include <gtest/gtest.h>

#include <map>

namespace ravenly {
namespace {

// The map stands in for the environment. A missing name yields an empty string, so loadConfig
// cannot tell unset from empty. The lambda refers to the local map and is valid only during this
// call.
Config load(std::map<std::string, std::string> env) {
  return loadConfig([&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(ConfigTest, DefaultsAndBooleans) {
  Config c = load({});
  EXPECT_EQ(c.listen, ":8080");
  EXPECT_EQ(c.webDir, "web/dist");
  EXPECT_EQ(c.component, "all");
  EXPECT_EQ(c.cloudMaxWorkspaces, 100);
  EXPECT_EQ(c.version, kVersion);  // the build's own version
  // Only the port and database name are pinned; the rest of the URL may change without breaking
  // the test.
  EXPECT_NE(c.databaseURL.find(":55432/ravenly"), std::string::npos);
  // Only the exact text "true" is true.
  Config flags = load({{"APNS_SANDBOX", "True"},
                       {"RAVENLY_CLOUD", "1"},
                       {"RAVENLY_PEER_ALLOW_HTTP", "true"},
                       {"RAVENLY_CLOUD_SIGNUP", "yes"}});
  EXPECT_FALSE(flags.notifications.apnsSandbox);
  EXPECT_FALSE(flags.cloud);
  EXPECT_FALSE(flags.cloudSignup);
  EXPECT_TRUE(flags.peerAllowHTTP);
  // Empty is the same as unset.
  EXPECT_EQ(load({{"LISTEN_ADDR", ""}}).listen, ":8080");
}

TEST(ConfigTest, ComponentsAndPublicBase) {
  EXPECT_EQ(parseComponent("worker"), Component::Worker);
  // Parsing is case-sensitive and reports an unknown name as nullopt rather than throwing.
  EXPECT_EQ(parseComponent("API"), std::nullopt);
  EXPECT_EQ(componentName(Component::Api), "api");
  // Both trailing slashes must go, not just one.
  Config c = load({{"PUBLIC_URL", "https://on-call.example//"}});
  EXPECT_EQ(publicBase(c), "https://on-call.example");
}

TEST(ConfigTest, CloudCapacity) {
  struct Case {
    std::string value;
    // Zero can mark refusal because zero is itself a refused capacity. One leading plus is
    // accepted and empty text gives the default of 100, while spaces, trailing letters and a
    // number too large for 64 bits are refused.
    std::int64_t want;  // 0: refused
  } cases[] = {{"+7", 7}, {"42", 42}, {"", 100},
               {"0", 0},  {"-3", 0},  {"ten", 0},
               {"7x", 0}, {" 7", 0},  {"99999999999999999999", 0},
               {"+-1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.want) {
      EXPECT_EQ(load({{"RAVENLY_CLOUD_MAX_WORKSPACES", c.value}}).cloudMaxWorkspaces, c.want);
    } else {
      // Caught by hand so that the message can be compared too; the failure line is reached only
      // if load returns normally.
      try {
        load({{"RAVENLY_CLOUD_MAX_WORKSPACES", c.value}});
        ADD_FAILURE() << "accepted";
      } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "RAVENLY_CLOUD_MAX_WORKSPACES must be a positive integer");
      }
    }
  }
}

}  // namespace
}  // namespace ravenly
