#pragma once
// Background work that repeats: a name, a period, one step, a stop. The
// worker loop, the peer view refresh and the peering tasks are all one of
// these, so each can be started and stopped with the process and tests can
// run exactly one iteration without any waiting.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/context.h"

namespace ravenly {

class PeriodicTask {
 public:
  // `step` gets a context that ends when the task is stopped. An exception
  // from it is logged with the task's name and the next step runs as usual.
  using Step = std::function<void(const Context&)>;

  PeriodicTask(std::string name, std::chrono::nanoseconds period, const Clock& clock, Step step);
  ~PeriodicTask();  // stops and joins
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Runs the step now and then every period, measured from the start of each
  // step, on a thread of its own. A step that overruns delays the next one; ticks
  // that fell into it are dropped rather than run back to back. The task ends
  // when `parent` ends or stop() is called.
  void start(const Context& parent);
  // Ends the task and waits for a running step to return.
  void stop();
  // One step on the caller's thread (tests, and callers that need a result now).
  void runOnce(const Context& ctx);

  const std::string& name() const { return name_; }

 private:
  void loop(Context ctx);

  std::string name_;
  std::chrono::nanoseconds period_;
  const Clock& clock_;
  Step step_;
  std::mutex mutex_;  // guards ctx_ and thread_ (start and stop)
  Context ctx_;
  std::jthread thread_;
};

}  // namespace ravenly
