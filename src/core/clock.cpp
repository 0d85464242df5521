#include "core/clock.h"

namespace ravenly {

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

Time SystemClock::now() const { return ravenly::now(); }

bool SystemClock::sleepFor(const Context& ctx, std::chrono::nanoseconds d) const {
  return ctx.sleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

ManualClock::ManualClock(Time start) : start_(start) {}

Time ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return start_ + std::chrono::duration_cast<Time::duration>(elapsed_);
}

Clock::Steady ManualClock::steadyNow() const {
  std::lock_guard lock(mutex_);
  return Steady() + std::chrono::duration_cast<Steady::duration>(elapsed_);
}

bool ManualClock::sleepFor(const Context& ctx, std::chrono::nanoseconds d) const {
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mutex_);
    moved_.notify_all();
  });
  std::unique_lock lock(mutex_);
  auto until = elapsed_ + d;
  ++sleepers_;
  moved_.wait(lock, [&] { return elapsed_ >= until || ctx.cancelled(); });
  --sleepers_;
  return elapsed_ >= until && !ctx.cancelled();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }
  moved_.notify_all();
}

}  // namespace ravenly
