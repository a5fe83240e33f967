#include "collector/http/login_throttle.h"

#include <algorithm>

namespace netcheck::collector {
namespace {

// The wait after the address's latest failure: none for the free ones, then
// the first wait, doubling up to the longest.
ThrottleClock::duration waitAfter(int failures) {
  int beyond = failures - kFreeLoginFailures;
  if (beyond <= 0) return ThrottleClock::duration::zero();
  auto wait = std::chrono::duration_cast<ThrottleClock::duration>(kFirstLoginWait);
  for (int i = 1; i < beyond && wait < kLongestLoginWait; ++i) wait *= 2;
  return std::min<ThrottleClock::duration>(wait, kLongestLoginWait);
}

// Makes room for one more address: the ones that wait no more go first, then
// all of them (many addresses at once defeat a per-address limit anyway).
void makeRoom(LoginThrottle& throttle, ThrottleClock::time_point now) {
  if (throttle.Addresses.size() < kThrottledAddresses) return;
  std::erase_if(throttle.Addresses, [&](const auto& entry) {
    return entry.second.WaitUntil <= now && entry.second.Failures < kFreeLoginFailures;
  });
  if (throttle.Addresses.size() >= kThrottledAddresses) throttle.Addresses.clear();
}

}  // namespace

std::optional<long> loginWait(LoginThrottle& throttle, const std::string& address,
                              ThrottleClock::time_point now) {
  std::lock_guard lock(throttle.Lock);
  auto found = throttle.Addresses.find(address);
  if (found == throttle.Addresses.end() || found->second.WaitUntil <= now) return std::nullopt;
  auto left = found->second.WaitUntil - now;
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  return static_cast<long>(seconds.count());
}

void noteLoginFailure(LoginThrottle& throttle, const std::string& address,
                      ThrottleClock::time_point now) {
  std::lock_guard lock(throttle.Lock);
  if (throttle.Addresses.find(address) == throttle.Addresses.end()) makeRoom(throttle, now);
  LoginThrottle::Address& entry = throttle.Addresses[address];
  ++entry.Failures;
  entry.WaitUntil = now + waitAfter(entry.Failures);
}

void noteLoginSuccess(LoginThrottle& throttle, const std::string& address) {
  std::lock_guard lock(throttle.Lock);
  throttle.Addresses.erase(address);
}

}  // namespace netcheck::collector
