// The ravenly process: configuration from the environment, the database, the
// App, then the HTTP server, the worker loop and the peering loop side by
// side until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/app.h"
#include "core/config.h"
#include "core/log.h"
#include "db/open.h"
#include "http/server.h"

using namespace ravenly;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(15);

[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  // Stragglers (a peering task that is not waited for, a worker past its
  // deadline) may still hold the App: leave without running destructors.
  std::_Exit(status);
}

// Cancels `stop` on the first SIGINT or SIGTERM; later ones are swallowed so
// they cannot cut the graceful shutdown short.
void watchSignals(const sigset_t& set, Context stop) {
  std::thread([set, stop] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) stop.cancel();
    }
  }).detach();
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only the watcher receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every device keeps a connection open: allow as many descriptors as the
  // system lets this process have, not the shell's default soft limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  Context stop;
  watchSignals(signals, stop);

  Config config;
  try {
    config = loadConfig();
  } catch (const ConfigError& e) {
    log::error(e.what());
    exitNow(1);
  }

  std::unique_ptr<db::Pool> pool;
  try {
    pool = db::Open(stop, config.DatabaseURL);
  } catch (const std::exception& e) {
    log::error("database unavailable", {{"error", e.what()}});
    exitNow(1);
  }

  std::unique_ptr<App> app;
  try {
    app = App::New(pool.get(), config);
  } catch (const std::exception& e) {
    log::error("configuration error", {{"error", e.what()}});
    exitNow(1);
  }

  http::ServerOptions options;
  options.listen = app->config.Listen;
  http::Server server(options,
                      [&app](http::Request& req, http::Response& res) { app->Handler(req, res); });

  std::promise<void> workerDone;
  auto workerFinished = workerDone.get_future();
  std::thread([&app, stop, done = std::move(workerDone)]() mutable {
    app->RunWorker(stop);
    done.set_value();
  }).detach();
  std::thread([&app, stop] { app->RunPeering(stop); }).detach();

  log::info("Ravenly listening", {{"address", app->config.Listen},
                                  {"version", app->config.Version},
                                  {"component", app->config.Component}});
  bool serving = false;
  try {
    server.listen();
    server.start();
    serving = true;
  } catch (const std::exception& e) {
    log::error("server failed", {{"error", e.what()}});
    stop.cancel();
  }

  while (stop.sleepFor(std::chrono::hours(1))) {
  }

  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  if (serving) server.shutdown(deadline);
  workerFinished.wait_until(std::chrono::system_clock::now() +
                            (deadline - std::chrono::steady_clock::now()));
  pool->close();
  exitNow(0);
}
