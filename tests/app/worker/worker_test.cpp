// The worker loop with recording steps and a manual clock: the order of the
// steps, leadership asked afresh every cycle, retention at most hourly (and
// an hour after a failure), the heartbeat only after a completed cycle, and
// cycles that never overlap.
#include "app/worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace ravenly {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Names = std::vector<std::string>;

const Time kStart = parseTime("2026-03-01T10:00:00Z").value();

// Steps that record their names in the order they ran.
class Recorder {
 public:
  WorkerSteps::Step step(std::string name) {
    return [this, name](const Context&) { add(name); };
  }
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
  }
  Names take() {
    std::lock_guard lock(mutex_);
    return std::exchange(names_, {});
  }

 private:
  std::mutex mutex_;
  Names names_;
};

WorkerSteps recordedSteps(Recorder& r) {
  WorkerSteps s;
  s.timers = r.step("timers");
  s.silences = r.step("silences");
  s.retention = [&r](const Context&) {
    r.add("retention");
    return true;
  };
  s.apns = r.step("APNs");
  s.phone = r.step("phone");
  s.fcm = r.step("FCM");
  return s;
}

std::set<std::string> asSet(Names::const_iterator from, Names::const_iterator to) {
  return {from, to};
}

TEST(WorkerTest, StepsRunInOrderAndTheHeartbeatFollowsTheCycle) {
  ManualClock clock(kStart);
  Recorder r;
  Worker worker(Component::All, clock, recordedSteps(r));
  EXPECT_FALSE(worker.alive());

  worker.runCycle(Context());
  Names ran = r.take();
  ASSERT_EQ(ran.size(), 6u);
  // Timers and silence checks side by side, retention alone, then the senders.
  EXPECT_EQ(asSet(ran.begin(), ran.begin() + 2), (std::set<std::string>{"timers", "silences"}));
  EXPECT_EQ(ran[2], "retention");
  EXPECT_EQ(asSet(ran.begin() + 3, ran.end()), (std::set<std::string>{"APNs", "phone", "FCM"}));
  EXPECT_TRUE(worker.alive());

  clock.advance(seconds(89));
  EXPECT_TRUE(worker.alive());
  clock.advance(seconds(2));
  EXPECT_FALSE(worker.alive());
}

TEST(WorkerTest, AStepThatFailsDoesNotStopTheOthersOrTheHeartbeat) {
  ManualClock clock(kStart);
  Recorder r;
  WorkerSteps steps = recordedSteps(r);
  steps.timers = [](const Context&) -> void { throw std::runtime_error("routing failed"); };
  steps.apns = [](const Context&) -> void { throw std::runtime_error("provider down"); };
  Worker worker(Component::Worker, clock, std::move(steps));
  worker.runCycle(Context());
  Names ran = r.take();
  EXPECT_EQ(asSet(ran.begin(), ran.end()),
            (std::set<std::string>{"silences", "retention", "phone", "FCM"}));
  EXPECT_TRUE(worker.alive());
}

TEST(WorkerTest, EmptyStepsAreSeamsThatArePassedOver) {
  ManualClock clock(kStart);
  Recorder r;
  WorkerSteps steps;
  steps.timers = r.step("timers");  // silences, retention and senders not built
  Worker worker(Component::All, clock, std::move(steps));
  worker.runCycle(Context());
  EXPECT_EQ(r.take(), Names{"timers"});
  EXPECT_TRUE(worker.alive());
}

