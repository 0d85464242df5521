#pragma once
// Cancellation and deadlines for every call that may wait (database, outbound
// HTTP, long polls). A Context is cheap to copy; copies share cancellation.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ravenly {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  Context();

  // A child that is cancelled with this one, by its own cancel(), or at its deadline.
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }

  // Cancels this context and every context derived from it.
  void cancel() const;

  bool cancelled() const;
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool done() const { return cancelled() || expired(); }
  // "context canceled" or "context deadline exceeded"; empty while live.
  const char* reason() const;

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Sleeps up to `d`; returns false when the context ended first.
  bool sleepFor(Clock::duration d) const;

  // Runs `fn` once when this context is cancelled (at once if it already is).
  // The returned handle unregisters it when destroyed.
  std::shared_ptr<void> onCancel(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

// Thrown by waits that end because their context did.
struct ContextError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ravenly
