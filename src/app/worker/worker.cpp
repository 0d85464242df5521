#include "app/worker/worker.h"

#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"

namespace ravenly {
namespace {

std::int64_t ticks(Clock::Steady t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct NamedStep {
  std::string_view name;  // the log message of the step's failures
  const WorkerSteps::Step& step;
};

// A step's failure is logged and goes no further: the other steps of the
// cycle still run.
void runLogged(const Context& ctx, const NamedStep& s) {
  try {
    s.step(ctx);
  } catch (const std::exception& e) {
    log::error(s.name, {{"error", e.what()}});
  } catch (...) {
    log::error(s.name, {{"error", "unknown error"}});
  }
}

// Runs the non-empty steps side by side and returns when all have returned.
// The last one runs on the caller's thread.
void runTogether(const Context& ctx, std::initializer_list<NamedStep> steps) {
  std::vector<const NamedStep*> present;
  for (const auto& s : steps) {
    if (s.step) present.push_back(&s);
  }
  if (present.empty()) return;
  std::vector<std::jthread> others;
  for (std::size_t i = 0; i + 1 < present.size(); ++i) {
    others.emplace_back([&ctx, s = present[i]] { runLogged(ctx, *s); });
  }
  runLogged(ctx, *present.back());
  // The jthreads join here, before the steps' context can end.
}

}  // namespace

Worker::Worker(Component component, const Clock& clock, WorkerSteps steps)
    : component_(component),
      clock_(clock),
      steps_(std::move(steps)),
      task_("worker", kTick, clock, [this](const Context& ctx) { cycle(ctx); }) {}

void Worker::run(const Context& ctx) {
  if (component_ == Component::Api) return;
  task_.start(ctx);
  // Waits on the context alone, so a manual clock in tests sees the loop's
  // ticker as its only sleeper.
  while (ctx.sleepFor(std::chrono::hours(1))) {
  }
  task_.stop();
}

void Worker::runCycle(const Context& ctx) { task_.runOnce(ctx); }

void Worker::cycle(const Context& parent) {
  std::lock_guard lock(cycleMutex_);
  if (parent.done()) return;
  Clock::Steady start = clock_.steadyNow();
  // One deadline for the whole cycle, not per step: a step that overruns
  // makes the later ones fail fast, and the heartbeat still follows.
  Context ctx = parent.withTimeout(kCycleDeadline);
  bool leading = true;
  if (steps_.leads) {
    try {
      leading = steps_.leads(ctx);
    } catch (const std::exception& e) {
      // Doing leader-only work twice is worse than doing it a second late.
      log::error("worker leadership check", {{"error", e.what()}});
      leading = false;
    }
  }
  if (leading) leaderWork(ctx);
  ctx.cancel();

  Clock::Steady finished = clock_.steadyNow();
  std::int64_t end = ticks(finished);
  lastCycle_.store(end == 0 ? 1 : end);
  if (steps_.completed) steps_.completed(finished - start, clock_.now());
}

bool Worker::retentionDue() const {
  return !retentionDueAt_ || clock_.steadyNow() >= *retentionDueAt_;
}

void Worker::leaderWork(const Context& ctx) {
  runTogether(ctx, {{"Alertmanager silence worker", steps_.silences},
                    {"escalation worker", steps_.timers}});

  if (steps_.retention && retentionDue()) {
    bool complete = true;
    try {
      complete = steps_.retention(ctx);
    } catch (const std::exception& e) {
      // Retried an hour later, not at the next tick: a pass that fails
      // every second would only load the database.
      log::error("retention", {{"error", e.what()}});
    }
    if (complete) {
      retentionDueAt_ = clock_.steadyNow() + kRetentionPeriod;
    } else {
      retentionDueAt_ = clock_.steadyNow();  // the rest of the pass, next cycle
    }
  }

  runTogether(
      ctx,
      {{"APNs worker", steps_.apns}, {"phone worker", steps_.phone}, {"FCM worker", steps_.fcm}});
}

bool Worker::alive() const {
  std::int64_t last = lastCycle_.load();
  if (last == 0) return false;
  return std::chrono::nanoseconds(ticks(clock_.steadyNow()) - last) < kStale;
}

}  // namespace ravenly