TEST(WorkerTest, ASiteThatStopsLeadingStopsAfterItsCurrentCycle) {
  ManualClock clock(kStart);
  Recorder r;
  std::atomic<bool> leading{true};
  WorkerSteps steps = recordedSteps(r);
  steps.leads = [&](const Context&) { return leading.load(); };
  // Leadership moves away while this site's timers run.
  steps.timers = [&](const Context&) {
    r.add("timers");
    leading = false;
  };
  Worker worker(Component::All, clock, std::move(steps));

  worker.runCycle(Context());
  EXPECT_EQ(r.take().size(), 6u) << "the current cycle finishes its work";
  for (int i = 0; i < 3; ++i) {
    clock.advance(seconds(1));
    worker.runCycle(Context());
    EXPECT_TRUE(r.take().empty()) << "a follower does no work";
    EXPECT_TRUE(worker.alive()) << "but keeps its heartbeat";
  }
  leading = true;
  worker.runCycle(Context());
  // Retention ran an hour ago at most, so only the other steps run.
  EXPECT_EQ(r.take().size(), 5u);
}

TEST(WorkerTest, RetentionRunsHourlyAndAFailedPassAnHourLater) {
  ManualClock clock(kStart);
  Recorder r;
  WorkerSteps steps;
  // Each entry is what the next pass does: complete, stop early, fail.
  enum class Pass { kComplete, kUnfinished, kFails };
  std::vector<Pass> passes = {Pass::kFails, Pass::kUnfinished, Pass::kComplete, Pass::kComplete};
  std::size_t next = 0;
  steps.retention = [&](const Context&) {
    r.add("retention");
    Pass p = passes.at(next++);
    if (p == Pass::kFails) throw std::runtime_error("database unavailable");
    return p == Pass::kComplete;
  };
  Worker worker(Component::All, clock, std::move(steps));

  struct Tick {
    std::chrono::seconds advance;  // before the cycle
    bool runs;
  } ticks[] = {
      {seconds(0), true},    // the first leading cycle: fails
      {seconds(1), false},   // not retried at the next tick
      {minutes(59), false},  // nor within the hour
      {minutes(1), true},    // an hour later: stops early
      {seconds(1), true},    // goes on at the next cycle: complete
      {seconds(1), false},   // then waits an hour again
      {minutes(60), true},   // complete
  };
  for (std::size_t i = 0; i < std::size(ticks); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i));
    clock.advance(ticks[i].advance);
    worker.runCycle(Context());
    EXPECT_EQ(r.take(), ticks[i].runs ? Names{"retention"} : Names{});
  }
}

TEST(WorkerTest, ComponentApiRunsNoCycle) {
  ManualClock clock(kStart);
  Recorder r;
  Worker worker(Component::Api, clock, recordedSteps(r));
  worker.run(Context());  // returns at once
  EXPECT_TRUE(r.take().empty());
  EXPECT_FALSE(worker.alive());
}

TEST(WorkerTest, TheLoopWritesItsFirstHeartbeatOnlyOnceItsFirstCycleEndsAndNeverOverlaps) {
  ManualClock clock(kStart);
  std::atomic<int> inCycle{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> cycles{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WorkerSteps steps;
  steps.timers = [&](const Context&) {
    int now = ++inCycle;
    mostAtOnce = std::max(mostAtOnce.load(), now);
    if (++cycles == 1) {
      entered.set_value();
      released.wait();
    }
    --inCycle;
  };
  Worker worker(Component::Worker, clock, std::move(steps));

  Context stop;
  std::jthread loop([&] { worker.run(stop); });
  entered.get_future().wait();
  EXPECT_FALSE(worker.alive()) << "the first cycle has not ended";

  // A cycle asked for meanwhile waits for the running one; so do ticks
  // that fall into it.
  std::jthread extra([&] { worker.runCycle(Context()); });
  clock.advance(seconds(5));
  release.set_value();
  extra.join();

  // The loop waits for its next tick once the first cycle is over.
  while (clock.sleepers() == 0) std::this_thread::yield();
  EXPECT_TRUE(worker.alive());
  clock.advance(seconds(1));
  while (cycles.load() < 3) std::this_thread::yield();
  EXPECT_EQ(mostAtOnce.load(), 1);

  stop.cancel();
  loop.join();
}

}  // namespace
}  // namespace ravenly
