/*
 * Counts attempts per key in 60-second windows, spreading the keys over shards with their own
 * locks. A window starts at a key's first attempt, and the first attempt after it has run out
 * starts a new one.
 */
#include "app/identity/rate_limiter.h"

#include <functional>

namespace ravenly {

bool RateLimiter::allow(std::string_view key, int limit, TimePoint now) {
  std::uint64_t call = ++calls_;
  // Call 256 sweeps shard 1, call 512 shard 2 and call 4096 shard 0. This runs before allow takes
  // a shard lock, because sweep locks one itself.
  if (call % kSweepEvery == 0) sweep(shards_[(call / kSweepEvery) % kShards], now);

  Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
  std::shared_ptr<Bucket> bucket;
  {
    std::lock_guard lock(shard.mu);
    auto& slot = shard.buckets[std::string(key)];
    if (!slot) {
      slot = std::make_shared<Bucket>();
      slot->start = now;
    }
    // The shared copy keeps the bucket alive if a sweep erases it once the shard lock is released.
    bucket = slot;
  }
  std::lock_guard lock(bucket->mu);
  if (now - bucket->start > kWindow) {
    bucket->start = now;
    bucket->n = 0;
  }
  ++bucket->n;
  return bucket->n <= limit;
}

void RateLimiter::sweep(Shard& shard, TimePoint now) {
  std::lock_guard lock(shard.mu);
  std::erase_if(shard.buckets, [&](const auto& entry) {
    std::lock_guard bucketLock(entry.second->mu);
    return now - entry.second->start > kWindow;
  });
}

std::size_t RateLimiter::size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    total += shard.buckets.size();
  }
  return total;
}

}  // namespace ravenly
