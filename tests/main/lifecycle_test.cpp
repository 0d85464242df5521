// The binary as a process: start-up failures, exit statuses, signals, shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/database.h"
#include "support/http_client.h"
#include "support/process.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HeldLock;
using test::TestDatabase;

// What /v1/status runs while nobody has signed up yet; it waits behind a
// lock on the users table.
constexpr std::string_view kStatusQuery = "SELECT count(*) FROM users";

std::map<std::string, std::string> baseEnv(const std::string& url, unsigned short port) {
  return {{"DATABASE_URL", url},
          {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"WEB_DIR", RAVENLY_SOURCE_DIR "/web/dist"},
          {"PATH", "/usr/bin:/bin"}};
}

// Waits (bounded) until the child process, or the database it uses, shows
// what the test waits for.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether something takes TCP connections on 127.0.0.1:`port`: the server
// has bound it, and has not yet closed its listener for shutdown.
bool accepting(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

// Whether `sig` was sent to the process and it has not taken it yet (the
// process-wide pending set in /proc; a process that is gone has none).
bool signalPending(const ChildProcess& p, int sig) {
  std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("ShdPnd:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  return false;
}

// The one ERROR line a failed start writes, parsed.
boost::json::object errorLine(ChildProcess& p) {
  for (const auto& line : p.lines()) {
    try {
      auto v = boost::json::parse(line).as_object();
      if (v.at("level") == "ERROR") return v;
    } catch (...) {
    }
  }
  return {};
}

TEST(LifecycleTest, StartupFailuresExitWithStatusOne) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  std::string hosted =
      "cloud requires a separate database without self-hosted workspaces, "
      "peering or installation-wide OIDC";
  struct Case {
    std::map<std::string, std::string> env;
    std::string msg;
    std::string error;  // attribute, when the message has one
  } cases[] = {
      {{{"RAVENLY_CLOUD_MAX_WORKSPACES", "0"}},
       "RAVENLY_CLOUD_MAX_WORKSPACES must be a positive integer",
       ""},
      {{{"RAVENLY_CLOUD_MAX_WORKSPACES", "ten"}},
       "RAVENLY_CLOUD_MAX_WORKSPACES must be a positive integer",
       ""},
      {{{"RAVENLY_COMPONENT", "API"}},
       "configuration error",
       "RAVENLY_COMPONENT must be all, api or worker"},
      {{{"RAVENLY_CLOUD_SIGNUP", "true"}},
       "configuration error",
       "cloud signup requires RAVENLY_CLOUD=true"},
      {{{"RAVENLY_CLOUD", "true"}, {"OIDC_ISSUER", "https://id.example"}},
       "configuration error",
       hosted},
      // A hosted tenant must never reach the operator's own Alertmanager.
      {{{"RAVENLY_CLOUD", "true"}, {"RAVENLY_ALERTMANAGER_URL", "https://am.example"}},
       "configuration error",
       "RAVENLY_ALERTMANAGER_URL is not allowed in hosted mode"},
      {{{"RAVENLY_INTEGRATION_SECRET_KEY", "0707"}},
       "configuration error",
       "RAVENLY_INTEGRATION_SECRET_KEY must encode exactly 32 bytes (base64 or hex)"},
      {{{"DATABASE_URL", "postgres://nobody@127.0.0.1:1/none?connect_timeout=2"}},
       "database unavailable",
       "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg + " " + c.error);
    auto env = baseEnv(database.url(), test::freePort());
    for (const auto& [k, v] : c.env) env[k] = v;
    ChildProcess p(env);
    EXPECT_EQ(p.wait(30s), 1);
    auto line = errorLine(p);
    EXPECT_EQ(line["msg"], c.msg.c_str());
    if (c.error == "*") {
      EXPECT_TRUE(line.contains("error"));
    } else if (!c.error.empty()) {
      EXPECT_EQ(line["error"], c.error.c_str());
    } else {
      EXPECT_FALSE(line.contains("error"));
    }
  }
}

TEST(LifecycleTest, HostedGuardChecksTheDatabase) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase selfHosted;
  selfHosted.pool().exec(Context(), "INSERT INTO workspaces(id, name) VALUES ('ws_1', 'W')");
  TestDatabase withPeering;
  withPeering.pool().exec(Context(), "INSERT INTO peer_self(site_id) VALUES ('a')");
  TestDatabase hostedData;
  hostedData.pool().execScript(Context(),
                               "INSERT INTO workspaces(id, name) VALUES ('ws_1', 'W');"
                               "INSERT INTO cloud_accounts(workspace_id) VALUES ('ws_1')");
  struct Case {
    TestDatabase* db;
    bool cloud;
    std::string error;
  } cases[] = {
      {&selfHosted, true,
       "cloud requires a separate database without self-hosted workspaces, peering or "
       "installation-wide OIDC"},
      {&withPeering, true,
       "cloud requires a separate database without self-hosted workspaces, peering or "
       "installation-wide OIDC"},
      {&hostedData, false, "cloud database requires RAVENLY_CLOUD=true on every API and worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto env = baseEnv(c.db->url(), test::freePort());
    if (c.cloud) env["RAVENLY_CLOUD"] = "true";
    ChildProcess p(env);
    EXPECT_EQ(p.wait(30s), 1);
    EXPECT_EQ(errorLine(p)["error"], c.error.c_str());
  }
}

TEST(LifecycleTest, TwoProcessesMigrateAnEmptyDatabaseTogether) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database(/*migrated=*/false);
  unsigned short portA = test::freePort(), portB = test::freePort();
  ChildProcess a(baseEnv(database.url(), portA));
  auto envB = baseEnv(database.url(), portB);
  envB["RAVENLY_COMPONENT"] = "api";
  ChildProcess b(envB);
  auto listening = a.waitForLine("Ravenly listening", 60s);
  ASSERT_TRUE(listening);
  ASSERT_TRUE(b.waitForLine("Ravenly listening", 60s));
  auto line = boost::json::parse(*listening).as_object();
  EXPECT_EQ(line["component"], "all");
  EXPECT_EQ(line["version"], "0.2.8");
  for (auto port : {portA, portB}) {
    test::HttpClient client(port);
    for (int i = 0; i < 100; ++i) {
      try {
        if (client.get("/readyz").status == 200) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(client.get("/readyz").status, 200);
  }
  // One row per migration file: neither process ran a version twice.
  std::int64_t versions = 0;
  for (const auto& file : std::filesystem::directory_iterator(std::string(RAVENLY_SOURCE_DIR) +
                                                              "/src/db/migrations")) {
    if (file.path().extension() == ".sql") ++versions;
  }
  EXPECT_EQ(database.pool().exec(Context(), "SELECT count(*) FROM schema_migrations").int64(0, 0),
            versions);
  a.signal(SIGTERM);
  b.signal(SIGINT);
  EXPECT_EQ(a.wait(20s), 0);
  EXPECT_EQ(b.wait(20s), 0);
}

TEST(LifecycleTest, AddressInUseShutsDownCleanly) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  unsigned short port = test::freePort();
  ChildProcess first(baseEnv(database.url(), port));
  ASSERT_TRUE(first.waitForLine("Ravenly listening", 30s));
  // The log line comes right before the listener binds.
  ASSERT_TRUE(waitUntil([&] { return accepting(port); }));
  ChildProcess second(baseEnv(database.url(), port));
  EXPECT_EQ(second.wait(30s), 0);
  auto failed = second.waitForLine("server failed", 1s);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("address already in use"), std::string::npos) << *failed;
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(20s), 0);
}

