// Wrong admin passwords slow their sender down: after a few failures from one
// client address, its logins are refused with 429 for a time that doubles
// with each further failure; a right password resets the address. Guessing
// the password from one address takes days instead of seconds. An IPv6
// address counts by its /64; all addresses together get a bounded number
// of password checks a second. Safe to use from the request threads at
// once; it never fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "collector/http/rate_limit.h"

namespace netcheck::collector {

using ThrottleClock = LimitClock;

// Failures an address may make before it waits; the first wait; the longest.
inline constexpr int kFreeLoginFailures = 5;
inline constexpr std::chrono::seconds kFirstLoginWait{1};
inline constexpr std::chrono::seconds kLongestLoginWait{15 * 60};
// Addresses remembered at most. Past it, the oldest of those not waiting
// now are forgotten first; one that waits is never forgotten before its
// wait ends (a table full of waiting addresses takes no newcomer, and the
// cap on checks a second still holds it back).
inline constexpr std::size_t kThrottledAddresses = 4096;
// Password checks a second from all addresses together, and the burst.
inline constexpr BucketRule kPasswordCheckRule{20, 40};

struct LoginThrottle {
  struct Address {
    int Failures = 0;
    ThrottleClock::time_point WaitUntil{};
    ThrottleClock::time_point LastFailure{};
  };
  std::mutex Lock;
  std::unordered_map<std::string, Address> Addresses;  // by addressGroup
  TokenBucket Checks{kPasswordCheckRule.Burst, {}};
};

// The seconds the address must still wait before a login counts (rounded
// up); std::nullopt when it may try now.
std::optional<long> loginWait(LoginThrottle& throttle, const std::string& address,
                              ThrottleClock::time_point now);

// Takes one password check from the cap for all addresses: std::nullopt when
// the check may be made, else the seconds until one may.
std::optional<long> takePasswordCheck(LoginThrottle& throttle, ThrottleClock::time_point now);

// A login from the address with a wrong password.
void noteLoginFailure(LoginThrottle& throttle, const std::string& address,
                      ThrottleClock::time_point now);

// A login from the address with the right password.
void noteLoginSuccess(LoginThrottle& throttle, const std::string& address);

}  // namespace netcheck::collector
