// The fixed-window attempt limiter.
#include "app/identity/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace ravenly {
namespace {

TEST(RateLimiterTest, FixedWindowCountsRefusalsAndEvicts) {
  RateLimiter limiter;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.allow("login|1.2.3.4", 20, t0));
  EXPECT_FALSE(limiter.allow("login|1.2.3.4", 20, t0 + std::chrono::seconds(30)));
  EXPECT_TRUE(limiter.allow("login|5.6.7.8", 20, t0));  // buckets are per key
  // Refused attempts counted too; the window restarts 60 s after it began.
  EXPECT_FALSE(limiter.allow("login|1.2.3.4", 20, t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(limiter.allow("login|1.2.3.4", 20, t0 + std::chrono::seconds(61)));
  // A flood of distinct clients does not stay in memory after its windows end.
  for (int i = 0; i < 50000; ++i) limiter.allow("login|10.0." + std::to_string(i), 20, t0);
  auto later = t0 + std::chrono::minutes(5);
  for (int i = 0; i < 50000; ++i) limiter.allow("login|fresh" + std::to_string(i % 10), 20, later);
  EXPECT_LT(limiter.size(), 1000u);
}

}  // namespace
}  // namespace ravenly
