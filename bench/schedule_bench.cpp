// Cost of on-call evaluation for a busy schedule: a rotation in a zone with
// daylight-saving time, a weekday filter and 200 overrides, evaluated at one
// instant and previewed over 31 days (the longest preview). The preview's
// budget is far below a millisecond per day shown.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app/schedules/on_call.h"
#include "app/schedules/schedule.h"
#include "core/time.h"

namespace ravenly {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Spans the spring daylight-saving change in Berlin (2025-03-30).
const Time kFrom = parseTime("2025-03-15T00:00:00Z").value();
constexpr int kDays = 31;

OnCallSchedule busySchedule() {
  OnCallSchedule s;
  s.name = "bench";
  s.timezone = "Europe/Berlin";
  s.start = parseTime("2025-01-06T08:00:00Z").value();
  s.rotation_days = 2;
  s.user_ids = {"usr_a", "usr_b", "usr_c", "usr_d", "usr_e"};
  s.weekdays = {1, 2, 3, 4, 5, 6};
  // 200 overrides of 90 minutes, evenly spread over the 31 days.
  const auto spacing = hours(24 * kDays) / 200;
  for (int i = 0; i < 200; ++i) {
    Time start = kFrom + std::chrono::duration_cast<std::chrono::microseconds>(spacing * i);
    s.overrides.push_back({.id = "ovr_" + std::to_string(i),
                           .user_id = "usr_o" + std::to_string(i % 7),
                           .start = start,
                           .end = start + minutes(90),
                           .reason = ""});
  }
  return s;
}

void BM_OnCallAt(benchmark::State& state) {
  const OnCallSchedule s = busySchedule();
  Time t = kFrom;
  for (auto _ : state) {
    benchmark::DoNotOptimize(onCallAt(t, s));
    t += minutes(37);  // walk through rotation, overrides and gaps
    if (t > kFrom + hours(24 * kDays)) t = kFrom;
  }
}
BENCHMARK(BM_OnCallAt);

void BM_ScheduleCoverage31Days(benchmark::State& state) {
  const OnCallSchedule s = busySchedule();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto coverage = scheduleCoverage(kFrom, kFrom + hours(24 * kDays), s);
    segments = coverage.size();
    benchmark::DoNotOptimize(coverage);
  }
  state.counters["segments"] = static_cast<double>(segments);
  // Time per previewed day, to hold against the one-millisecond budget.
  state.counters["per_day"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDays,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScheduleCoverage31Days)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravenly

BENCHMARK_MAIN();
