#pragma once
// Fixed-window attempt counters per limiter name and client host, in memory
// and per process.
#include <atomic>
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
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr auto kWindow = std::chrono::seconds(60);

  // Counts one attempt under `key` and says whether it is within `limit` for
  // the current window. Refused attempts count too.
  bool allow(std::string_view key, int limit, TimePoint now);

  // Buckets currently held (tests and diagnostics).
  std::size_t size() const;

 private:
  struct Bucket {
    std::mutex mu;  // guards start and n
    TimePoint start;
    std::int64_t n = 0;
  };
  static constexpr std::size_t kShards = 16;
  // Every this many calls one shard, in turn, drops the buckets whose window
  // has run out, so a flood of distinct addresses cannot grow memory without
  // bound; every shard is swept once per kShards * kSweepEvery calls.
  static constexpr std::uint64_t kSweepEvery = 256;

  struct Shard {
    mutable std::mutex mu;  // guards buckets
    std::unordered_map<std::string, std::shared_ptr<Bucket>> buckets;
  };
  void sweep(Shard& shard, TimePoint now);

  Shard shards_[kShards];
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace ravenly
