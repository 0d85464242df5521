#include "core/periodic_task.h"

#include "core/log.h"

namespace ravenly {

PeriodicTask::PeriodicTask(std::string name, std::chrono::nanoseconds period, const Clock& clock,
                           Step step)
    : name_(std::move(name)), period_(period), clock_(clock), step_(std::move(step)) {}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::start(const Context& parent) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  ctx_ = parent.withCancel();
  thread_ = std::jthread([this, ctx = ctx_] { loop(ctx); });
}

void PeriodicTask::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    ctx_.cancel();
    thread = std::move(thread_);
  }
  // Joined outside the lock: the step may be slow to notice the stop.
}

void PeriodicTask::runOnce(const Context& ctx) {
  try {
    step_(ctx);
  } catch (const std::exception& e) {
    log::error("periodic task failed", {{"task", name_}, {"error", e.what()}});
  }
}

void PeriodicTask::loop(Context ctx) {
  while (!ctx.done()) {
    auto started = clock_.steadyNow();
    runOnce(ctx);
    auto elapsed = clock_.steadyNow() - started;
    // Dropped ticks: after an overrun the next step starts on the next
    // period boundary, never at once to catch up.
    auto wait = period_ - elapsed % period_;
    if (!clock_.sleepFor(ctx, wait)) return;
  }
}

}  // namespace ravenly
