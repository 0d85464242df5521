#pragma once
// The real App and HTTP server in this process on 127.0.0.1 with a free port,
// over a fresh test database.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "core/clock.h"
#include "core/config.h"
#include "http/server.h"
#include "support/database.h"
#include "support/http_client.h"

namespace ravenly::test {

class TestApp {
 public:
  // `adjust` may change the configuration before App::New runs;
  // `adjustServer` the server's settings before it starts; `clock` replaces
  // the system clock (a ManualClock the test moves).
  explicit TestApp(std::function<void(Config&)> adjust = {},
                   std::function<void(http::ServerOptions&)> adjustServer = {},
                   const Clock* clock = nullptr);
  ~TestApp();

  App& app() { return *app_; }
  db::Pool& pool() { return database_.pool(); }
  TestDatabase& database() { return database_; }
  http::Server& server() { return *server_; }
  unsigned short port() const { return server_->port(); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }
  HttpClient client() { return HttpClient(port()); }
  // Runs the worker loop in the background until the TestApp ends.
  void startWorker();

  static constexpr const char* kBootstrapToken = "test-bootstrap-token";

 private:
  TestDatabase database_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<App> app_;
  Context stop_;
  std::unique_ptr<http::Server> server_;
  std::jthread worker_;
};

// The configuration of a test: nothing from the process environment.
Config testConfig();

}  // namespace ravenly::test
