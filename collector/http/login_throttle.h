// Wrong admin passwords slow their sender down: after a few failures from one
// client address, its logins are refused with 429 for a time that doubles
// with each further failure; a right password resets the address. Guessing
// the password from one address takes days instead of seconds. Safe to use
// from the request threads at once; it never fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace netcheck::collector {

using ThrottleClock = std::chrono::steady_clock;

// Failures an address may make before it waits; the first wait; the longest.
inline constexpr int kFreeLoginFailures = 5;
inline constexpr std::chrono::seconds kFirstLoginWait{1};
inline constexpr std::chrono::seconds kLongestLoginWait{15 * 60};
// Addresses remembered at most; past it, those no longer waiting are
// forgotten first.
inline constexpr std::size_t kThrottledAddresses = 4096;

struct LoginThrottle {
  struct Address {
    int Failures = 0;
    ThrottleClock::time_point WaitUntil{};
  };
  std::mutex Lock;
  std::unordered_map<std::string, Address> Addresses;
};

// The seconds the address must still wait before a login counts (rounded
// up); std::nullopt when it may try now.
std::optional<long> loginWait(LoginThrottle& throttle, const std::string& address,
                              ThrottleClock::time_point now);

// A login from the address with a wrong password.
void noteLoginFailure(LoginThrottle& throttle, const std::string& address,
                      ThrottleClock::time_point now);

// A login from the address with the right password.
void noteLoginSuccess(LoginThrottle& throttle, const std::string& address);

}  // namespace netcheck::collector
