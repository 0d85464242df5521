// The manual clock and periodic tasks: time moves only when a test moves it.
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/periodic_task.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepersWakeWhenTimeReachesThem) {
  ManualClock clock(Time{} + std::chrono::hours(1000));
  Time start = clock.now();
  Context ctx;
  // The sleep needs its own thread, because only a later advance ends it. Waiting for sleepers()
  // to leave zero puts the start of the sleep before the first advance; otherwise its ten seconds
  // could count from the moved time and get() would hang.
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleepFor(ctx, 10s); });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(4s);
  // Only 4 of the 10 seconds have passed. The 50ms are real time, in which a sleeper woken too
  // early would show itself.
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  // 4s + 6s lands exactly on the deadline, so reaching it is enough to wake.
  clock.advance(6s);
  EXPECT_TRUE(sleeper.get());
  EXPECT_EQ(clock.now() - start, 10s);

  // The clock stays still here, so only the cancellation can end this sleep, and false tells it
  // from a completed one.
  auto cancelled = std::async(std::launch::async, [&] { return clock.sleepFor(ctx, 1h); });
  while (clock.sleepers() == 0) std::this_thread::yield();
  ctx.cancel();
  EXPECT_FALSE(cancelled.get());
}

TEST(PeriodicTaskTest, RunsEveryPeriodUntilStopped) {
  ManualClock clock(Time{});
  std::atomic<int> steps{0};
  PeriodicTask task("counter", 1s, clock, [&](const Context&) { ++steps; });
  task.start(Context());
  // Gives up after about 500 ms of real time and returns the count, so a stalled task fails the
  // expectation instead of hanging the test.
  auto waitFor = [&](int n) {
    for (int i = 0; i < 500 && steps.load() < n; ++i) std::this_thread::sleep_for(1ms);
    return steps.load();
  };
  auto asleep = [&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
  };
  EXPECT_EQ(waitFor(1), 1);  // the first step runs at once
  asleep();
  clock.advance(1s);
  EXPECT_EQ(waitFor(2), 2);
  asleep();
  clock.advance(3s);  // one wait covers three periods: a single step, no burst
  EXPECT_EQ(waitFor(3), 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(steps.load(), 3);
  task.stop();
  clock.advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(steps.load(), 3);
}

TEST(PeriodicTaskTest, AFailingStepDoesNotEndTheTask) {
  ManualClock clock(Time{});
  int calls = 0;
  PeriodicTask task("flaky", 1s, clock, [&](const Context&) {
    // Were this exception to leave runOnce, the test would end before the second call.
    if (++calls == 1) throw std::runtime_error("first step fails");
  });
  task.runOnce(Context());
  task.runOnce(Context());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ravenly
