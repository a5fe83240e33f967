#include "collector/http/rate_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck::collector {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const LimitClock::time_point kStart{seconds(1000)};

// PREFIX followed by the number (by appending: GCC 12 at -O3 takes
// "literal" + std::string for an overlapping copy).
std::string numbered(std::string_view prefix, std::size_t n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

TEST(RateLimit, ABucketGivesItsBurstThenOneTokenPerInterval) {
  const BucketRule rule{0.5, 3};  // a token every 2 s, 3 at once
  TokenBucket bucket{rule.Burst, kStart};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(takeToken(bucket, rule, kStart), std::nullopt) << i;
  EXPECT_EQ(takeToken(bucket, rule, kStart), 2);  // the seconds until the next
  EXPECT_EQ(takeToken(bucket, rule, kStart + milliseconds(1500)), 1);
  EXPECT_EQ(takeToken(bucket, rule, kStart + seconds(2)), std::nullopt);
  EXPECT_EQ(takeToken(bucket, rule, kStart + seconds(2)), 2);
  // A long pause fills it to its burst, not beyond.
  const auto later = kStart + seconds(3600);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(takeToken(bucket, rule, later), std::nullopt) << i;
  EXPECT_EQ(takeToken(bucket, rule, later), 2);
  // A refused request takes nothing: the wait does not grow with retries.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(takeToken(bucket, rule, later + seconds(1)), 1);
  EXPECT_EQ(takeToken(bucket, rule, later + seconds(2)), std::nullopt);
  // A rule of rate 0 limits nothing.
  TokenBucket none{};
  for (int i = 0; i < 100; ++i) EXPECT_EQ(takeToken(none, {0, 0}, kStart), std::nullopt);
}

TEST(RateLimit, ParsesRates) {
  struct Case {
    std::string_view Input;
    std::optional<double> Want;
  };
  // clang-format off
  const Case cases[] = {
      {"600/hour", 600.0 / 3600}, {"60/minute", 1}, {"5/second", 5}, {"off", 0},
      {"600", std::nullopt}, {"0/hour", std::nullopt}, {"-1/hour", std::nullopt},
      {"10/day", std::nullopt}, {"/hour", std::nullopt}, {"1.5/hour", std::nullopt},
      {"600/Hour", std::nullopt}, {"", std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(parseRate(c.Input), c.Want) << c.Input;
}

// 300 schools behind one address within minutes, then more through the
// morning: the defaults never refuse them.
TEST(RateLimit, TheDefaultsTakeACountyBehindOneAddress) {
  AddressBuckets buckets;
  auto now = kStart;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(takeSubmitToken(buckets, "203.0.113.7", now + seconds(i)), std::nullopt) << i;
  }
  now += seconds(300);
  // Then one every 10 s, the default's own rate, for four hours.
  for (int i = 0; i < 4 * 360; ++i) {
    EXPECT_EQ(takeSubmitToken(buckets, "203.0.113.7", now + seconds(10 * i)), std::nullopt) << i;
  }
  // A flood from one address is held to the rate.
  AddressBuckets flood;
  int accepted = 0;
  for (int i = 0; i < 10000; ++i) {
    if (!takeSubmitToken(flood, "198.51.100.1", kStart + milliseconds(i))) ++accepted;
  }
  EXPECT_EQ(accepted, 300 + 1);  // the burst, and the token 10 s brought back
}

TEST(RateLimit, AFullTableNeverFreesAnAddressItRefuses) {
  AddressBuckets buckets;
  buckets.Rule = {1, 2};  // a token a second, 2 at once
  buckets.Capacity = 8;
  auto now = kStart;
  // Four addresses spent and refused; four that took one token each.
  for (int n = 0; n < 4; ++n) {
    const std::string spent = numbered("192.0.2.", n);
    takeSubmitToken(buckets, spent, now);
    takeSubmitToken(buckets, spent, now);
    ASSERT_NE(takeSubmitToken(buckets, spent, now), std::nullopt);
    ASSERT_EQ(takeSubmitToken(buckets, numbered("198.51.100.", n), now), std::nullopt);
  }
  // Newcomers push out the buckets that still hold a token; the refused
  // ones stay refused.
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(takeSubmitToken(buckets, numbered("203.0.113.", n), now), std::nullopt) << n;
    ASSERT_LE(buckets.Buckets.size(), buckets.Capacity);
    for (int s = 0; s < 4; ++s) {
      EXPECT_TRUE(buckets.Buckets.contains(numbered("192.0.2.", s))) << n << " " << s;
    }
  }
  // Spend every bucket the table holds.
  std::vector<std::string> held;
  for (const auto& entry : buckets.Buckets) held.push_back(entry.first);
  for (const std::string& group : held) {
    while (!takeSubmitToken(buckets, group, now)) {
    }
  }
  // A table of refused buckets only takes no newcomer, and says when
  // there may be room.
  EXPECT_EQ(takeSubmitToken(buckets, "203.0.113.200", now), 1);
  for (int s = 0; s < 4; ++s) {
    EXPECT_NE(takeSubmitToken(buckets, numbered("192.0.2.", s), now), std::nullopt) << s;
  }
  // Once they have filled up again, they go first and lose nothing.
  now += seconds(2);
  EXPECT_EQ(takeSubmitToken(buckets, "203.0.113.200", now), std::nullopt);
  EXPECT_LE(buckets.Buckets.size(), 1u);
}

}  // namespace
}  // namespace netcheck::collector
