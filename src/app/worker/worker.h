#pragma once
// The background worker: one cycle a second, bounded by 45 seconds, and the
// heartbeat that a "worker" process's health checks read.
//
// The worker knows its steps only as functions: the App fills WorkerSteps
// from the subsystems (alert timers, source silences, retention, the push
// and phone senders), so this module depends on none of them. An empty step
// is a seam for a subsystem this process does not have (yet) and is passed
// over. Per cycle, on the site that leads:
//
//   1. timers and silence checks, in parallel;
//   2. retention, alone, when it is due;
//   3. the APNs, phone and FCM senders, in parallel;
//
// and then, leading or not, the heartbeat. Each step's failure is logged and
// the cycle goes on; every step picks its work from the database afresh, so
// the next cycle retries it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/config.h"
#include "core/context.h"
#include "core/periodic_task.h"

namespace ravenly {

struct WorkerSteps {
  using Step = std::function<void(const Context&)>;

  // Whether this site should do the leader-only work now; asked at the start
  // of every cycle. Empty: always (a single installation).
  std::function<bool(const Context&)> leads;

  Step timers;    // due alerts: pauses, acknowledgements, reminders, escalation
  Step silences;  // silences created at the sources' Alertmanagers

  // One slice of the retention pass: true when the pass is complete, false
  // when it stopped early (its time was up) and should go on at the next
  // cycle. A complete or failed pass runs again an hour later.
  std::function<bool(const Context&)> retention;

  Step apns;
  Step phone;
  Step fcm;

  // Told after every completed cycle, leading or not: how long it ran and
  // when it ended (the server's own metrics). Not a step: it must not fail.
  std::function<void(std::chrono::nanoseconds duration, Time end)> completed;
};

class Worker {
 public:
  static constexpr auto kTick = std::chrono::seconds(1);
  static constexpr auto kCycleDeadline = std::chrono::seconds(45);
  static constexpr auto kRetentionPeriod = std::chrono::hours(1);
  static constexpr auto kStale = std::chrono::seconds(90);

  Worker(Component component, const Clock& clock, WorkerSteps steps = {});

  // Runs the loop until `ctx` ends; returns at once in component "api".
  void run(const Context& ctx);
  // One cycle on the caller's thread (tests, and a "worker" process that
  // must show progress at once). Never overlaps a cycle of the loop.
  void runCycle(const Context& ctx);

  // True when a cycle completed within the last 90 seconds.
  bool alive() const;

 private:
  void cycle(const Context& ctx);
  void leaderWork(const Context& ctx);
  bool retentionDue() const;

  Component component_;
  const Clock& clock_;
  const WorkerSteps steps_;
  // Held for a whole cycle: the loop and runCycle never run two at once.
  // Also guards retentionDueAt_, which only a running cycle touches.
  std::mutex cycleMutex_;
  // When retention runs next; nothing: at the first leading cycle.
  std::optional<Clock::Steady> retentionDueAt_;
  // End of the last completed cycle, as steady-clock nanoseconds; 0 before
  // the first. Written by cycles, read by health checks on other threads.
  std::atomic<std::int64_t> lastCycle_{0};
  PeriodicTask task_;
};

}  // namespace ravenly
