#include "app/worker/worker.h"

namespace ravenly {
namespace {

constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kStale = std::chrono::seconds(90);

std::int64_t ticks(Clock::Steady t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Worker::Worker(Component component, const Clock& clock)
    : component_(component),
      clock_(clock),
      task_("worker", kTick, clock, [this](const Context& ctx) { cycle(ctx); }) {}

void Worker::run(const Context& ctx) {
  if (component_ == Component::Api) return;
  task_.start(ctx);
  while (clock_.sleepFor(ctx, std::chrono::hours(1))) {
  }
  task_.stop();
}

void Worker::runCycle(const Context& ctx) { task_.runOnce(ctx); }

void Worker::cycle(const Context& ctx) {
  // The cycle's steps (timers, retention, senders) run here. The heartbeat
  // is written only once a cycle has completed.
  if (ctx.done()) return;
  std::int64_t end = ticks(clock_.steadyNow());
  lastCycle_.store(end == 0 ? 1 : end);
}

bool Worker::alive() const {
  std::int64_t last = lastCycle_.load();
  if (last == 0) return false;
  return std::chrono::nanoseconds(ticks(clock_.steadyNow()) - last) < kStale;
}

}  // namespace ravenly
