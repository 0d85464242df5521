#include <chrono>

#include "app/app.h"
#include "core/time.h"

namespace ravenly {
namespace {

constexpr auto kWorkerTick = std::chrono::seconds(1);

}  // namespace

void App::RunWorker(const Context& ctx) {
  if (config.Component == "api") return;
  while (!ctx.done()) {
    // The cycle's steps (timers, retention, senders) run here; the heartbeat
    // below is what the worker's health checks read.
    workerCycle.store(unixNanos(std::chrono::system_clock::now()));
    if (!ctx.sleepFor(kWorkerTick)) return;
  }
}

void App::RunPeering(const Context& ctx) {
  if (config.Component == "api" || config.Cloud || DB == nullptr) return;
  // The peering loop (elections, pulls, pruning) runs here once peering exists.
  while (ctx.sleepFor(std::chrono::seconds(1))) {
  }
}

}  // namespace ravenly
