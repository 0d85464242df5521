#pragma once
// Fixed-window attempt counters per limiter name and client host, in memory
// and per process.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ravenly {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(60);

  // Counts one attempt under `key` and says whether it is within `limit` for
  // the current window. Refused attempts count too.
  bool allow(std::string_view key, int limit, Clock::time_point now = Clock::now());

  // Buckets currently held (tests and diagnostics).
  std::size_t size() const;

 private:
  struct Bucket {
    std::mutex mu;  // guards start and n
    Clock::time_point start;
    std::int64_t n = 0;
  };
  static constexpr std::size_t kShards = 16;
  // Every this many calls a shard drops buckets whose window has run out, so a
  // flood of distinct addresses cannot grow memory without bound.
  static constexpr std::uint64_t kSweepEvery = 1024;

  struct Shard {
    mutable std::mutex mu;  // guards buckets and calls
    std::unordered_map<std::string, std::shared_ptr<Bucket>> buckets;
    std::uint64_t calls = 0;
  };
  Shard shards_[kShards];
};

}  // namespace ravenly
