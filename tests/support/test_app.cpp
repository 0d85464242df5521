#include "support/test_app.h"

#include "db/open.h"

namespace ravenly::test {

TestApp::TestApp(std::function<void(Config&)> adjust) {
  Config config = loadConfig([](std::string_view) { return std::string(); });
  config.DatabaseURL = database_.url();
  config.Listen = "127.0.0.1:0";
  config.BootstrapToken = kBootstrapToken;
  config.WebDir = RAVENLY_SOURCE_DIR "/web/dist";
  if (adjust) adjust(config);
  pool_ = db::Open(Context(), config.DatabaseURL);
  app_ = App::New(pool_.get(), config);
  http::ServerOptions options;
  options.listen = config.Listen;
  options.ioThreads = 2;
  options.workThreads = 16;
  server_ = std::make_unique<http::Server>(
      options, [this](http::Request& req, http::Response& res) { app_->Handler(req, res); });
  server_->listen();
  server_->start();
}

void TestApp::startWorker() {
  worker_ = std::jthread([this] { app_->RunWorker(stop_); });
}

TestApp::~TestApp() {
  stop_.cancel();
  server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (worker_.joinable()) worker_.join();
  server_.reset();
  app_.reset();
  pool_->close();
}

}  // namespace ravenly::test
