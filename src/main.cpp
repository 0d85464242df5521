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
#include "app/observability/metrics_listener.h"
#include "core/config.h"
#include "core/log.h"
#include "db/open.h"
#include "http/server.h"

using namespace ravenly;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(15);

// Cancels `stop` on the first SIGINT or SIGTERM; later ones are swallowed so
// they cannot cut the graceful shutdown short. Ends with its thread.
std::jthread watchSignals(const sigset_t& set, Context stop) {
  return std::jthread([set, stop](std::stop_token token) {
    const timespec slice{0, 200'000'000};
    while (!token.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &slice) > 0) stop.cancel();
    }
  });
}

void raiseDescriptorLimit() {
  // Every device keeps a connection open: allow as many descriptors as the
  // system lets this process have, not the shell's default soft limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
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
  raiseDescriptorLimit();

  Context stop;
  std::jthread signalWatcher = watchSignals(signals, stop);

  Config config;
  try {
    config = loadConfig();
  } catch (const ConfigError& e) {
    log::error(e.what());
    return 1;
  }

  std::unique_ptr<db::Pool> pool;
  try {
    pool = db::Open(stop, config.databaseURL);
  } catch (const std::exception& e) {
    log::error("database unavailable", {{"error", e.what()}});
    return 1;
  }

  std::unique_ptr<App> app;
  try {
    app = App::New(pool.get(), config);
  } catch (const std::exception& e) {
    log::error("configuration error", {{"error", e.what()}});
    pool->close();
    return 1;
  }

  http::Server server(app->serverOptions(), app->service());
  // Operators' scrapes get a listener of their own, never the public port.
  std::unique_ptr<MetricsListener> metricsListener;
  if (!app->config().metricsAddr.empty()) {
    try {
      metricsListener =
          std::make_unique<MetricsListener>(app->config().metricsAddr, app->metrics());
      metricsListener->listen();
      metricsListener->start();
      log::info("metrics listening", {{"address", app->config().metricsAddr}});
    } catch (const std::exception& e) {
      // Paging matters more than watching: the server runs on without it.
      log::error("metrics listener failed", {{"error", e.what()}});
      metricsListener.reset();
    }
  }

  std::promise<void> workerDone;
  auto workerFinished = workerDone.get_future();
  std::jthread worker([&app, stop, done = std::move(workerDone)]() mutable {
    app->RunWorker(stop);
    done.set_value();
  });
  std::jthread peering([&app, stop] { app->RunPeering(stop); });

  log::info("Ravenly listening", {{"address", app->config().listen},
                                  {"version", app->config().version},
                                  {"component", componentName(app->component())}});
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

  // Stop taking requests and let running ones finish, then wait for the
  // worker's current cycle; all within the grace period.
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  if (serving) server.shutdown(deadline);
  if (metricsListener) metricsListener->shutdown(deadline);
  auto left = deadline - std::chrono::steady_clock::now();
  if (workerFinished.wait_for(left) != std::future_status::ready) {
    // Every wait of the worker watches the stop context, so this means a
    // step is stuck somewhere it cannot be interrupted. Leaving is better
    // than hanging past the grace period.
    log::warn("worker did not stop in time");
    std::fflush(stdout);
    std::_Exit(0);
  }
  worker.join();
  peering.join();
  pool->close();
  signalWatcher.request_stop();
  return 0;
}
