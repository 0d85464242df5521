#pragma once
// The background worker: one cycle a second on the site that leads, and the
// heartbeat that a "worker" process's health checks read.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock.h"
#include "core/config.h"
#include "core/context.h"
#include "core/periodic_task.h"

namespace ravenly {

class Worker {
 public:
  Worker(Component component, const Clock& clock);

  // Runs the loop until `ctx` ends; returns at once in component "api".
  void run(const Context& ctx);
  // One cycle on the caller's thread (tests).
  void runCycle(const Context& ctx);

  // True when a cycle completed within the last 90 seconds.
  bool alive() const;

 private:
  void cycle(const Context& ctx);

  Component component_;
  const Clock& clock_;
  // End of the last completed cycle, as steady-clock nanoseconds; 0 before
  // the first.
  std::atomic<std::int64_t> lastCycle_{0};
  PeriodicTask task_;
};

}  // namespace ravenly
