/*
 * Runs the app behind a real HTTP server for one test. The constructor builds in dependency order:
 * configuration, pool, App, then the server around the App's service. The optional worker thread
 * and the destructor share stop_.
 */
#include "support/test_app.h"

#include "db/open.h"

namespace ravenly::test {

Config testConfig() {
  Config config = loadConfig([](std::string_view) { return std::string(); });
  config.listen = "127.0.0.1:0";
  config.bootstrapToken = TestApp::kBootstrapToken;
  config.webDir = RAVENLY_SOURCE_DIR "/web/dist";
  return config;
}

TestApp::TestApp(std::function<void(Config&)> adjust,
                 std::function<void(http::ServerOptions&)> adjustServer, const Clock* clock) {
  Config config = testConfig();
  config.databaseURL = database_.url();
  if (adjust) adjust(config);
  pool_ = db::Open(Context(), config.databaseURL);
  app_ = App::New(pool_.get(), config, clock ? *clock : SystemClock::instance());
  http::ServerOptions options = app_->serverOptions();
  options.ioThreads = 2;
  if (adjustServer) adjustServer(options);
  server_ = std::make_unique<http::Server>(options, app_->service());
  server_->listen();
  server_->start();
}

void TestApp::startWorker() {
  worker_ = std::jthread([this] { app_->RunWorker(stop_); });
}

// Cancelling comes before join(), which waits for RunWorker to return; the server and the App go
// before the pool the App was given.
TestApp::~TestApp() {
  stop_.cancel();
  server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (worker_.joinable()) worker_.join();
  server_.reset();
  app_.reset();
  pool_->close();
}

}  // namespace ravenly::test
