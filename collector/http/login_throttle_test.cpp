#include "collector/http/login_throttle.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

using std::chrono::seconds;

// PREFIX followed by the number (by appending: GCC 12 at -O3 takes
// "literal" + std::string for an overlapping copy).
std::string numbered(std::string_view prefix, std::size_t n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

TEST(LoginThrottle, WaitsGrowAfterTheFreeFailuresAndASuccessResets) {
  LoginThrottle throttle;
  const ThrottleClock::time_point start{};
  const std::string school = "203.0.113.7";
  for (int i = 0; i < kFreeLoginFailures; ++i) {
    EXPECT_EQ(loginWait(throttle, school, start), std::nullopt) << i;
    noteLoginFailure(throttle, school, start);
  }
  EXPECT_EQ(loginWait(throttle, school, start), std::nullopt);
  // Each failure past the free ones doubles the wait: 1, 2, 4, 8 s.
  ThrottleClock::time_point now = start;
  for (long want : {1L, 2L, 4L, 8L}) {
    noteLoginFailure(throttle, school, now);
    EXPECT_EQ(loginWait(throttle, school, now), want);
    EXPECT_EQ(loginWait(throttle, school, now + seconds(want) - std::chrono::milliseconds(1)), 1);
    now += seconds(want);
    EXPECT_EQ(loginWait(throttle, school, now), std::nullopt) << want;
  }
  // Another address is not held up.
  EXPECT_EQ(loginWait(throttle, "198.51.100.1", start), std::nullopt);
  noteLoginSuccess(throttle, school);
  noteLoginFailure(throttle, school, now);
  EXPECT_EQ(loginWait(throttle, school, now), std::nullopt);
}

TEST(LoginThrottle, TheWaitStopsGrowing) {
  LoginThrottle throttle;
  ThrottleClock::time_point now{};
  for (int i = 0; i < 100; ++i) noteLoginFailure(throttle, "203.0.113.7", now);
  EXPECT_EQ(loginWait(throttle, "203.0.113.7", now), kLongestLoginWait.count());
}

// One network's addresses count as one: an IPv6 client changes its
// address at will within its /64, and an IPv4-mapped one is its IPv4.
TEST(LoginThrottle, AnIPv6AddressCountsByItsSlash64) {
  LoginThrottle throttle;
  ThrottleClock::time_point now{};
  for (int i = 0; i <= kFreeLoginFailures; ++i) {
    noteLoginFailure(throttle, numbered("2001:db8:1:2::", i + 1), now);
  }
  EXPECT_EQ(loginWait(throttle, "2001:db8:1:2:ffff:ffff:ffff:ffff", now), 1);
  EXPECT_EQ(loginWait(throttle, "2001:db8:1:3::1", now), std::nullopt);
  for (int i = 0; i <= kFreeLoginFailures; ++i) noteLoginFailure(throttle, "::ffff:192.0.2.1", now);
  EXPECT_EQ(loginWait(throttle, "192.0.2.1", now), 1);
  EXPECT_EQ(throttle.Addresses.size(), 2u);
}

// Filling the table with new addresses forgets the oldest of those not
// waiting; an address that waits is never forgotten before its wait ends.
TEST(LoginThrottle, AFullTableKeepsEveryWaitingAddress) {
  LoginThrottle throttle;
  ThrottleClock::time_point now{};
  const std::string blocked = "203.0.113.7";
  for (int i = 0; i < kFreeLoginFailures + 10; ++i) noteLoginFailure(throttle, blocked, now);
  const long wait = *loginWait(throttle, blocked, now);
  EXPECT_GT(wait, 500);
  const auto address = [](std::size_t n) {
    std::string text = numbered("10.", n >> 16 & 255);
    text.append(".").append(std::to_string(n >> 8 & 255));
    return text.append(".").append(std::to_string(n & 255));
  };
  for (std::size_t n = 0; n < 3 * kThrottledAddresses; ++n) {
    now += std::chrono::milliseconds(1);
    noteLoginFailure(throttle, address(n), now);
    ASSERT_LE(throttle.Addresses.size(), kThrottledAddresses);
  }
  EXPECT_EQ(loginWait(throttle, blocked, now), wait - 12);  // 12 288 ms have passed
  // The newest are kept, the oldest went first.
  EXPECT_TRUE(throttle.Addresses.contains(address(3 * kThrottledAddresses - 1)));
  EXPECT_FALSE(throttle.Addresses.contains(address(0)));

  // A table of waiting addresses only takes no newcomer (the cap on checks
  // a second still holds it back) and drops none of them.
  LoginThrottle full;
  for (std::size_t n = 0; n < kThrottledAddresses; ++n) {
    for (int i = 0; i <= kFreeLoginFailures; ++i) noteLoginFailure(full, address(n), now);
  }
  for (int i = 0; i <= kFreeLoginFailures; ++i) noteLoginFailure(full, "198.51.100.1", now);
  EXPECT_EQ(loginWait(full, "198.51.100.1", now), std::nullopt);
  for (std::size_t n = 0; n < kThrottledAddresses; ++n) {
    ASSERT_EQ(loginWait(full, address(n), now), 1) << n;
  }
}

TEST(LoginThrottle, PasswordChecksAreCappedForAllAddressesTogether) {
  LoginThrottle throttle;
  const ThrottleClock::time_point start{std::chrono::hours(1)};
  for (int i = 0; i < kPasswordCheckRule.Burst; ++i) {
    EXPECT_EQ(takePasswordCheck(throttle, start), std::nullopt) << i;
  }
  EXPECT_EQ(takePasswordCheck(throttle, start), 1);
  // The rate comes back over the next second.
  int taken = 0;
  for (int i = 0; i < 100; ++i) {
    if (!takePasswordCheck(throttle, start + std::chrono::milliseconds(10 * i + 10))) ++taken;
  }
  EXPECT_EQ(taken, kPasswordCheckRule.PerSecond);
}

}  // namespace
}  // namespace netcheck::collector
