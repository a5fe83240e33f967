#include "collector/http/login_throttle.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

using std::chrono::seconds;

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

TEST(LoginThrottle, TheWaitStopsGrowingAndTheTableStaysBounded) {
  LoginThrottle throttle;
  ThrottleClock::time_point now{};
  for (int i = 0; i < 100; ++i) noteLoginFailure(throttle, "203.0.113.7", now);
  EXPECT_EQ(loginWait(throttle, "203.0.113.7", now), kLongestLoginWait.count());

  for (size_t i = 0; i < 3 * kThrottledAddresses; ++i) {
    noteLoginFailure(throttle, "2001:db8::" + std::to_string(i), now);
  }
  EXPECT_LE(throttle.Addresses.size(), kThrottledAddresses);
}

}  // namespace
}  // namespace netcheck::collector
