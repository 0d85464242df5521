#pragma once
// Time as the process sees it. Everything that waits, expires or ticks in
// memory asks a Clock, so tests can move time by hand instead of sleeping.
// Queries that compare with the database's own now() keep doing so; tests
// make such rows due by moving their stored times.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/context.h"
#include "core/time.h"

namespace ravenly {

class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  // The wall-clock instant, UTC.
  virtual Time now() const = 0;
  // A monotonic instant for intervals, ages and deadlines.
  virtual Steady steadyNow() const = 0;
  // Waits until `d` has passed on this clock; false when `ctx` ended first.
  virtual bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) const = 0;
};

// The operating system's clocks; one shared instance.
class SystemClock final : public Clock {
 public:
  static const SystemClock& instance();
  Time now() const override;
  Steady steadyNow() const override { return std::chrono::steady_clock::now(); }
  bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) const override;
};

// A clock that moves only when told to. Sleepers wake when an advance
// carries the clock past their end, or when their context ends.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start);
  Time now() const override;
  Steady steadyNow() const override;
  bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) const override;

  void advance(std::chrono::nanoseconds d);
  // Threads waiting in sleepFor right now, so a test can move time only
  // once a sleeper has started waiting.
  int sleepers() const;

 private:
  mutable std::mutex mutex_;  // guards elapsed_ and sleepers_
  mutable int sleepers_ = 0;
  mutable std::condition_variable moved_;
  Time start_;
  std::chrono::nanoseconds elapsed_{0};
};

}  // namespace ravenly