// RAVENLY_METRICS_ADDR opens a listener of its own next to the API: the
// metrics are scraped there and only there, and SIGTERM ends both.
TEST(LifecycleTest, MetricsListenOnTheirOwnAddress) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  unsigned short port = test::freePort();
  unsigned short metricsPort = test::freePort();
  while (metricsPort == port) metricsPort = test::freePort();
  auto env = baseEnv(database.url(), port);
  env["RAVENLY_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
  ChildProcess server(env);
  ASSERT_TRUE(server.waitForLine("metrics listening", 30s));
  ASSERT_TRUE(server.waitForLine("Ravenly listening", 30s));

  // The log line comes right before the API binds: ready once it answers.
  int status = 0;
  for (int tries = 0; tries < 100 && status == 0; ++tries) {
    try {
      status = test::HttpClient(port).get("/v1/status").status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(status, 200);
  test::HttpClient api(port);
  auto scraped = test::HttpClient(metricsPort).get("/metrics");
  EXPECT_EQ(scraped.status, 200);
  EXPECT_NE(scraped.body.find("ravenly_http_requests_total{route=\"GET /v1/status\""),
            std::string::npos)
      << scraped.body;
  EXPECT_EQ(api.get("/metrics").body.find("ravenly_"), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(20s), 0);
}

// A request that is running when SIGTERM arrives still gets its answer, and
// the process never outlives the 15-second grace period by much.
TEST(LifecycleTest, GracefulShutdownFinishesRunningRequests) {
  RAVENLY_REQUIRE_DATABASE();
  TestDatabase database;
  unsigned short port = test::freePort();
  ChildProcess server(baseEnv(database.url(), port));
  ASSERT_TRUE(server.waitForLine("Ravenly listening", 30s));
  ASSERT_TRUE(waitUntil([&] { return accepting(port); }));

  // Hold the users table so that /v1/status blocks inside its query.
  constexpr std::string_view kHoldUsers = "LOCK TABLE users IN ACCESS EXCLUSIVE MODE";
  auto lock = std::make_unique<HeldLock>(database.pool(), kHoldUsers);
  int status = 0;
  std::thread request([&] {
    test::HttpClient client(port);
    status = client.get("/v1/status").status;
  });
  lock->awaitWaiters(1, kStatusQuery);
  server.signal(SIGTERM);
  ASSERT_TRUE(waitUntil([&] { return !accepting(port); })) << "the shutdown never began";
  server.signal(SIGTERM);  // a second signal does not cut the grace period short
  ASSERT_TRUE(waitUntil([&] { return !signalPending(server, SIGTERM); }));
  // A server that does not wait for the request leaves within moments of
  // the signal it took.
  EXPECT_FALSE(server.wait(1500ms)) << "exited while a request was running";
  lock.reset();  // release: the request completes
  request.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.wait(10s), 0);

  // A request that would outlast the grace period is cut off at about 15 seconds.
  // (Its statement waits for the lock longer than the grace period.)
  unsigned short port2 = test::freePort();
  ChildProcess slow(baseEnv(database.url() + "&pool_lock_timeout=60s", port2));
  ASSERT_TRUE(slow.waitForLine("Ravenly listening", 30s));
  ASSERT_TRUE(waitUntil([&] { return accepting(port2); }));
  lock = std::make_unique<HeldLock>(database.pool(), kHoldUsers);
  std::thread stuck([&] {
    try {
      test::HttpClient(port2).get("/v1/status");
    } catch (const std::exception&) {
      // The connection is closed at the deadline: expected.
    }
  });
  lock->awaitWaiters(1, kStatusQuery);
  auto signalled = std::chrono::steady_clock::now();
  slow.signal(SIGTERM);
  auto exited = slow.wait(25s);
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(exited, 0) << [&] {
    std::string out;
    for (const auto& line : slow.lines()) out += line + "\n";
    return out;
  }();
  EXPECT_GE(took, 14s);
  EXPECT_LE(took, 18s);
  lock.reset();
  stuck.join();
}

}  // namespace
}  // namespace ravenly
